// Forensics: the past-events ring's minute buckets, the retention calendar,
// and the export / import of bookmarks and notes. An import is checked whole
// before anything of it is applied: one bad entry refuses the file.

import { isPlainObject } from "./guards";
import type { LogRow } from "../store/pipeline";

export const MINUTE_MS = 60_000;
/** A forensics file larger than this is refused before it is read. */
export const IMPORT_LIMIT_BYTES = 5 * 1024 * 1024;
/** Events a triage bundle carries at most. */
export const BUNDLE_EVENT_LIMIT = 10_000;
/** Notes an import may bring. */
export const ANNOTATION_LIMIT = 10_000;

export interface ForensicsFile {
  bookmarks: string[];
  annotations: Array<[number, string]>;
}

export type ImportResult = { ok: true; file: ForensicsFile } | { ok: false; error: string };

/** Checks a forensics export's text; the error texts are what the operator reads. */
export function parseForensicsImport(text: string): ImportResult {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ok: false, error: "Not valid JSON." };
  }
  if (!isPlainObject(v)) return { ok: false, error: "Top-level value must be an object." };
  if (v.version !== 1) return { ok: false, error: `Unsupported export version: ${JSON.stringify(v.version) ?? "undefined"}.` };
  const bookmarks = v.bookmarks ?? [];
  if (!Array.isArray(bookmarks) || !bookmarks.every((b) => typeof b === "string")) {
    return { ok: false, error: "bookmarks must be an array of strings." };
  }
  const annotations = v.annotations ?? [];
  if (!Array.isArray(annotations)) return { ok: false, error: "annotations must be an array." };
  if (annotations.length > ANNOTATION_LIMIT) return { ok: false, error: `Too many annotations (at most ${ANNOTATION_LIMIT}).` };
  const notes: Array<[number, string]> = [];
  for (const a of annotations) {
    if (!Array.isArray(a) || a.length !== 2) return { ok: false, error: "Each annotation entry must be a 2-tuple [minuteMs, note]." };
    const [k, note] = a as [unknown, unknown];
    if (typeof k !== "number" || !Number.isFinite(k) || typeof note !== "string") {
      return { ok: false, error: "Annotation key must be a number; value must be a string." };
    }
    notes.push([k, note]);
  }
  return { ok: true, file: { bookmarks: bookmarks as string[], annotations: notes } };
}

export interface MergeOutcome {
  bookmarks: string[];
  annotations: Record<string, string>;
  added: number;
  duplicates: number;
  notes: number;
}

/** Adds the file's bookmarks (present ones counted as duplicates) and notes (replacing a minute's note). */
export function mergeImport(
  bookmarks: readonly string[],
  annotations: Readonly<Record<string, string>>,
  file: ForensicsFile,
): MergeOutcome {
  const have = new Set(bookmarks);
  const next = [...bookmarks];
  let duplicates = 0;
  for (const b of file.bookmarks) {
    if (have.has(b)) duplicates++;
    else {
      have.add(b);
      next.push(b);
    }
  }
  const notes = { ...annotations };
  let fresh = 0;
  for (const [k, text] of file.annotations) {
    const key = String(k);
    if (!(key in notes)) fresh++;
    notes[key] = text;
  }
  return { bookmarks: next, annotations: notes, added: next.length - bookmarks.length, duplicates, notes: fresh };
}

export function importToast(m: Pick<MergeOutcome, "added" | "duplicates" | "notes">): string {
  return `${m.added} new bookmark(s) (${m.duplicates} duplicate(s) skipped), ${m.notes} new note(s) imported.`;
}

export function exportForensics(bookmarks: readonly string[], annotations: Readonly<Record<string, string>>, now: Date): string {
  return JSON.stringify(
    {
      version: 1,
      exported: now.toISOString(),
      bookmarks,
      annotations: Object.entries(annotations).map(([k, v]) => [Number(k), v]),
    },
    null,
    2,
  );
}

export interface TimeWindowMs {
  from: number;
  to: number;
}

export function triageBundle(
  window: TimeWindowMs | null,
  bookmarks: readonly string[],
  annotations: Readonly<Record<string, string>>,
  events: readonly LogRow[],
  now: Date,
): string {
  const kept = events.slice(0, BUNDLE_EVENT_LIMIT);
  return JSON.stringify(
    {
      version: 1,
      kind: "triage-bundle",
      exported: now.toISOString(),
      window,
      bookmarks,
      annotations: Object.entries(annotations).map(([k, v]) => [Number(k), v]),
      events: kept,
      eventCount: events.length,
    },
    null,
    2,
  );
}

