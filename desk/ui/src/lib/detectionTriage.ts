// What the frame itself knows of detections: the record read defensively
// from its event, the operator's triage kept on this device and which
// detections are still open. The right rail reads it on every screen; the
// Threats screen's own model (lib/threats) builds on it.

import { isPlainObject } from "./guards";

export const DET_SEVERITIES = ["info", "low", "medium", "high", "critical"] as const;
export type DetSeverity = (typeof DET_SEVERITIES)[number];

export interface Detection {
  id: string;
  rule_id: string;
  rule_name: string;
  severity: DetSeverity;
  mitre_tactic: string;
  mitre_technique: string;
  process_name: string;
  src_ip: string;
  matched_count: number;
  last_fired_at: number;
}

export const str = (v: unknown): string => (typeof v === "string" ? v : "");
export const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function readDetection(v: unknown): Detection | null {
  if (!isPlainObject(v) || typeof v.id !== "string") return null;
  const sev = str(v.severity).toLowerCase();
  return {
    id: v.id,
    rule_id: str(v.rule_id),
    rule_name: str(v.rule_name) || str(v.rule_id),
    severity: (DET_SEVERITIES as readonly string[]).includes(sev) ? (sev as DetSeverity) : "info",
    mitre_tactic: str(v.mitre_tactic),
    mitre_technique: str(v.mitre_technique),
    process_name: str(v.process_name),
    src_ip: str(v.src_ip),
    matched_count: num(v.matched_count),
    last_fired_at: num(v.last_fired_at),
  };
}

// --- triage state --------------------------------------------------------

export const TRIAGE_KEYS = {
  acked: "quarnel-acked-dets",
  dismissed: "quarnel-dismissed-dets",
  triage: "quarnel-triage-dets",
  suppressed: "quarnel-suppressed-rules",
} as const;

export const TRIAGE_VERDICTS = ["investigating", "confirmed", "benign", "false_positive"] as const;
export type TriageVerdict = (typeof TRIAGE_VERDICTS)[number];

export interface Triage {
  verdict: TriageVerdict;
  confidence: number;
  ts: number;
  notes: string;
  snooze_until_ms: number | null;
}

/** Stored lists and maps are held to these bounds; the oldest entries go first. */
export const ID_LIST_LIMIT = 2000;
export const TRIAGE_LIMIT = 1000;
export const NOTES_LIMIT = 2000;
const ID_LIMIT = 200;

/** A stored id list: texts only, bounded; anything else reads as empty. */
export function parseIdList(raw: string | null): string[] {
  try {
    const v: unknown = raw === null ? [] : JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v.filter((x): x is string => typeof x === "string" && x.length > 0 && x.length <= ID_LIMIT).slice(-ID_LIST_LIMIT);
  } catch {
    return [];
  }
}

/** A stored object's newest entries (at most TRIAGE_LIMIT); anything else reads as none. */
function storedEntries(raw: string | null): [string, unknown][] {
  let v: unknown;
  try {
    v = raw === null ? {} : JSON.parse(raw);
  } catch {
    return [];
  }
  return isPlainObject(v) ? Object.entries(v).slice(-TRIAGE_LIMIT) : [];
}

export function parseTriage(raw: string | null): Record<string, Triage> {
  const out: Record<string, Triage> = {};
  for (const [id, t] of storedEntries(raw)) {
    if (id.length > ID_LIMIT || !isPlainObject(t) || !(TRIAGE_VERDICTS as readonly string[]).includes(t.verdict as string)) continue;
    out[id] = {
      verdict: t.verdict as TriageVerdict,
      confidence: Math.min(100, Math.max(0, num(t.confidence))),
      ts: num(t.ts),
      notes: str(t.notes).slice(0, NOTES_LIMIT),
      snooze_until_ms: typeof t.snooze_until_ms === "number" && Number.isFinite(t.snooze_until_ms) ? t.snooze_until_ms : null,
    };
  }
  return out;
}

/** Rule id → suppressed-until ms; malformed entries are dropped. */
export function parseSuppressions(raw: string | null): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [id, until] of storedEntries(raw)) {
    if (id.length <= ID_LIMIT && typeof until === "number" && Number.isFinite(until)) out[id] = until;
  }
  return out;
}

export const INDEFINITE_MS = 100 * 365.25 * 86_400_000;

export interface TriageState {
  acked: ReadonlySet<string>;
  dismissed: ReadonlySet<string>;
  triage: Readonly<Record<string, Triage>>;
  suppressed: Readonly<Record<string, number>>;
}

/** Whether the triage state hides a detection right now (before the severity chip and window). */
export function hiddenByTriage(d: Detection, s: TriageState, showAcked: boolean, now: number): boolean {
  if (s.dismissed.has(d.id)) return true;
  if (!showAcked && s.acked.has(d.id)) return true;
  const until = s.suppressed[d.rule_id];
  if (until !== undefined && until > now) return true;
  const snooze = s.triage[d.id]?.snooze_until_ms;
  return snooze != null && snooze > now;
}

// --- open detections (the right rail) ------------------------------------

export interface OpenDetections {
  total: number;
  /** Count per severity, highest first, only severities that occur. */
  bySeverity: Array<[DetSeverity, number]>;
  /** The newest few, newest first. */
  newest: Detection[];
}

/**
 * The detections the operator has not dealt with: everything the Threats
 * list shows by default (not dismissed, acknowledged, snoozed or suppressed).
 * `list` may hold raw events; those that are not detections are skipped.
 */
export function openDetections(list: readonly unknown[], s: TriageState, now: number, keep = 5): OpenDetections {
  const open: Detection[] = [];
  for (const raw of list) {
    const d = readDetection(raw);
    if (d && !hiddenByTriage(d, s, false, now)) open.push(d);
  }
  const counts = new Map<DetSeverity, number>();
  for (const d of open) counts.set(d.severity, (counts.get(d.severity) ?? 0) + 1);
  const bySeverity = [...DET_SEVERITIES].reverse().flatMap((sev): Array<[DetSeverity, number]> => (counts.has(sev) ? [[sev, counts.get(sev)!]] : []));
  const newest = [...open].sort((a, b) => b.last_fired_at - a.last_fired_at).slice(0, keep);
  return { total: open.length, bySeverity, newest };
}
