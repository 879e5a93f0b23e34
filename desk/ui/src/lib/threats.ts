// The Threats screen's model: detections read defensively from their events,
// grouping, the triage state kept on this device (acks, dismissals, verdicts,
// snoozes, suppressions) and its visibility rule, detection-rule overrides
// and the per-detector response map.

import { isPlainObject } from "./guards";
import type { Posture } from "./posture";
import { DET_SEVERITIES, hiddenByTriage, num, str, TRIAGE_LIMIT, type Detection, type DetSeverity, type TriageState } from "./detectionTriage";

export * from "./detectionTriage";

export const GROUP_KEYS = ["tactic", "severity", "source", "rule", "process", "technique"] as const;
export type GroupKey = (typeof GROUP_KEYS)[number];

function keyOf(d: Detection, by: GroupKey): string {
  switch (by) {
    case "tactic":
      return d.mitre_tactic || "(no tactic)";
    case "severity":
      return d.severity;
    case "source":
      return d.src_ip || "(no source)";
    case "rule":
      return d.rule_id;
    case "process":
      return d.process_name || "(no process)";
    case "technique":
      return d.mitre_technique || "(no technique)";
  }
}

/** Groups by size (largest first), then key; inside a group, newest fired first. */
export function groupDetections(list: readonly Detection[], by: GroupKey): Array<{ key: string; items: Detection[] }> {
  const m = new Map<string, Detection[]>();
  for (const d of list) {
    const k = keyOf(d, by);
    let l = m.get(k);
    if (!l) m.set(k, (l = []));
    l.push(d);
  }
  return [...m.entries()]
    .map(([key, items]) => ({ key, items: items.sort((a, b) => b.last_fired_at - a.last_fired_at) }))
    .sort((a, b) => b.items.length - a.items.length || a.key.localeCompare(b.key));
}

export interface VisibilityFilter {
  showAcked: boolean;
  severity: "all" | "crit" | "high" | "med" | "low";
  /** Detections fired before this time are out of the window; 0 keeps all. */
  since: number;
}

const CHIP_SEVERITY: Record<Exclude<VisibilityFilter["severity"], "all">, DetSeverity[]> = {
  crit: ["critical"],
  high: ["high"],
  med: ["medium"],
  low: ["low", "info"],
};

export function chipMatches(d: Detection, chip: VisibilityFilter["severity"]): boolean {
  return chip === "all" || CHIP_SEVERITY[chip].includes(d.severity);
}

export function visible(d: Detection, s: TriageState, f: VisibilityFilter, now: number): boolean {
  return !hiddenByTriage(d, s, f.showAcked, now) && chipMatches(d, f.severity) && d.last_fired_at >= f.since;
}

/** Rules suppressed until a time still ahead. */
export const activeSuppressions = (s: Readonly<Record<string, number>>, now: number): number =>
  Object.values(s).filter((u) => u > now).length;

// --- detection rules and overrides ---------------------------------------

export interface DetectionRule {
  id: string;
  name: string;
  mitre_tactic: string;
  mitre_technique: string;
  severity: DetSeverity;
  tracker_kind: string;
  default_window_secs: number;
  default_threshold: number;
  description: string;
}

export interface Override {
  rule_id: string;
  disabled: boolean;
  threshold: number | null;
  window_secs: number | null;
  severity: DetSeverity | null;
  updated_at: number;
}

export function readRule(v: unknown): DetectionRule | null {
  if (!isPlainObject(v) || typeof v.id !== "string") return null;
  const sev = str(v.severity).toLowerCase();
  return {
    id: v.id,
    name: str(v.name) || v.id,
    mitre_tactic: str(v.mitre_tactic),
    mitre_technique: str(v.mitre_technique),
    severity: (DET_SEVERITIES as readonly string[]).includes(sev) ? (sev as DetSeverity) : "medium",
    tracker_kind: str(v.tracker_kind),
    default_window_secs: num(v.default_window_secs) || 60,
    default_threshold: num(v.default_threshold) || 1,
    description: str(v.description),
  };
}

const nullableNum = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);

export function parseOverrides(v: unknown): Record<string, Override> {
  const out: Record<string, Override> = {};
  if (!isPlainObject(v)) return out;
  for (const [id, o] of Object.entries(v).slice(0, TRIAGE_LIMIT)) {
    if (!isPlainObject(o)) continue;
    const sev = str(o.severity);
    out[id] = {
      rule_id: id,
      disabled: o.disabled === true,
      threshold: nullableNum(o.threshold),
      window_secs: nullableNum(o.window_secs),
      severity: (DET_SEVERITIES as readonly string[]).includes(sev) ? (sev as DetSeverity) : null,
      updated_at: num(o.updated_at),
    };
  }
  return out;
}

export const isModified = (o: Override | undefined): boolean =>
  !!o && (o.disabled || o.threshold !== null || o.window_secs !== null || o.severity !== null);

export function effectiveRule(r: DetectionRule, o: Override | undefined) {
  return {
    enabled: !(o?.disabled ?? false),
    threshold: o?.threshold ?? r.default_threshold,
    window_secs: o?.window_secs ?? r.default_window_secs,
    severity: o?.severity ?? r.severity,
  };
}

export const resetOverride = (rule_id: string, now: number): Override => ({
  rule_id,
  disabled: false,
  threshold: null,
  window_secs: null,
  severity: null,
  updated_at: now,
});

export const THRESHOLD_STEPS = [1, 2, 3, 5, 10, 15, 20, 30, 50, 75, 100, 150, 200, 300, 500, 750, 1000] as const;

/** The nearest step; a tie goes to the larger step. */
export function snapThreshold(n: number): number {
  let best: number = THRESHOLD_STEPS[0];
  for (const s of THRESHOLD_STEPS) if (Math.abs(s - n) <= Math.abs(best - n)) best = s;
  return best;
}

