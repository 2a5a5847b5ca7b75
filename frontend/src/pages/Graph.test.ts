import { describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Graph from "./Graph.svelte";
import { setBridge } from "../lib/bridge";
import { resetPagesAfterEach } from "../lib/page_testing";
import type { GraphExport } from "../lib/types";

resetPagesAfterEach();

// A view around `limit` entities: limit * 8 conversations under one provider, each sharing
// keywords with the next three.
function around(limit: number): GraphExport {
  const view: GraphExport = { nodes: [{ id: "provider:claude", name: "Claude", node_type: "provider" }], edges: [] };
  const count = limit * 8;
  for (let i = 0; i < count; i++) {
    view.nodes.push({ id: `c${i}`, name: `会话 ${i} 🚀`, node_type: "conversation" });
    view.edges.push({ source: "provider:claude", target: `c${i}`, relation: "hosts", weight: 1 });
    for (let k = 1; k <= 3; k++) {
      view.edges.push({ source: `c${i}`, target: `c${(i + k) % count}`, relation: "shared_keywords", weight: k });
    }
  }
  return view;
}

describe("graph page", () => {
  it("asks for a view it can show, shows its most connected part, says how much and shows more", async () => {
    const limits: unknown[] = [];
    setBridge({
      invoke: (cmd, args) => {
        if (cmd === "cmd_kg_stats") {
          return Promise.resolve({ entity_count: 400, triple_count: 0, conversation_count: 3000, project_count: 0, top_entities: [] });
        }
        if (cmd === "cmd_kg_get_graph") {
          limits.push([args?.limit, args?.maxNodes]);
          // As the backend bounds it: the first conversations, the rest counted.
          const view = around((args?.limit as number) ?? 400);
          const max = args?.maxNodes as number;
          const kept = new Set(view.nodes.slice(0, max + 1).map((n) => n.id));
          return Promise.resolve({
            nodes: view.nodes.filter((n) => kept.has(n.id)),
            edges: view.edges.filter((e) => kept.has(e.source) && kept.has(e.target)),
            omitted_nodes: view.nodes.length - kept.size,
            omitted_edges: 7,
          });
        }
        return Promise.reject(`Command ${cmd} not found`);
      },
      listen: () => () => {},
    });
    const page = mount(Graph, { target: document.body, props: { onopen: () => {} } });
    const nodes = () => document.querySelectorAll("[data-testid=kg-node]").length;
    await vi.waitFor(() => expect(nodes()).toBe(300), { timeout: 10_000 });
    flushSync();
    expect(limits).toEqual([[50, 300]]);
    expect(document.querySelector("[data-testid=kg-shown]")!.textContent).toContain(
      // the provider and c0..c298 of the 301 answered (100 more left out by the backend): 299
      // "hosts" links and 298 + 297 + 296 between the conversations, of the 300 + 894 answered
      // and the 7 the backend left out
      "Showing the 300 most connected of 401 nodes, 1190 of 1201 links around the 50 most frequent of 400 entities.");
    // The edges are a few paths, not one element each.
    expect(document.querySelectorAll("[data-testid=kg-canvas] line").length).toBe(0);
    expect(document.querySelectorAll("[data-testid=kg-edges]").length).toBe(4);

    document.querySelector<HTMLButtonElement>("[data-testid=kg-more]")!.click();
    await vi.waitFor(() => expect(nodes()).toBe(600), { timeout: 20_000 });
    expect(limits).toEqual([[50, 300], [100, 600]]);
    expect(document.querySelector("[data-testid=kg-shown]")!.textContent).toContain(
      "the 600 most connected of 801 nodes");
    // What is left out is counted once, in that line; the hub is drawn last, over its neighbours.
    expect(document.body.textContent).not.toContain("lighter edge");
    const drawnIds = () => [...document.querySelectorAll<SVGElement>("[data-testid=kg-node]")].map((n) => n.dataset.nodeId);
    expect(drawnIds().at(-1)).toBe("provider:claude");
    expect(document.querySelector("[data-node-id='provider:claude'] [data-testid=kg-label]")?.textContent).toBe("Claude");

    // Back to the first view, by its link or by "Graph".
    for (const back of ["kg-first-view", "kg-view-graph"]) {
      if (nodes() === 300) {
        document.querySelector<HTMLButtonElement>("[data-testid=kg-more]")!.click();
        await vi.waitFor(() => expect(nodes()).toBe(600), { timeout: 20_000 });
      }
      document.querySelector<HTMLButtonElement>(`[data-testid=${back}]`)!.click();
      await vi.waitFor(() => expect(nodes()).toBe(300), { timeout: 20_000 });
      expect(limits.at(-1)).toEqual([50, 300]);
      expect(document.querySelector("[data-testid=kg-first-view]")).toBeNull();
    }
    unmount(page);
  }, 60_000);
});
