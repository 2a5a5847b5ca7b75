import { describe, expect, it } from "vitest";
import {
  edgePaths, LABEL_TOP, LABELLED, labelWidth, layoutGraph, layoutGraphSliced, MARGIN, mergeViews, mostConnected,
  type Placed,
} from "./graph_layout";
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

// The boxes of the shown labels, from above the text's capitals to below its descenders.
function labelBoxes(nodes: Placed[], measure: (label: string) => number) {
  return nodes.filter((p) => p.labelShown).map((p) => {
    const w = measure(p.label);
    const left = p.labelLeft ? p.x - 10 - w : p.x + 10;
    return { left, right: left + w, top: p.y - LABEL_TOP, bottom: p.y + 7 };
  });
}

function overlapping(boxes: { left: number; right: number; top: number; bottom: number }[]): number {
  let count = 0;
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) count++;
    }
  }
  return count;
}

describe("graph layout", () => {
  it("places every node inside the area, skips edges to missing nodes, repeats itself", () => {
    const first = layoutGraph(view, 400, 300);
    expect(first.nodes).toHaveLength(3);
    expect(first.edges.map((e) => e.edge.relation)).toEqual(["shared_keywords", "hosts"]);
    for (const p of first.nodes) {
      expect(p.x).toBeGreaterThanOrEqual(MARGIN - 1e-6);
      expect(p.x).toBeLessThanOrEqual(400 - MARGIN + 1e-6);
      expect(p.y).toBeGreaterThanOrEqual(MARGIN - 1e-6);
      expect(p.y).toBeLessThanOrEqual(300 - MARGIN + 1e-6);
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

  it("keeps forty conversations inside the view, off its border, with no label over another", () => {
    const big: GraphExport = { nodes: [], edges: [] };
    const topics = ["Gardening", "Cooking", "Travel", "陶芸と釉薬", "Rust"];
    topics.forEach((t, i) => big.nodes.push({ id: `topic:${i}`, name: t, node_type: "topic" }));
    for (let i = 0; i < 40; i++) {
      const name = i % 7 === 0 ? `A rather long conversation title about compost heaps number ${i} 🌱` : `Chat ${i}`;
      big.nodes.push({ id: `c${i}`, name, node_type: "conversation" });
      big.edges.push({ source: `topic:${i % 5}`, target: `c${i}`, relation: "belongs_to", weight: 1 });
      if (i % 3 === 0) big.edges.push({ source: `c${i}`, target: `c${(i + 5) % 40}`, relation: "shared_keywords", weight: 1 });
    }
    const [width, height] = [900, 560];
    const { nodes } = layoutGraph(big, width, height);
    let onBorder = 0;
    for (const p of nodes) {
      expect(p.x).toBeGreaterThanOrEqual(MARGIN - 1e-6);
      expect(p.x).toBeLessThanOrEqual(width - MARGIN + 1e-6);
      expect(p.y).toBeGreaterThanOrEqual(MARGIN - 1e-6);
      expect(p.y).toBeLessThanOrEqual(height - MARGIN + 1e-6);
      const edge = Math.min(p.x - MARGIN, width - MARGIN - p.x, p.y - MARGIN, height - MARGIN - p.y);
      if (edge < 2) onBorder++;
    }
    expect(onBorder).toBeLessThanOrEqual(4); // only the outermost nodes touch the margin
    for (let i = 0; i < nodes.length; i++) {
      for (let j = i + 1; j < nodes.length; j++) {
        expect(Math.hypot(nodes[i].x - nodes[j].x, nodes[i].y - nodes[j].y)).toBeGreaterThan(8);
      }
    }
    // Shown labels stay inside the view and never cover one another; long ones are shortened.
    const boxes = labelBoxes(nodes, labelWidth);
    expect(boxes.length).toBeGreaterThan(nodes.length / 2);
    for (const b of boxes) {
      expect(b.left).toBeGreaterThanOrEqual(0);
      expect(b.right).toBeLessThanOrEqual(width);
    }
    expect(overlapping(boxes)).toBe(0);
    expect(nodes.filter((p) => p.node.node_type === "topic").every((p) => p.labelShown)).toBe(true);
    expect(Array.from(nodes[5].label).length).toBeLessThanOrEqual(28);
    expect(nodes[5].label.endsWith("…")).toBe(true);
  });

  // At scale the first view is hundreds of conversations of near-equal titles around a few hubs:
  // the hubs are labelled (in the font as the page measures it) and ranked first, so the page
  // draws them over their neighbours, and only the most linked conversations are labelled.
  it("labels the hubs first and only some conversations, none over another in the measured font", () => {
    const crowd: GraphExport = { nodes: [], edges: [] };
    const hubs = ["Claude", "ChatGPT", "陶芸と釉薬 · Pottery glazes", "Rsync backups 🗄️"];
    for (let i = 0; i < 300; i++) {
      crowd.nodes.push({ id: `c${i}`, name: `Question about the kiln schedule, part ${i}`, node_type: "conversation" });
      crowd.edges.push({ source: `hub${i % hubs.length}`, target: `c${i}`, relation: "hosts", weight: 1 });
      if (i % 5 === 0) crowd.edges.push({ source: `c${i}`, target: `c${(i + 1) % 300}`, relation: "shared_keywords", weight: 2 });
    }
    hubs.forEach((name, i) => crowd.nodes.push({ id: `hub${i}`, name, node_type: i < 2 ? "provider" : "topic" }));
    const wide = (label: string) => labelWidth(label) * 1.4; // a font wider than the estimate
    for (const { nodes } of [layoutGraph(crowd, 900, 560, wide), layoutGraph(crowd, 900, 560)]) {
      const ranked = [...nodes].sort((a, b) => a.rank - b.rank);
      expect(ranked.slice(0, hubs.length).map((p) => p.node.id).sort()).toEqual(["hub0", "hub1", "hub2", "hub3"]);
      expect(ranked.slice(0, hubs.length).every((p) => p.labelShown)).toBe(true);
      const labelled = nodes.filter((p) => p.labelShown && p.node.node_type === "conversation").length;
      expect(labelled).toBeGreaterThan(0);
      expect(labelled).toBeLessThanOrEqual(LABELLED);
    }
    expect(overlapping(labelBoxes(layoutGraph(crowd, 900, 560, wide).nodes, wide))).toBe(0);
  });

  it("lays out in slices exactly as at once, handing the thread back, and stops when cancelled", async () => {
    const big: GraphExport = { nodes: [], edges: [] };
    for (let i = 0; i < 120; i++) {
      big.nodes.push({ id: `c${i}`, name: `会話 ${i} 🚀`, node_type: "conversation" });
      big.edges.push({ source: `c${i}`, target: `c${(i * 7 + 3) % 120}`, relation: "shared_keywords", weight: 1 + (i % 3) });
    }
    const whole = layoutGraph(big, 900, 560);
    let pauses = 0;
    const pause = () => { pauses++; return Promise.resolve(); };
    const sliced = await layoutGraphSliced(big, 900, 560, () => false, 0, pause);
    expect(sliced!.nodes.map((p) => [p.x, p.y, p.labelShown])).toEqual(whole.nodes.map((p) => [p.x, p.y, p.labelShown]));
    expect(pauses).toBeGreaterThan(100); // a slice of 0 ms: a pause after every step
    let asked = 0;
    expect(await layoutGraphSliced(big, 900, 560, () => ++asked > 3, 0, pause)).toBeNull();
  });

  it("cuts a large view to its most connected nodes and heaviest edges between them", () => {
    const hub: GraphExport = {
      nodes: [
        { id: "lone", name: "Lone", node_type: "conversation" },
        { id: "a", name: "A", node_type: "conversation" },
        { id: "a", name: "A again", node_type: "conversation" },
        { id: "b", name: "B", node_type: "conversation" },
        { id: "c", name: "C", node_type: "conversation" },
        { id: "p", name: "Provider", node_type: "provider" },
      ],
      edges: [
        { source: "p", target: "a", relation: "hosts", weight: 1 },
        { source: "p", target: "b", relation: "hosts", weight: 1 },
        { source: "p", target: "c", relation: "hosts", weight: 1 },
        { source: "a", target: "b", relation: "shared_keywords", weight: 5 },
        { source: "a", target: "ghost", relation: "shared_keywords", weight: 9 },
        { source: "c", target: "c", relation: "shared_keywords", weight: 9 },
      ],
      omitted_edges: 2,
    };
    const cases: { max: number; edges: number; pinned?: string[]; nodes: string[]; kept: string[] }[] = [
      { max: 10, edges: 10, nodes: ["lone", "a", "b", "c", "p"], kept: ["p-a", "p-b", "p-c", "a-b"] },
      { max: 3, edges: 10, nodes: ["a", "b", "p"], kept: ["p-a", "p-b", "a-b"] },
      { max: 3, edges: 1, nodes: ["a", "b", "p"], kept: ["a-b"] },
      { max: 2, edges: 10, pinned: ["lone"], nodes: ["lone", "p"], kept: [] },
    ];
    for (const c of cases) {
      const shown = mostConnected(hub, c.max, c.edges, new Set(c.pinned ?? []));
      expect(shown.nodes).toBe(5);
      expect(shown.edges).toBe(4); // to a node not in the view, and loops, do not count
      expect(shown.view.nodes.map((n) => n.id)).toEqual(c.nodes);
      expect(shown.view.edges.map((e) => `${e.source}-${e.target}`)).toEqual(c.kept);
      expect(shown.view.omitted_edges).toBe(2);
    }
    // Within its bounds a view is shown as it is.
    expect(mostConnected(view, 10, 10).view).toBe(view);
  });

  it("draws the edges as one path per relation and width", () => {
    const { edges } = layoutGraph(view, 400, 300);
    const paths = edgePaths(edges);
    expect(paths.map((p) => [p.relation, p.width])).toEqual([["shared_keywords", 1.5], ["hosts", 1]]);
    const moves = (d: string) => d.match(/M/g)?.length ?? 0;
    expect(paths.map((p) => moves(p.d))).toEqual([1, 1]);
    const [a, b] = [edges[0].from, edges[0].to];
    expect(paths[0].d).toBe(`M${a.x.toFixed(1)} ${a.y.toFixed(1)}L${b.x.toFixed(1)} ${b.y.toFixed(1)}`);
  });
});
