// The Dashboard's status strip as pure functions: its preferences, the crash
// notice's report name, the posture card, the throughput card and the KPI
// change. What the live part of the screen computes is in dashboardLive.ts
// (fetched with that part), the Live Canvas layout in dashboardCanvas.ts and
// the HTML exports in dashboardExport.ts.

import { isPlainObject } from "./guards";
import { TIME_WINDOW_KEY } from "./prefs";

/** The Dashboard's preferences in local storage. */
export const DASH_PREF = {
  timeWindow: TIME_WINDOW_KEY,
  correlatorOpen: "quarnel-dashboard-correlator-open",
  workspaceOpen: "quarnel-dashboard-workspace-open",
  globeOpen: "quarnel-dashboard-globe-open",
  canvas: "quarnel-dashboard-canvas",
  crashDismissed: "quarnel-crash-notice-dismissed",
  firstSeenProcs: "quarnel-first-seen-procs",
  firstSeenAi: "quarnel-first-seen-ai",
  usage: "quarnel-bandwidth-usage",
  quotas: "quarnel-bandwidth-quotas",
  aiAlerts: "quarnel-feature-ai-egress-alerts",
} as const;

/** The newest crash report's name in the diagnostics record, or null. */
export function newestCrashName(diagnostics: unknown): string | null {
  if (!isPlainObject(diagnostics) || !Array.isArray(diagnostics.crash_reports)) return null;
  const first: unknown = diagnostics.crash_reports[0];
  return isPlainObject(first) && typeof first.name === "string" && first.name.length > 0 ? first.name : null;
}

/** The throughput card's provenance label. */
export function throughputProvenance(running: boolean, source: string): string {
  if (!running) return "no source · idle";
  switch (source) {
    case "engine":
      return "engine · live · 60s";
    case "pipe":
      return "engine pipe · live · 60s";
    case "conntrack":
      return "conntrack · connections only · bytes not measured";
    case "observe":
      return "observe · connections only · bytes not measured";
    default:
      return "no source · idle";
  }
}

/** Byte figures exist for the engine and pipe sources (and read as zero with no engine). */
export const measuresBytes = (running: boolean, source: string): boolean => !running || source === "engine" || source === "pipe";

/** Appends one sample to a fixed-length buffer (oldest dropped). */
export function pushSample(buf: readonly number[], v: number, size = 60): number[] {
  const next = [...buf, Number.isFinite(v) && v > 0 ? v : 0];
  while (next.length < size) next.unshift(0);
  return next.slice(next.length - size);
}

/** The y-axis top of the throughput chart. */
export const throughputCeiling = (samples: readonly number[]): number => Math.max(1024, 1.15 * Math.max(0, ...samples));

/** A KPI's change over its window: the newest value minus the oldest sample. */
export function kpiChange(samples: readonly number[]): number {
  return samples.length < 2 ? 0 : samples[samples.length - 1]! - samples[0]!;
}