export const WINDOW_CHOICES: ReadonlyArray<[number, string]> = [
  [10, "10 s"], [30, "30 s"], [60, "1 min"], [120, "2 min"], [300, "5 min"], [600, "10 min"],
];

export function windowText(secs: number): string {
  const known = WINDOW_CHOICES.find(([s]) => s === secs);
  if (known) return known[1];
  return secs % 60 === 0 ? `${secs / 60} min` : `${secs} s`;
}

export const TRACKER_UNITS: Record<string, string> = {
  event_count: "matching events",
  distinct_dst_ports: "distinct destination ports",
  distinct_dst_hosts: "distinct destination hosts",
  periodicity: "steady-interval connections",
};

export const trackerUnit = (kind: string): string => TRACKER_UNITS[kind] ?? "events";

// --- detector responses --------------------------------------------------

export type DetectorAction = "observe" | "alert" | "block";

/** The action map after a choice: observe is the absence of an entry. */
export function withDetectorAction(actions: Readonly<Record<string, "alert" | "block">>, id: string, action: DetectorAction) {
  const next: Record<string, "alert" | "block"> = { ...actions };
  if (action === "observe") delete next[id];
  else next[id] = action;
  return next;
}

export const TACTICS = [
  "Initial Access", "Execution", "Persistence", "Privilege Escalation", "Defense Evasion", "Credential Access", "Discovery",
  "Lateral Movement", "Collection", "Command and Control", "Exfiltration", "Impact",
] as const;

/** A tactic cell: firing now, covered by a rule, or no rule. */
export function tacticCell(tactic: string, rules: readonly DetectionRule[], firing: readonly Detection[]): string {
  const t = tactic.toLowerCase();
  if (firing.some((d) => d.mitre_tactic.toLowerCase() === t)) return "firing now";
  if (rules.some((r) => r.mitre_tactic.toLowerCase() === t)) return "covered, no rule firing";
  return "no detection rule";
}

// --- auto-response -------------------------------------------------------

export interface AutoResponseEvent {
  id: string;
  kind: string;
  src_ip: string;
  detector: string;
  downgrade_reason: string;
}

/** The shell's events carry `detector_id`; the feed reads either name. */
export function readAutoResponse(v: unknown): AutoResponseEvent | null {
  if (!isPlainObject(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    kind: str(v.kind),
    src_ip: str(v.src_ip),
    detector: str(v.detector_id) || str(v.detector),
    downgrade_reason: str(v.downgrade_reason),
  };
}

export const FEED_LIMIT = 50;

export function addFeedEvent(list: readonly AutoResponseEvent[], e: AutoResponseEvent): AutoResponseEvent[] {
  if (list.some((x) => x.id === e.id)) return list as AutoResponseEvent[];
  return [e, ...list].slice(0, FEED_LIMIT);
}

export interface AutoResponseStatus {
  engine_active: boolean;
  enforcement_enabled: boolean;
  kill_switch: boolean;
  evaluated: number;
  enforced: number;
  withheld_observe_only: number;
  active_rules: Array<{ id: string; name: string; src_ip: string }>;
  detector_actions: Record<string, "alert" | "block">;
}

export function postureText(s: AutoResponseStatus): { text: string; badge: string } {
  if (s.kill_switch) return { text: "Kill switch engaged — every detector observes; nothing auto-blocks.", badge: "kill switch" };
  if (s.enforcement_enabled) {
    return {
      text: `Enforcing — ${s.active_rules.length} auto-block(s) active. Block-configured detectors materialize time-boxed rules.`,
      badge: "enforcing",
    };
  }
  return {
    text: `Observe-only — ${s.withheld_observe_only} would-block decision(s) withheld. No rule is inserted until enforcement is enabled.`,
    badge: "observe-only",
  };
}

export interface IntrusionView {
  badge: string;
  text: string;
  /** Said below the card's lists when this program's engine is not answering detections. */
  note: string | null;
}

const NO_ENGINE_NOTE =
  "No engine session is pumping detections right now — the posture above is stored and takes effect the moment an engine-mode session runs.";
const ELSEWHERE_NOTE = "Automatic response runs in an engine-mode session — the setting above is stored and takes effect the moment one runs.";

/**
 * What the intrusion-prevention card says. The automatic response runs only
 * on the detections of this program's own engine (`engine_active`), while the
 * machine's protection posture may come from elsewhere: the service behind
 * the pipe enforces the rules and sends its detections, which nothing here
 * answers. So the auto-response's own words stand where they are true of the
 * running source, and never call the machine observe-only while its posture
 * is Protected.
 */
export function intrusionView(s: AutoResponseStatus, source: string, rail: Posture): IntrusionView {
  const p = postureText(s);
  const protectedNow = rail === "Protected";
  if (!s.engine_active && (source === "pipe" || protectedNow)) {
    const note = ELSEWHERE_NOTE;
    if (s.kill_switch) return { ...p, note };
    const text =
      source === "pipe"
        ? "Automatic response is off with this source: detections from the Quarnel service are shown, and no auto-block rule is made from them." +
          (protectedNow ? " Your rules stay enforced by the Quarnel service." : "")
        : "Automatic response is not running right now: no auto-block rule is made from detections. Your rules stay enforced.";
    return { badge: "auto-response off", text, note };
  }
  const note = s.engine_active ? null : NO_ENGINE_NOTE;
  // The engine blocks by the operator's rules while its detectors only observe.
  if (protectedNow && !s.kill_switch && !s.enforcement_enabled) return { ...p, badge: "auto-block off", note };
  return { ...p, note };
}
