// The Workspace board: the dashboard's canvas with its own widget choice,
// its own stored layout and an exportable layout file. An imported file is
// checked whole (shape, version and widget types) before it replaces the board.

import { layoutFrom, widgetOf, type CanvasLayout, type CanvasNode } from "./dashboardCanvas";
import { isPlainObject } from "./guards";

export const WORKSPACE_KEY = "quarnel-workspace-layout";
export const LAYOUT_FILE_LIMIT = 256 * 1024;
export const GRID = 24;

/** The widgets the Workspace offers (types of the dashboard canvas), with the Workspace's labels. */
export const WORKSPACE_WIDGETS: ReadonlyArray<{ type: string; label: string }> = [
  { type: "kpi-flows", label: "KPI · Active Flows" },
  { type: "kpi-rate", label: "KPI · Events / sec" },
  { type: "kpi-blocked", label: "KPI · Blocked" },
  { type: "honeycomb", label: "Process Honeycomb" },
  { type: "traffic-stack", label: "Traffic Stack" },
  { type: "top-destinations", label: "Top Destinations" },
  { type: "activity-matrix", label: "Activity Matrix" },
  { type: "recent-rule-hits", label: "Recent Rule Hits" },
  { type: "direction-split", label: "Direction Split" },
  { type: "egress-by-country", label: "Egress by Country" },
  { type: "globe", label: "Globe" },
  { type: "network", label: "Network" },
  { type: "process-bandwidth", label: "Process Bandwidth" },
  { type: "dns-volume", label: "DNS Volume" },
];

const OFFERED = new Set(WORKSPACE_WIDGETS.map((w) => w.type));

export function starterLayout(): CanvasLayout {
  const place = (type: string, x: number, y: number): CanvasNode => {
    const w = widgetOf(type)!;
    return { id: `ws-${type}`, type, x, y, w: w.w, h: w.h };
  };
  return {
    view: { panX: 0, panY: 0, zoom: 1 },
    nodes: [place("kpi-flows", 24, 24), place("kpi-rate", 288, 24), place("kpi-blocked", 552, 24), place("top-destinations", 24, 240), place("direction-split", 552, 240)],
  };
}

/** The layout file's text. */
export function exportLayout(l: CanvasLayout): string {
  return JSON.stringify({ version: 1, kind: "quarnel-workspace", view: l.view, nodes: l.nodes }, null, 2);
}

/** An imported layout file, or null when its shape, version or a widget type is wrong. */
export function importLayout(text: string): CanvasLayout | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isPlainObject(v) || v.version !== 1 || (v.kind !== undefined && v.kind !== "quarnel-workspace")) return null;
  const l = layoutFrom(v);
  if (!l || !l.nodes.every((n) => OFFERED.has(n.type))) return null;
  return l;
}

/** A stored layout: the starter one when absent or malformed. */
export function storedLayout(raw: string | null): CanvasLayout {
  if (raw === null) return starterLayout();
  return importLayout(raw) ?? starterLayout();
}

export const snap = (v: number, on: boolean): number => (on ? Math.round(v / GRID) * GRID : Math.round(v));

export const layoutFileName = (now: Date): string =>
  `quarnel-workspace-${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}.json`;
