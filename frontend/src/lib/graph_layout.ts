// Positions for the graph page: a small force layout (repulsion between nodes, springs along
// edges, a weak pull to the centre), deterministic for a given view, with a bounded number of
// steps. Large views are placed on a spiral instead, so the page stays quick. The result is
// then scaled into the view, so no node is pushed onto its border, and labels are placed so
// that none covers another: the hubs (topics, providers, projects, then the most linked
// conversations) first, and of the conversations only the LABELLED most linked; a label that
// would cover another, or is over that number, is hidden (shown on hover). Each node is ranked
// by that order (`rank`), so the page can draw the hubs last, over their neighbours. Edges to a
// node that is not in the view are skipped, never an error.
//
// A view too large to read is first cut to its most connected part (mostConnected), and the
// layout can run in slices between which the page's thread answers (layoutGraphSliced): the
// same positions as layoutGraph, never one long task.
import type { GraphEdge, GraphExport, GraphNode } from "./types";

export interface Placed {
  node: GraphNode;
  x: number;
  y: number;
  label: string; // the name, shortened when long
  labelLeft: boolean; // written to the left of the node (near the right border)
  labelShown: boolean; // false where it would cover another label: shown on hover only
  rank: number; // 0 for the node labelled first: the most important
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
export const MARGIN = 24; // kept free around the graph
const LABEL_CHARS = 28;
const CHAR_WIDTH = 6.2; // of the 11px label font, an upper estimate for Latin text
// The label's text from 9 above its node's centre (its top) to 7 below (its descenders), the
// text's baseline at 4 below.
export const LABEL_TOP = 9;
const LABEL_HEIGHT = 16;
export const LABELLED = 60; // conversations labelled at most; the others on hover

// The width of a label on the page; labelWidth's estimate unless the page measures its font.
export type Measure = (label: string) => number;
const GRAVITY = 3; // strong enough that the graph stays one evenly spread disc

// The nodes at their spiral start and the edges between them.
function startLayout(view: GraphExport, width: number, height: number): Layout {
  const nodes: Placed[] = [];
  const byId = new Map<string, Placed>();
  view.nodes.forEach((node, i) => {
    if (byId.has(node.id)) return;
    // A spiral start: the same view always lands in the same place.
    const angle = i * 2.399963;
    const radius = 12 * Math.sqrt(i + 1);
    const placed: Placed = {
      node, x: width / 2 + radius * Math.cos(angle), y: height / 2 + radius * Math.sin(angle),
      label: shortLabel(node.name), labelLeft: false, labelShown: true, rank: i,
    };
    nodes.push(placed);
    byId.set(node.id, placed);
  });
  const edges: PlacedEdge[] = [];
  for (const edge of view.edges) {
    const from = byId.get(edge.source);
    const to = byId.get(edge.target);
    if (from && to && from !== to) edges.push({ edge, from, to });
  }
  return { nodes, edges };
}

function finish(layout: Layout, width: number, height: number, measure: Measure): Layout {
  fit(layout.nodes, width, height);
  placeLabels(layout.nodes, layout.edges, width, measure);
  return layout;
}

export function layoutGraph(view: GraphExport, width: number, height: number,
                            measure: Measure = labelWidth): Layout {
  const layout = startLayout(view, width, height);
  if (view.nodes.length <= SIMULATED_NODES) {
    const steps = simulate(layout.nodes, layout.edges, width, height);
    while (!steps.next().done);
  }
  return finish(layout, width, height, measure);
}

// layoutGraph's result, computed in slices of about `sliceMs` between which the thread is
// handed back (`pause`, a macrotask by default). `cancelled` is asked between slices: once it
// answers true the work stops and the answer is null.
export async function layoutGraphSliced(
  view: GraphExport, width: number, height: number,
  cancelled: () => boolean = () => false, sliceMs = 12,
  pause: () => Promise<void> = () => new Promise((resolve) => setTimeout(resolve, 0)),
  measure: Measure = labelWidth,
): Promise<Layout | null> {
  const layout = startLayout(view, width, height);
  if (view.nodes.length <= SIMULATED_NODES) {
    let began = performance.now();
    const steps = simulate(layout.nodes, layout.edges, width, height);
    while (!steps.next().done) {
      if (performance.now() - began < sliceMs) continue;
      await pause();
      if (cancelled()) return null;
      began = performance.now();
    }
  }
  await pause();
  if (cancelled()) return null;
  return finish(layout, width, height, measure);
}

// What of a view is shown, and how much it held.
export interface Shown {
  view: GraphExport;
  nodes: number; // in the whole view (distinct ids)
  edges: number; // in the whole view, between its nodes
}

// The most connected part of `view`: at most `maxNodes` nodes, those with the most edges first
// (equal ones in the view's order; `pinned` ones always, ahead of the rest), and of the edges
// between them the `maxEdges` heaviest (equal weights in the view's order). The nodes and edges
// kept stay in the view's order. A view within both bounds is answered as it is.
export function mostConnected(view: GraphExport, maxNodes: number, maxEdges: number,
                              pinned: ReadonlySet<string> = new Set()): Shown {
  const first = new Map<string, number>();
  view.nodes.forEach((n, i) => { if (!first.has(n.id)) first.set(n.id, i); });
  const degree = new Map<string, number>();
  const between: number[] = [];
  view.edges.forEach((e, i) => {
    if (e.source === e.target || !first.has(e.source) || !first.has(e.target)) return;
    between.push(i);
    degree.set(e.source, (degree.get(e.source) ?? 0) + 1);
    degree.set(e.target, (degree.get(e.target) ?? 0) + 1);
  });
  const total = { nodes: first.size, edges: between.length };
  if (first.size <= maxNodes && between.length <= maxEdges && first.size === view.nodes.length) {
    return { view, ...total };
  }
  const ranked = [...first.keys()].sort((a, b) =>
    Number(pinned.has(b)) - Number(pinned.has(a)) ||
    (degree.get(b) ?? 0) - (degree.get(a) ?? 0) || first.get(a)! - first.get(b)!);
  const kept = new Set(ranked.slice(0, Math.max(maxNodes, 0)));
  const nodes = view.nodes.filter((n, i) => kept.has(n.id) && first.get(n.id) === i);
  let edges = between.filter((i) => kept.has(view.edges[i].source) && kept.has(view.edges[i].target));
  if (edges.length > maxEdges) {
    const heaviest = [...edges].sort((a, b) => view.edges[b].weight - view.edges[a].weight || a - b);
    const chosen = new Set(heaviest.slice(0, Math.max(maxEdges, 0)));
    edges = edges.filter((i) => chosen.has(i));
  }
  return {
    view: { nodes, edges: edges.map((i) => view.edges[i]), omitted_edges: view.omitted_edges },
    ...total,
  };
}

// The edges drawn as a few paths, one per relation and stroke width (one element per edge is
// what makes a large drawing slow): "M x y L x y" for each, in the edges' order.
export interface EdgePath {
  relation: string;
  width: number;
  d: string;
}

export function edgeWidth(weight: number): number {
  return Math.min(4, 0.5 + weight / 2);
}

export function edgePaths(edges: PlacedEdge[]): EdgePath[] {
  const paths = new Map<string, { relation: string; width: number; parts: string[] }>();
  for (const { edge, from, to } of edges) {
    const width = edgeWidth(edge.weight);
    const key = `${edge.relation}\u0000${width}`;
    let path = paths.get(key);
    if (!path) paths.set(key, (path = { relation: edge.relation, width, parts: [] }));
    path.parts.push(`M${from.x.toFixed(1)} ${from.y.toFixed(1)}L${to.x.toFixed(1)} ${to.y.toFixed(1)}`);
  }
  return [...paths.values()].map(({ relation, width, parts }) => ({ relation, width, d: parts.join("") }));
}

function shortLabel(name: string): string {
  const chars = Array.from(name);
  return chars.length <= LABEL_CHARS ? name : chars.slice(0, LABEL_CHARS - 1).join("") + "…";
}

// Scales and moves the positions so that they fill the view inside its margin, keeping their
// proportions; a small graph is not blown up more than twice.
function fit(nodes: Placed[], width: number, height: number) {
  if (nodes.length === 0) return;
  const xs = nodes.map((p) => p.x);
  const ys = nodes.map((p) => p.y);
  const [minX, maxX, minY, maxY] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const spanX = Math.max(maxX - minX, 1e-9);
  const spanY = Math.max(maxY - minY, 1e-9);
  const scale = Math.min((width - 2 * MARGIN) / spanX, (height - 2 * MARGIN) / spanY, 2);
  const offsetX = (width - spanX * scale) / 2;
  const offsetY = (height - spanY * scale) / 2;
  for (const p of nodes) {
    p.x = offsetX + (p.x - minX) * scale;
    p.y = offsetY + (p.y - minY) * scale;
  }
}

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// Labels in order of importance (topics, providers and projects, then the most linked
// conversations): each goes right of its node, or left near the right border, and is shown
// only when it covers no label shown before it (of conversations, LABELLED at most).
function placeLabels(nodes: Placed[], edges: PlacedEdge[], width: number, measure: Measure) {
  const degree = new Map<Placed, number>();
  for (const { from, to } of edges) {
    degree.set(from, (degree.get(from) ?? 0) + 1);
    degree.set(to, (degree.get(to) ?? 0) + 1);
  }
  const rank = (p: Placed) => (p.node.node_type === "conversation" ? 1 : 0);
  const order = nodes
    .map((p, i) => ({ p, i }))
    .sort((a, b) => rank(a.p) - rank(b.p) || (degree.get(b.p) ?? 0) - (degree.get(a.p) ?? 0) || a.i - b.i);
  const shown: Box[] = [];
  let conversations = 0;
  order.forEach(({ p }, at) => {
    p.rank = at;
    const w = measure(p.label);
    p.labelLeft = p.x + 10 + w > width;
    const left = p.labelLeft ? p.x - 10 - w : p.x + 10;
    const box = { left, top: p.y - LABEL_TOP, right: left + w, bottom: p.y - LABEL_TOP + LABEL_HEIGHT };
    const room = rank(p) === 0 || conversations < LABELLED;
    p.labelShown = room &&
      !shown.some((o) => o.left < box.right && box.left < o.right && o.top < box.bottom && box.top < o.bottom);
    if (!p.labelShown) return;
    shown.push(box);
    if (rank(p) === 1) conversations++;
  });
}

// The label's width on the page, wide characters (CJK, emoji) counted double.
export function labelWidth(label: string): number {
  let units = 0;
  for (const c of label) units += (c.codePointAt(0) ?? 0) > 0x2e80 ? 2 : 1;
  return units * CHAR_WIDTH;
}

// The force layout, one step per value taken: callers decide when to go on.
function* simulate(nodes: Placed[], edges: PlacedEdge[], width: number, height: number): Generator<void> {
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
    // A weak pull to the centre keeps unlinked parts from drifting apart without bound.
    for (let i = 0; i < n; i++) {
      dx[i] -= (nodes[i].x - width / 2) * GRAVITY;
      dy[i] -= (nodes[i].y - height / 2) * GRAVITY;
    }
    const temperature = (ideal * (STEPS - step)) / STEPS;
    for (let i = 0; i < n; i++) {
      const length = Math.sqrt(dx[i] * dx[i] + dy[i] * dy[i]) || 1;
      const move = Math.min(length, temperature);
      nodes[i].x += (dx[i] / length) * move;
      nodes[i].y += (dy[i] / length) * move;
    }
    yield;
  }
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
