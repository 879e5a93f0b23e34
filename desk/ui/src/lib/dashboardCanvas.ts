// The Live Canvas layout: widgets placed on a 1,200 × 1,200 board that the
// operator pans and zooms. Nodes stay on the board whatever a drag, a resize
// or a stored layout says; a stored layout that does not parse reads as the
// default one.

import { isPlainObject } from "./guards";

export const BOARD = 1200;
export const ZOOM_STEP = 1.25;
export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 4;
export const MIN_W = 160;
export const MIN_H = 120;
export const NODE_LIMIT = 64;
export const FIT_MARGIN = 12;
export const FIT_PADDING = 24;

export interface WidgetType {
  type: string;
  label: string;
  w: number;
  h: number;
}

export const WIDGETS: readonly WidgetType[] = [
  { type: "kpi-flows", label: "KPI · Active Flows", w: 240, h: 192 },
  { type: "kpi-rate", label: "KPI · Events/sec", w: 240, h: 192 },
  { type: "kpi-blocked", label: "KPI · Blocked", w: 240, h: 192 },
  { type: "kpi-threats", label: "KPI · Threats", w: 240, h: 192 },
  { type: "honeycomb", label: "Process Honeycomb", w: 480, h: 384 },
  { type: "traffic-stack", label: "Traffic Stack", w: 624, h: 384 },
  { type: "top-destinations", label: "Top Destinations", w: 504, h: 432 },
  { type: "activity-matrix", label: "Activity Matrix", w: 504, h: 312 },
  { type: "recent-rule-hits", label: "Recent Rule Hits", w: 504, h: 432 },
  { type: "direction-split", label: "Direction Split", w: 384, h: 384 },
  { type: "network", label: "Network Graph", w: 552, h: 408 },
  { type: "globe", label: "Globe", w: 552, h: 408 },
  { type: "dns-health", label: "DNS Health", w: 432, h: 288 },
  { type: "egress-by-country", label: "Egress by Country", w: 432, h: 336 },
  { type: "tls-handshakes", label: "TLS Handshakes", w: 384, h: 264 },
  { type: "process-bandwidth", label: "Process Bandwidth", w: 384, h: 264 },
  { type: "dns-volume", label: "DNS Volume", w: 360, h: 240 },
  { type: "analytics-query", label: "Saved Query (Analytics)", w: 432, h: 312 },
];

export const widgetOf = (type: string): WidgetType | undefined => WIDGETS.find((w) => w.type === type);

