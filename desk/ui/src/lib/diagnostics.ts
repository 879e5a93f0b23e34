// The diagnostics bundle an operator attaches to a bug report: what build,
// where it runs, the look, the engine's state, the size of each live slice, a
// short allow-list of stored preferences, the page's recent console errors and
// the shell's own diagnostics. Built only from that allow-list: no token, key
// or other stored secret can reach it.

import type { ConsoleError } from "./consoleErrors";

export const DIAGNOSTICS_STORAGE_KEYS = [
  "quarnel-theme",
  "quarnel-density",
  "quarnel-prompt-mode",
  "quarnel-engine-installed",
  "quarnel-permission-granted",
  "quarnel-onboarding-done",
  "quarnel-onboarding-skipped",
  "quarnel-onboarding-profile",
  "quarnel-time-window",
  "quarnel-sidebar-pinned",
  "quarnel-honeycomb-view",
  "quarnel-honeycomb-zoom",
  "quarnel-bottom-rail-collapsed",
  "quarnel-right-rail-open",
] as const;

export interface DiagnosticsInput {
  now: Date;
  version: string;
  inShell: boolean;
  ua: string;
  platform: string;
  timezone: string | null;
  theme: string;
  density: string;
  engine: { status_running: boolean; rules_count: number; pipe_connected: boolean; data_source: string; paused: boolean; event_rate: number };
  counts: {
    flows: number;
    live_connections: number;
    live_dns: number;
    detections: number;
    anomalies: number;
    intel_matches: number;
    ioc_feeds: number;
    rules: number;
  };
  read(key: string): string | null;
  consoleErrors: readonly ConsoleError[];
  shell: unknown;
}

export function diagnosticsBundle(i: DiagnosticsInput): Record<string, unknown> {
  const storage: Record<string, string> = {};
  for (const key of DIAGNOSTICS_STORAGE_KEYS) {
    const v = i.read(key);
    if (v !== null) storage[key] = v;
  }
  return {
    ts: i.now.toISOString(),
    app: { name: "Quarnel", version: i.version },
    build: { mode: "release", in_shell: i.inShell },
    ua: i.ua,
    platform: i.platform,
    timezone: i.timezone || "UTC",
    theme: i.theme,
    density: i.density,
    engine: { ...i.engine },
    counts: { ...i.counts },
    storage,
    console_errors: i.consoleErrors.slice(-50).map((e) => ({ ts: e.ts, text: e.text.slice(0, 500) })),
    shell: i.shell ?? null,
  };
}

/** "quarnel-diagnostics-<ISO time, ':' and '.' as '-'>.json". */
export const diagnosticsFileName = (now: Date): string => `quarnel-diagnostics-${now.toISOString().replace(/[:.]/g, "-")}.json`;
