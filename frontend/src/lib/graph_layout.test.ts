import { describe, expect, it } from "vitest";
import { layoutGraph, mergeViews } from "./graph_layout";
import type { GraphExport } from "./types";

const view: GraphExport = {
  nodes: [
    { id: "a", name: "A", node_type: "conversation" },
    { id: "b", name: "B", node_type: "conversation" },
    { id: "provider:claude", name: "Claude", node_type: "provider" },
  ],
  edges: [
    { source: "a", target: "b", relation: "shared_keywords", weight: 2 },
    { source: "provider:claude", target: "a", relation: "hosts", weight: 1 },
    { source: "missing", target: "a", relation: "contains", weight: 1 },
  ],
};

describe("graph layout", () => {
  it("places every node inside the area, skips edges to missing nodes, repeats itself", () => {
    const first = layoutGraph(view, 400, 300);
    expect(first.nodes).toHaveLength(3);
    expect(first.edges.map((e) => e.edge.relation)).toEqual(["shared_keywords", "hosts"]);
    for (const p of first.nodes) {
      expect(p.x).toBeGreaterThanOrEqual(20);
      expect(p.x).toBeLessThanOrEqual(380);
      expect(p.y).toBeGreaterThanOrEqual(20);
      expect(p.y).toBeLessThanOrEqual(280);
    }
    const second = layoutGraph(view, 400, 300);
    expect(second.nodes.map((p) => [p.x, p.y])).toEqual(first.nodes.map((p) => [p.x, p.y]));
  });

  it("adds only what the view lacks when expanding a node", () => {
    const merged = mergeViews(view, {
      nodes: [{ id: "b", name: "B", node_type: "conversation" }, { id: "c", name: "C", node_type: "conversation" }],
      edges: [{ source: "a", target: "b", relation: "shared_keywords", weight: 2 },
              { source: "a", target: "c", relation: "shared_keywords", weight: 1 }],
    });
    expect(merged.nodes.map((n) => n.id)).toEqual(["a", "b", "provider:claude", "c"]);
    expect(merged.edges).toHaveLength(4);
  });
});
