// Positions for the graph page: a small force layout (repulsion between nodes, springs along
// edges), deterministic for a given view, with a bounded number of steps. Large views are
// placed on a spiral instead, so the page stays quick. Edges to a node that is not in the view
// are skipped, never an error.
import type { GraphEdge, GraphExport, GraphNode } from "./types";

export interface Placed {
  node: GraphNode;
  x: number;
  y: number;
}

export interface PlacedEdge {
  edge: GraphEdge;
  from: Placed;
  to: Placed;
}

export interface Layout {
  nodes: Placed[];
  edges: PlacedEdge[];
}

const SIMULATED_NODES = 600; // larger views go on the spiral
const STEPS = 150;

export function layoutGraph(view: GraphExport, width: number, height: number): Layout {
  const nodes: Placed[] = [];
  const byId = new Map<string, Placed>();
  const count = view.nodes.length;
  view.nodes.forEach((node, i) => {
    if (byId.has(node.id)) return;
    // A spiral start: the same view always lands in the same place.
    const angle = i * 2.399963;
    const radius = 12 * Math.sqrt(i + 1);
    const placed = { node, x: width / 2 + radius * Math.cos(angle), y: height / 2 + radius * Math.sin(angle) };
    nodes.push(placed);
    byId.set(node.id, placed);
  });
  const edges: PlacedEdge[] = [];
  for (const edge of view.edges) {
    const from = byId.get(edge.source);
    const to = byId.get(edge.target);
    if (from && to && from !== to) edges.push({ edge, from, to });
  }
  if (count <= SIMULATED_NODES) simulate(nodes, edges, width, height);
  return { nodes, edges };
}

function simulate(nodes: Placed[], edges: PlacedEdge[], width: number, height: number) {
  const n = nodes.length;
  if (n === 0) return;
  const ideal = Math.max(30, Math.sqrt((width * height) / n) * 0.7);
  const dx = new Float64Array(n);
  const dy = new Float64Array(n);
  const index = new Map<Placed, number>();
  nodes.forEach((p, i) => index.set(p, i));
  for (let step = 0; step < STEPS; step++) {
    dx.fill(0);
    dy.fill(0);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        let ex = nodes[i].x - nodes[j].x;
        let ey = nodes[i].y - nodes[j].y;
        let d2 = ex * ex + ey * ey;
        if (d2 < 0.01) {
          ex = 0.1 * (i - j);
          ey = 0.1;
          d2 = ex * ex + ey * ey;
        }
        const force = (ideal * ideal) / d2;
        dx[i] += ex * force;
        dy[i] += ey * force;
        dx[j] -= ex * force;
        dy[j] -= ey * force;
      }
    }
    for (const { from, to } of edges) {
      const i = index.get(from)!;
      const j = index.get(to)!;
      const ex = from.x - to.x;
      const ey = from.y - to.y;
      const d = Math.sqrt(ex * ex + ey * ey) || 0.1;
      const pull = d / ideal;
      dx[i] -= ex * pull;
      dy[i] -= ey * pull;
      dx[j] += ex * pull;
      dy[j] += ey * pull;
    }
    const temperature = (ideal * (STEPS - step)) / STEPS;
    for (let i = 0; i < n; i++) {
      const length = Math.sqrt(dx[i] * dx[i] + dy[i] * dy[i]) || 1;
      const move = Math.min(length, temperature);
      nodes[i].x = clamp(nodes[i].x + (dx[i] / length) * move, 20, width - 20);
      nodes[i].y = clamp(nodes[i].y + (dy[i] / length) * move, 20, height - 20);
    }
  }
}

function clamp(v: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, v));
}

// `extra` added to `view`: nodes and edges it does not hold yet, in their order.
export function mergeViews(view: GraphExport, extra: GraphExport): GraphExport {
  const ids = new Set(view.nodes.map((n) => n.id));
  const edgeKey = (e: GraphEdge) => `${e.relation}\u0000${e.source}\u0000${e.target}`;
  const edges = new Set(view.edges.map(edgeKey));
  return {
    nodes: [...view.nodes, ...extra.nodes.filter((n) => !ids.has(n.id))],
    edges: [...view.edges, ...extra.edges.filter((e) => !edges.has(edgeKey(e)))],
    omitted_edges: view.omitted_edges,
  };
}