export interface CanvasNode {
  id: string;
  type: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface CanvasView {
  panX: number;
  panY: number;
  zoom: number;
}

export interface CanvasLayout {
  view: CanvasView;
  nodes: CanvasNode[];
}

const DEFAULT_PLACES: Array<[string, number, number]> = [
  ["kpi-flows", 24, 24],
  ["kpi-rate", 288, 24],
  ["kpi-blocked", 552, 24],
  ["kpi-threats", 816, 24],
  ["traffic-stack", 24, 240],
  ["direction-split", 672, 240],
  ["top-destinations", 24, 648],
  ["recent-rule-hits", 552, 648],
];

export function defaultLayout(): CanvasLayout {
  return {
    view: { panX: 0, panY: 0, zoom: 1 },
    nodes: DEFAULT_PLACES.map(([type, x, y]) => {
      const w = widgetOf(type)!;
      return { id: type, type, x, y, w: w.w, h: w.h };
    }),
  };
}

const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

/** The node held to the board: at least the minimum size, at most the board, wholly on it. */
export function clampNode(n: CanvasNode): CanvasNode {
  const w = Math.round(clamp(n.w, MIN_W, BOARD));
  const h = Math.round(clamp(n.h, MIN_H, BOARD));
  return { ...n, w, h, x: Math.round(clamp(n.x, 0, BOARD - w)), y: Math.round(clamp(n.y, 0, BOARD - h)) };
}

export const clampZoom = (z: number): number => clamp(z, ZOOM_MIN, ZOOM_MAX);

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** A layout value checked whole: null when any part of it is malformed. */
export function layoutFrom(v: unknown): CanvasLayout | null {
  if (!isPlainObject(v) || !isPlainObject(v.view) || !Array.isArray(v.nodes) || v.nodes.length > NODE_LIMIT) return null;
  const { panX, panY, zoom } = v.view;
  if (!finite(panX) || !finite(panY) || !finite(zoom) || Math.abs(panX) > 1e6 || Math.abs(panY) > 1e6) return null;
  const nodes: CanvasNode[] = [];
  const ids = new Set<string>();
  for (const n of v.nodes) {
    if (!isPlainObject(n)) return null;
    const { id, type, x, y, w, h } = n;
    if (typeof id !== "string" || id.length === 0 || id.length > 100 || ids.has(id)) return null;
    if (typeof type !== "string" || type.length === 0 || type.length > 100) return null;
    if (!finite(x) || !finite(y) || !finite(w) || !finite(h)) return null;
    ids.add(id);
    nodes.push(clampNode({ id, type, x, y, w, h }));
  }
  return { view: { panX, panY, zoom: clampZoom(zoom) }, nodes };
}

/** A stored layout; anything malformed reads as the default. */
export function parseLayout(raw: string | null): CanvasLayout {
  if (raw === null) return defaultLayout();
  try {
    return layoutFrom(JSON.parse(raw)) ?? defaultLayout();
  } catch {
    return defaultLayout();
  }
}

/** Adds a widget of `type` at the centre of the view with its default size. */
export function addWidget(layout: CanvasLayout, type: string, now: number, viewport: { w: number; h: number }): CanvasLayout {
  const def = widgetOf(type);
  if (!def || layout.nodes.length >= NODE_LIMIT) return layout;
  const { panX, panY, zoom } = layout.view;
  const cx = (viewport.w / 2 - panX) / zoom;
  const cy = (viewport.h / 2 - panY) / zoom;
  let id = `dc-${type}-${now}`;
  for (let i = 1; layout.nodes.some((n) => n.id === id); i++) id = `dc-${type}-${now + i}`;
  const node = clampNode({ id, type, x: cx - def.w / 2, y: cy - def.h / 2, w: def.w, h: def.h });
  return { ...layout, nodes: [...layout.nodes, node] };
}

/** The view that shows every node with a margin of 12 board units and 24 pixels of padding. */
export function fitAll(nodes: readonly CanvasNode[], viewport: { w: number; h: number }): CanvasView {
  if (nodes.length === 0) return { panX: 0, panY: 0, zoom: 1 };
  const x0 = Math.min(...nodes.map((n) => n.x)) - FIT_MARGIN;
  const y0 = Math.min(...nodes.map((n) => n.y)) - FIT_MARGIN;
  const x1 = Math.max(...nodes.map((n) => n.x + n.w)) + FIT_MARGIN;
  const y1 = Math.max(...nodes.map((n) => n.y + n.h)) + FIT_MARGIN;
  const availW = Math.max(1, viewport.w - 2 * FIT_PADDING);
  const availH = Math.max(1, viewport.h - 2 * FIT_PADDING);
  const zoom = clampZoom(Math.min(availW / (x1 - x0), availH / (y1 - y0)));
  return {
    zoom,
    panX: FIT_PADDING + (availW - (x1 - x0) * zoom) / 2 - x0 * zoom,
    panY: FIT_PADDING + (availH - (y1 - y0) * zoom) / 2 - y0 * zoom,
  };
}

/** Zooms by one step about a point of the viewport, keeping that point still. */
export function zoomAbout(view: CanvasView, dir: 1 | -1, at: { x: number; y: number }): CanvasView {
  const zoom = clampZoom(dir > 0 ? view.zoom * ZOOM_STEP : view.zoom / ZOOM_STEP);
  const k = zoom / view.zoom;
  return { zoom, panX: at.x - (at.x - view.panX) * k, panY: at.y - (at.y - view.panY) * k };
}
