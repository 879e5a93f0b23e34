// Events as data: which flows are interesting moments, their tab, and the
// severity that correlation with detections and intelligence matches gives
// them. Pure.

import type { Flow } from "../store/pipeline";
import { severityRank, type Severity } from "../store/severity";
import type { IdRecord } from "../store/uiStore";

export type EventTab = "all" | "blocks" | "prompts" | "high";
export const EVENT_LIMIT = 200;

const sevOf = (v: unknown): Severity | null => {
  const s = typeof v === "string" ? v.toLowerCase() : "";
  return s === "info" || s === "low" || s === "medium" || s === "high" || s === "critical" ? s : null;
};

export interface EventRow {
  flow: Flow;
  severity: Severity | null;
}

/** Each flow with its severity raised by detections (same lower-cased process and source address) and JA4 intel matches. */
export function correlate(flows: readonly Flow[], detections: readonly IdRecord[], intel: readonly IdRecord[]): EventRow[] {
  const byKey = new Map<string, Severity>();
  for (const d of detections) {
    const sev = sevOf(d.severity);
    if (!sev) continue;
    const key = `${String(d.process_name ?? d.process ?? "").toLowerCase()}|${String(d.src_ip ?? "")}`;
    const had = byKey.get(key);
    if (!had || severityRank(sev) > severityRank(had)) byKey.set(key, sev);
  }
  const badJa4 = new Set(intel.map((m) => String(m.ja4 ?? m.indicator ?? "")).filter(Boolean));
  return flows.map((f) => {
    let sev: Severity | null = f.severity?.level ?? null;
    const det = byKey.get(`${f.process.toLowerCase()}|${f.src_ip}`);
    if (det && severityRank(det) > severityRank(sev)) sev = det;
    if (f.ja4 && badJa4.has(f.ja4) && severityRank("high") > severityRank(sev)) sev = "high";
    return { flow: f, severity: sev };
  });
}

const isBlock = (v: string) => v.toLowerCase() === "block" || v.toLowerCase() === "drop";
const isPrompt = (v: string) => v.toLowerCase() === "prompt";

export function interesting(r: EventRow): boolean {
  return isBlock(r.flow.verdict) || isPrompt(r.flow.verdict) || severityRank(r.severity) >= severityRank("medium");
}

export function inTab(r: EventRow, tab: EventTab): boolean {
  switch (tab) {
    case "blocks":
      return isBlock(r.flow.verdict);
    case "prompts":
      return isPrompt(r.flow.verdict);
    case "high":
      return severityRank(r.severity) >= severityRank("high");
    default:
      return true;
  }
}

export function eventRows(rows: readonly EventRow[], tab: EventTab, search: string, proc: string | null): EventRow[] {
  const n = search.trim().toLowerCase();
  return rows
    .filter((r) => interesting(r) && inTab(r, tab))
    .filter((r) => !proc || r.flow.process === proc)
    .filter((r) => !n || [r.flow.process, r.flow.domain, r.flow.dst_ip].some((h) => h.toLowerCase().includes(n)))
    .sort((a, b) => b.flow.lastSeen - a.flow.lastSeen)
    .slice(0, EVENT_LIMIT);
}

/** "Today", "Yesterday" or the date of a time. */
export function dayLabel(ts: number, now: number): string {
  const d = new Date(ts);
  const t = new Date(now);
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((day(t) - day(d)) / 86_400_000);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  return d.toLocaleDateString();
}

export function transitionText(t: { kind: string; from: string; to: string }): string {
  if (t.kind === "severity") return `severity ↑ ${t.to}`;
  if (t.kind === "rule") return `matched rule ${t.to}`;
  return `${t.from} → ${t.to}`;
}
