// The Connections table's columns as data: which exist, which start hidden,
// the operator's choices of shown, pinned, sort column, width and order (each
// kept in the session and read defensively), the order they are drawn in and the
// sort itself. Pure.

import type { Flow } from "../store/pipeline";
import { isPlainObject } from "./guards";
import { destText, httpHost, secClassOf } from "./flowTraits";

export const COLUMN_IDS = [
  "process", "verdict", "severity", "proto", "app", "enc", "source", "destination", "port", "bytes", "rate", "age",
  "sni", "user", "http_host", "ja4", "country",
] as const;
export type ColumnId = (typeof COLUMN_IDS)[number];

export interface ColumnDef {
  id: ColumnId;
  label: string;
  /** Drawn width in pixels; pinned columns stay put at the sum of those before them. */
  width: number;
  hiddenByDefault: boolean;
  /** The first click on the header sorts descending (numbers and times) or ascending (texts). */
  numeric: boolean;
}

const col = (id: ColumnId, label: string, width: number, hiddenByDefault = false, numeric = false): ColumnDef => ({
  id, label, width, hiddenByDefault, numeric,
});

export const COLUMNS: readonly ColumnDef[] = [
  col("process", "Process", 170),
  col("verdict", "Verdict", 110),
  col("severity", "Severity", 80),
  col("proto", "Proto", 56),
  col("app", "App", 80, true),
  col("enc", "Enc", 40),
  col("source", "Source", 160),
  col("destination", "Destination", 200),
  col("port", "Port", 56, false, true),
  col("bytes", "Bytes", 80, false, true),
  col("rate", "Rate", 72, false, true),
  col("age", "Age", 56, false, true),
  col("sni", "TLS SNI", 180, true),
  col("user", "User", 120, true),
  col("http_host", "HTTP Host", 160, true),
  col("ja4", "JA4", 200, true),
  col("country", "Country", 90, true),
];

const BY_ID = new Map(COLUMNS.map((c) => [c.id, c]));
export const columnDef = (id: ColumnId): ColumnDef => BY_ID.get(id)!;
const isColumn = (v: unknown): v is ColumnId => typeof v === "string" && BY_ID.has(v as ColumnId);

export const COLUMN_KEYS = {
  visibility: "conn:column-visibility",
  pinned: "conn:column-pinning",
  sort: "conn:sort",
  widths: "conn:column-widths",
  order: "conn:column-order",
} as const;

export type Visibility = Record<ColumnId, boolean>;

export function defaultVisibility(): Visibility {
  return Object.fromEntries(COLUMNS.map((c) => [c.id, !c.hiddenByDefault])) as Visibility;
}

const parse = (raw: string | null): unknown => {
  try {
    return JSON.parse(raw ?? "null");
  } catch {
    return null;
  }
};

/** Stored visibility ({column: shown}); unknown columns and non-boolean values keep their defaults. */
export function readVisibility(raw: string | null): Visibility {
  const out = defaultVisibility();
  const v = parse(raw);
  if (!isPlainObject(v)) return out;
  for (const id of COLUMN_IDS) if (typeof v[id] === "boolean") out[id] = v[id];
  return out;
}

/** Stored pinned columns in pin order; unknown and repeated names are dropped. */
export function readPinned(raw: string | null): ColumnId[] {
  const v = parse(raw);
  if (!Array.isArray(v)) return [];
  return [...new Set(v.filter(isColumn))];
}

export interface SortState {
  id: ColumnId;
  desc: boolean;
}

/** Newest first: the Age column sorted descending by the time a flow was first seen. */
export const DEFAULT_SORT: SortState = { id: "age", desc: true };

export function readSort(raw: string | null): SortState {
  const v = parse(raw);
  if (!isPlainObject(v) || !isColumn(v.id) || typeof v.desc !== "boolean") return DEFAULT_SORT;
  return { id: v.id, desc: v.desc };
}

/** The next sort after a click on a header: the same column flips, another starts at its natural direction. */
export function nextSort(current: SortState, id: ColumnId): SortState {
  if (current.id === id) return { id, desc: !current.desc };
  return { id, desc: columnDef(id).numeric };
}

/** A column is never drawn narrower than its header's sort button can be clicked, nor wider than a screen. */
export const MIN_WIDTH = 40;
export const MAX_WIDTH = 800;
export const clampWidth = (px: number): number => Math.round(Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, px)));

export type Widths = Partial<Record<ColumnId, number>>;

/** Stored widths ({column: pixels}); unknown columns and non-numbers are dropped, the rest held to the bounds. */
export function readWidths(raw: string | null): Widths {
  const v = parse(raw);
  const out: Widths = {};
  if (!isPlainObject(v)) return out;
  for (const id of COLUMN_IDS) {
    const w = v[id];
    if (typeof w === "number" && Number.isFinite(w)) out[id] = clampWidth(w);
  }
  return out;
}

