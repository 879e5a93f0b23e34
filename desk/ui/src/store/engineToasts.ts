// The toasts that engine events raise: a change of the data source, an engine
// restart, and (behind the `detectionAlertToasts` flag) new high and critical
// detections with their "Mute this type" action. Fetched when the first of
// them is due (engineToastWatch.ts watches for them).

import { isPlainObject } from "../lib/guards";
import { readJson, writeText } from "../lib/prefs";
import { notify, type ToastInput } from "./toasts";
import { useUiStore, type IdRecord } from "./uiStore";

const MODE_TITLES: Record<string, string> = {
  stopped: "Engine stopped",
  engine: "Engine connected",
  observe: "Observe-mode active",
  pipe: "Engine connected (named pipe)",
};

/** The toast for a data-source change; none for the first report or a repeat. */
export function modeToast(prev: string | null, next: string): ToastInput | null {
  if (prev === null || prev === next) return null;
  const title = MODE_TITLES[next] ?? `Data source: ${next}`;
  if (next === "stopped" && (prev === "engine" || prev === "pipe" || prev === "observe")) {
    return {
      intent: "warn",
      title,
      description: "Engine stopped — live capture and enforcement are no longer running. Check Settings → Engine.",
      durationMs: 4000,
    };
  }
  return { intent: "info", title, durationMs: 4000 };
}

export const MUTED_KEY = "quarnel-detection-muted-classes";
const LIVE_SOURCES = new Set(["engine", "kernel", "pipe", "conntrack", "observe", "secure-dns"]);

const isList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");

/** The toast for one new detection, or null when it does not qualify. */
export function detectionToast(d: IdRecord, muted: ReadonlySet<string>, onMute: (ruleId: string) => void): ToastInput | null {
  const sev = String(d.severity ?? "").toLowerCase();
  const ruleId = String(d.rule_id ?? "");
  if ((sev !== "high" && sev !== "critical") || muted.has(ruleId)) return null;
  const name = String(d.rule_name ?? ruleId);
  const who = String(d.process_name ?? d.process ?? d.src_ip ?? "");
  const mitre = typeof d.mitre_technique === "string" && d.mitre_technique ? d.mitre_technique : "";
  return {
    intent: sev === "critical" ? "error" : "warn",
    title: `${sev.toUpperCase()} — ${name}`,
    description: mitre && who ? `${mitre} · ${who}` : mitre || who || undefined,
    durationMs: sev === "critical" ? 0 : 8000,
    coalesceKey: `detection-${ruleId}`,
    action: { label: "Mute this type", onClick: () => onMute(ruleId) },
  };
}

export const RESTARTED_TOAST: ToastInput = {
  intent: "success",
  title: "Engine restarted",
  description: "Settings reloaded; ruleset re-applied.",
  durationMs: 3000,
};

/** New high and critical detections as toasts while the source is live; the detections present now are taken as seen. */
export function mountDetectionToasts(): () => void {
  const seen = new Set(useUiStore.getState().detections.map((d) => d.id));
  const mute = (ruleId: string) => {
    const list = readJson(MUTED_KEY, [] as string[], isList);
    if (!list.includes(ruleId)) writeText(MUTED_KEY, JSON.stringify([...list, ruleId]));
  };
  return useUiStore.subscribe((s, prev) => {
    if (s.detections === prev.detections) return;
    const source = s.engineStatus.data_source ?? "";
    const muted = new Set(readJson(MUTED_KEY, [] as string[], isList));
    for (const d of s.detections) {
      if (seen.has(d.id)) continue;
      seen.add(d.id);
      if (!LIVE_SOURCES.has(source) || !isPlainObject(d)) continue;
      const t = detectionToast(d, muted, mute);
      if (t) notify(t);
    }
  });
}