export const minuteOf = (ts: number): number => Math.floor(ts / MINUTE_MS) * MINUTE_MS;

export interface MinuteBucket {
  minute: number;
  total: number;
  blocked: number;
}

/** The ring's events counted per minute, oldest first. */
export function minuteBuckets(rows: readonly Pick<LogRow, "ts" | "verdict">[]): MinuteBucket[] {
  const by = new Map<number, MinuteBucket>();
  for (const r of rows) {
    if (!Number.isFinite(r.ts)) continue;
    const m = minuteOf(r.ts);
    let b = by.get(m);
    if (!b) by.set(m, (b = { minute: m, total: 0, blocked: 0 }));
    b.total++;
    if (/^(block|drop)$/i.test(r.verdict)) b.blocked++;
  }
  return [...by.values()].sort((a, b) => a.minute - b.minute);
}

/** A calendar day's shade: 0 without events, else 1–4 by quarters of the busiest day. */
export function shadeLevel(count: number, busiest: number): 0 | 1 | 2 | 3 | 4 {
  if (count <= 0 || busiest <= 0) return 0;
  const r = count / busiest;
  return r <= 0.25 ? 1 : r <= 0.5 ? 2 : r <= 0.75 ? 3 : 4;
}

export interface CalendarDay {
  day: string;
  count: number;
  level: 0 | 1 | 2 | 3 | 4;
}

const dayText = (d: Date) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

/** Twelve weeks of local calendar days ending today, each with its count and shade. */
export function retentionCalendar(counts: ReadonlyMap<string, number>, today: Date): CalendarDay[] {
  const days: string[] = [];
  for (let i = 12 * 7 - 1; i >= 0; i--) {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
    days.push(dayText(d));
  }
  const busiest = Math.max(0, ...days.map((d) => counts.get(d) ?? 0));
  return days.map((day) => {
    const count = counts.get(day) ?? 0;
    return { day, count, level: shadeLevel(count, busiest) };
  });
}

export { dayText as localDayText };

/** What changed between two windows: destinations and processes new in B, gone from A, and the count delta. */
export function compareWindows(a: readonly LogRow[], b: readonly LogRow[]) {
  const key = (r: LogRow) => r.domain || r.dst_ip;
  const da = new Set(a.map(key));
  const db = new Set(b.map(key));
  const pa = new Set(a.map((r) => r.process_name));
  const pb = new Set(b.map((r) => r.process_name));
  return {
    newDestinations: [...db].filter((d) => !da.has(d)),
    goneDestinations: [...da].filter((d) => !db.has(d)),
    newProcesses: [...pb].filter((p) => !pa.has(p)),
    delta: b.length - a.length,
  };
}

export const HISTORY_MAX_EVENTS = 5_000;
export const HISTORY_SHOWN = 100;
export const HISTORY_CSV_COLUMNS = [
  "timestamp", "verdict", "process", "process_path", "src_ip", "dst_ip", "dst_port", "protocol", "l7_protocol", "domain", "direction", "matched_rule",
] as const;

type Entry = Record<string, unknown>;
const field = (e: Entry, k: string): string => (typeof e[k] === "string" || typeof e[k] === "number" ? String(e[k]) : "");

/** The archive's process text is the path; the process is its last part. */
const processOf = (e: Entry) => field(e, "process_name").split(/[\\/]/).pop() ?? "";

/** Whether an archived entry matches the filter box (process, domain, IP, verdict or port; case-insensitive). */
export function matchHistory(e: Entry, q: string): boolean {
  const needle = q.trim().toLowerCase();
  if (!needle) return true;
  return ["process_name", "domain", "src_ip", "dst_ip", "verdict", "dst_port", "tls_sni"].some((k) => field(e, k).toLowerCase().includes(needle));
}

export function historyCsv(entries: readonly Entry[], cell: (v: string) => string): string {
  const lines = [HISTORY_CSV_COLUMNS.join(",")];
  for (const e of entries) {
    lines.push(
      [
        field(e, "timestamp"), field(e, "verdict"), processOf(e), field(e, "process_name"), field(e, "src_ip"), field(e, "dst_ip"),
        field(e, "dst_port"), field(e, "protocol"), field(e, "l7_protocol"), field(e, "domain"), field(e, "direction"), field(e, "matched_rule"),
      ].map(cell).join(","),
    );
  }
  return lines.join("\n") + "\n";
}

/** The default range of the historical load: the last 30 local days, as YYYY-MM-DD. */
export function lastDays(today: Date, days: number): { from: string; to: string } {
  const from = new Date(today.getFullYear(), today.getMonth(), today.getDate() - (days - 1));
  return { from: dayText(from), to: dayText(today) };
}
