// A small force-directed layout for the Network screen: processes and
// destinations as nodes, one edge per pair seen in the live flows. Run to a
// fixed number of steps from a seeded start, so the same flows give the same
// picture. `GraphPlacer` lays out only when the graph's nodes or edges
// change: the live flows are published twice a second, and most of those
// publications only move counts, which need no new layout.

export interface GraphNode {
  id: string;
  kind: "process" | "destination";
  label: string;
  weight: number;
  x: number;
  y: number;
}
export interface GraphEdge {
  a: string;
  b: string;
  count: number;
  blocked: boolean;
}

/** Nodes kept at most; the busiest first. */
export const GRAPH_NODE_LIMIT = 120;

export function buildGraph(
  flows: ReadonlyArray<{ process: string; dst_ip: string; domain: string; verdict: string }>,
): { nodes: GraphNode[]; edges: GraphEdge[] } {
  const weight = new Map<string, GraphNode>();
  const edges = new Map<string, GraphEdge>();
  for (const f of flows) {
    const p = `p:${f.process || "unknown"}`;
    const d = `d:${f.domain || f.dst_ip}`;
    if (d === "d:") continue;
    for (const [id, kind, label] of [[p, "process", f.process || "unknown"], [d, "destination", f.domain || f.dst_ip]] as const) {
      const n = weight.get(id) ?? { id, kind, label, weight: 0, x: 0, y: 0 };
      n.weight++;
      weight.set(id, n);
    }
    const key = `${p}\n${d}`;
    const e = edges.get(key) ?? { a: p, b: d, count: 0, blocked: false };
    e.count++;
    e.blocked ||= /^(block|drop)$/i.test(f.verdict);
    edges.set(key, e);
  }
  const nodes = [...weight.values()].sort((x, y) => y.weight - x.weight || x.id.localeCompare(y.id)).slice(0, GRAPH_NODE_LIMIT);
  const kept = new Set(nodes.map((n) => n.id));
  return { nodes, edges: [...edges.values()].filter((e) => kept.has(e.a) && kept.has(e.b)) };
}

export type Places = ReadonlyMap<string, { x: number; y: number }>;

/**
 * Places the nodes in a width × height box: repulsion between all, springs
 * along edges, a pull to the centre. A node found in `from` starts where it
 * was, the others on the seeded circle.
 */
export function layoutGraph(nodes: GraphNode[], edges: readonly GraphEdge[], width: number, height: number, steps = 150, from?: Places): void {
  const n = nodes.length;
  nodes.forEach((node, i) => {
    const was = from?.get(node.id);
    if (was) {
      node.x = was.x;
      node.y = was.y;
      return;
    }
    const a = (2 * Math.PI * i) / Math.max(1, n);
    const r = Math.min(width, height) * (node.kind === "process" ? 0.2 : 0.4);
    node.x = width / 2 + r * Math.cos(a);
    node.y = height / 2 + r * Math.sin(a);
  });
  const index = new Map(nodes.map((node, i) => [node.id, i]));
  const k = Math.sqrt((width * height) / Math.max(1, n)) * 0.6;
  for (let s = 0; s < steps; s++) {
    const dx = new Float64Array(n);
    const dy = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        const x = nodes[i]!.x - nodes[j]!.x;
        const y = nodes[i]!.y - nodes[j]!.y;
        const d2 = Math.max(1, x * x + y * y);
        const f = (k * k) / d2;
        dx[i]! += x * f * 0.05;
        dy[i]! += y * f * 0.05;
        dx[j]! -= x * f * 0.05;
        dy[j]! -= y * f * 0.05;
      }
    }
    for (const e of edges) {
      const i = index.get(e.a)!;
      const j = index.get(e.b)!;
      const x = nodes[j]!.x - nodes[i]!.x;
      const y = nodes[j]!.y - nodes[i]!.y;
      const d = Math.max(1, Math.hypot(x, y));
      const f = (d - k) / d * 0.05;
      dx[i]! += x * f;
      dy[i]! += y * f;
      dx[j]! -= x * f;
      dy[j]! -= y * f;
    }
    const cool = 1 - s / steps;
    for (let i = 0; i < n; i++) {
      const node = nodes[i]!;
      node.x += Math.max(-20, Math.min(20, dx[i]! + (width / 2 - node.x) * 0.01)) * cool;
      node.y += Math.max(-20, Math.min(20, dy[i]! + (height / 2 - node.y) * 0.01)) * cool;
      node.x = Math.max(10, Math.min(width - 10, node.x));
      node.y = Math.max(10, Math.min(height - 10, node.y));
    }
  }
}

/** The graph's nodes and edges, without their weights and counts. */
export function graphShape(g: { nodes: readonly GraphNode[]; edges: readonly GraphEdge[] }): string {
  const nodes = g.nodes.map((n) => n.id).sort();
  const edges = g.edges.map((e) => `${e.a}\n${e.b}`).sort();
  return `${nodes.join("\t")}\f${edges.join("\t")}`;
}

/** Steps of a layout that starts from the last one: most nodes are near their place already. */
export const SETTLE_STEPS = 40;

/**
 * Builds the graph of each flow list and places it: the same nodes and edges
 * as last time keep their places without a layout; a changed graph is laid
 * out again from the places its known nodes had, in fewer steps, so the
 * picture moves little and the work follows the change.
 */
export class GraphPlacer {
  private shape: string | null = null;
  private places: Map<string, { x: number; y: number }> = new Map();
  /** Layouts run so far. */
  layouts = 0;

  constructor(
    private readonly width: number,
    private readonly height: number,
  ) {}

  place(flows: Parameters<typeof buildGraph>[0]): { nodes: GraphNode[]; edges: GraphEdge[] } {
    const g = buildGraph(flows);
    const shape = graphShape(g);
    if (shape === this.shape) {
      for (const node of g.nodes) Object.assign(node, this.places.get(node.id));
      return g;
    }
    const known = this.places.size > 0 && g.nodes.some((node) => this.places.has(node.id));
    layoutGraph(g.nodes, g.edges, this.width, this.height, known ? SETTLE_STEPS : 150, known ? this.places : undefined);
    this.layouts++;
    this.shape = shape;
    this.places = new Map(g.nodes.map((node) => [node.id, { x: node.x, y: node.y }]));
    return g;
  }
}