/** Stored order of every column; unknown and repeated names are dropped and missing ones follow in their defined order. */
export function readOrder(raw: string | null): ColumnId[] {
  const v = parse(raw);
  const known = Array.isArray(v) ? [...new Set(v.filter(isColumn))] : [];
  return [...known, ...COLUMN_IDS.filter((id) => !known.includes(id))];
}

/**
 * `id` takes `target`'s place in `list` (the others close up), as a header dropped on another does.
 * Either name missing, or the two the same, leaves the list as it was.
 */
export function moveColumn(list: readonly ColumnId[], id: ColumnId, target: ColumnId): ColumnId[] {
  const from = list.indexOf(id);
  const to = list.indexOf(target);
  if (from < 0 || to < 0 || from === to) return [...list];
  const out = list.filter((x) => x !== id);
  out.splice(to, 0, id);
  return out;
}

/** The column arrangement an operator makes: which are pinned (in pin order), the order of the rest, their widths. */
export interface Layout {
  pinned: ColumnId[];
  order: ColumnId[];
  widths: Widths;
}

/**
 * A header dropped on another: pinned columns reorder among the pins, the others in the column order;
 * a drop across the pinned edge changes nothing (pinning is its own choice).
 */
export function dropColumn(layout: Layout, id: ColumnId, target: ColumnId): Layout {
  const a = layout.pinned.includes(id);
  const b = layout.pinned.includes(target);
  if (a !== b) return layout;
  return a ? { ...layout, pinned: moveColumn(layout.pinned, id, target) } : { ...layout, order: moveColumn(layout.order, id, target) };
}

/**
 * The columns drawn, in order: the pinned ones first (in pin order), then the rest in the operator's order
 * (as defined when none is given); hidden ones left out; each at its chosen width.
 */
export function visibleColumns(vis: Visibility, pinned: readonly ColumnId[], order: readonly ColumnId[] = COLUMN_IDS, widths: Widths = {}): ColumnDef[] {
  const shownPins = pinned.filter((id) => vis[id]);
  const rest = order.filter((id) => vis[id] && !shownPins.includes(id));
  return [...shownPins, ...rest].map((id) => {
    const c = columnDef(id);
    const w = widths[id];
    return w === undefined ? c : { ...c, width: w };
  });
}

/** The left offset of each pinned column (the widths of the pinned columns before it), by id. */
export function pinOffsets(cols: readonly ColumnDef[], pinned: readonly ColumnId[], lead = 0): Map<ColumnId, number> {
  const out = new Map<ColumnId, number>();
  let left = lead;
  for (const c of cols) {
    if (!pinned.includes(c.id)) break;
    out.set(c.id, left);
    left += c.width;
  }
  return out;
}

export interface CountryText {
  code: string;
  estimated: boolean;
}

export const ESTIMATED_COUNTRY = "estimated (built-in fallback table, no MaxMind DB installed)";

/** The value a column sorts by. */
export function sortValue(f: Flow, id: ColumnId, country: (ip: string) => CountryText | null): string | number {
  switch (id) {
    case "process": return f.process.toLowerCase();
    case "verdict": return f.verdict.toLowerCase();
    case "severity": return ["info", "low", "medium", "high", "critical"].indexOf(f.severity?.level ?? "") + 1;
    case "proto": return f.protocol.toLowerCase();
    case "app": return f.l7_protocol.toLowerCase();
    case "enc": return secClassOf(f) === "encrypted" ? 1 : 0;
    case "source": return f.src.toLowerCase();
    case "destination": return destText(f).toLowerCase();
    case "port": return f.dst_port ?? -1;
    case "bytes": return f.bytes;
    case "rate": return f.rate.length > 0 ? f.rate[f.rate.length - 1]! : 0;
    case "age": return f.firstSeen;
    case "sni": return f.tls_sni.toLowerCase();
    case "user": return f.user_name.toLowerCase();
    case "http_host": return httpHost(f).toLowerCase();
    case "ja4": return f.ja4;
    case "country": return country(f.dst_ip)?.code ?? "";
  }
}

/** The flows sorted by one column; ties keep newest first. Empty texts sort last either way. */
export function sortFlows(flows: readonly Flow[], sort: SortState, country: (ip: string) => CountryText | null = () => null): Flow[] {
  const keyed = flows.map((f) => ({ f, k: sortValue(f, sort.id, country) }));
  const dir = sort.desc ? -1 : 1;
  keyed.sort((a, b) => {
    if (a.k !== b.k) {
      if (a.k === "") return 1;
      if (b.k === "") return -1;
      return (a.k < b.k ? -1 : 1) * dir;
    }
    return b.f.firstSeen - a.f.firstSeen;
  });
  return keyed.map((x) => x.f);
}
