// The process family that `get_process_lineage` answers ({target, parent,
// siblings, children}) arranged as the tree the detail sheet draws: the parent
// at the root, the target among its siblings (in pid order), the target's
// children under it. Each level shows a bounded number of processes and says
// how many more there are, so a process with thousands of children still
// draws a small tree. Pure.

import type { Lineage } from "../shell/commands";

export type LineageRole = "parent" | "target" | "sibling" | "child";

export interface LineageNode {
  /** Unique within the tree; the "more" line of a level has none of its own pid. */
  key: string;
  role: LineageRole | "more";
  pid: number | null;
  name: string;
  children: LineageNode[];
}

/** Processes drawn per level; the rest are counted on one "more" line. */
export const LINEAGE_LEVEL_MAX = 20;

type Proc = { pid: number; name?: string };

const node = (p: Proc, role: LineageRole, children: LineageNode[] = []): LineageNode => ({
  key: `${role}:${p.pid}`,
  role,
  pid: p.pid,
  name: p.name || "?",
  children,
});

/** One level: distinct pids (the target and the names already drawn left out), in pid order, bounded. */
function level(items: readonly Proc[], skip: ReadonlySet<number>): { shown: Proc[]; more: number } {
  const seen = new Set<number>();
  const all = items.filter((p) => !skip.has(p.pid) && !seen.has(p.pid) && (seen.add(p.pid), true)).sort((a, b) => a.pid - b.pid);
  return { shown: all.slice(0, LINEAGE_LEVEL_MAX), more: Math.max(0, all.length - LINEAGE_LEVEL_MAX) };
}

const more = (n: number, under: string): LineageNode[] =>
  n > 0 ? [{ key: `more:${under}`, role: "more", pid: null, name: `… +${n} more`, children: [] }] : [];

/** The tree to draw, or null when the answer names no process at all. */
export function lineageTree(l: Lineage): LineageNode | null {
  const target = l.target;
  const parent = l.parent && l.parent.pid !== target?.pid ? l.parent : null;
  if (!target && !parent) return null;
  const around = new Set<number>([target?.pid, parent?.pid].filter((x): x is number => x !== undefined));
  const kids = level(l.children, around);
  const targetNode = target ? node(target, "target", [...kids.shown.map((c) => node(c, "child")), ...more(kids.more, "children")]) : null;
  if (!parent) return targetNode;
  const sibs = level(l.siblings, around);
  // The target stands among its siblings at its own pid's place.
  const row: LineageNode[] = sibs.shown.map((s) => node(s, "sibling"));
  if (targetNode) {
    const at = row.findIndex((s) => (s.pid ?? 0) > targetNode.pid!);
    row.splice(at < 0 ? row.length : at, 0, targetNode);
  }
  return node(parent, "parent", [...row, ...more(sibs.more, "siblings")]);
}
