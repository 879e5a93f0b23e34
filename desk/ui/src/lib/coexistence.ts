// The coexistence status as the page shows it: the shell's record read
// defensively, the operator's display override, and the one-line strip's
// text. Kept apart from the Settings screen's other rules so the strip under
// the Dashboard and Connections headers stays a small chunk. Pure.

import { isPlainObject } from "./guards";

export const COEX_MODES = ["standalone", "observe-alongside", "cooperative"] as const;
export type CoexMode = (typeof COEX_MODES)[number];
export const COEX_LABELS: Record<CoexMode, string> = {
  standalone: "Standalone",
  "observe-alongside": "Observing alongside",
  cooperative: "Cooperative",
};
export const COEX_OVERRIDE_KEY = "quarnel-coexistence-override";
export const COEX_OVERRIDE_SIGNAL = "quarnel-coexistence-override-changed";

export interface CoexStatus {
  mode: CoexMode;
  detected: Array<{ name: string; process_hint: string; api_endpoint: string | null }>;
  last_checked_ms: number;
  advised_action: string;
  windows_firewall: { any_enabled: boolean; enabled_profiles: string[]; arbitration: string } | null;
}

export const BROWSER_COEX: CoexStatus = {
  mode: "standalone",
  detected: [],
  last_checked_ms: 0,
  advised_action:
    "Browser mode — no host process scan ran here. Real coexistence detection runs only in the desktop shell.",
  windows_firewall: null,
};

/** The stored override; an unknown value reads as none (auto). */
export function readCoexOverride(raw: string | null): CoexMode | null {
  return raw !== null && (COEX_MODES as readonly string[]).includes(raw) ? (raw as CoexMode) : null;
}

/** The status as shown: an override different from the detected mode replaces the mode and the advice. */
export function shownCoex(s: CoexStatus, override: CoexMode | null): { mode: CoexMode; advice: string; overridden: boolean } {
  if (override === null) return { mode: s.mode, advice: s.advised_action, overridden: false };
  if (override === s.mode) return { mode: s.mode, advice: s.advised_action, overridden: true };
  return { mode: override, advice: `Manual override — Quarnel is forced to ${override} mode regardless of detection.`, overridden: true };
}

/** The one-line strip's text, or null while it is hidden (standalone, nothing detected, no override). */
export function coexStripText(s: CoexStatus, override: CoexMode | null): string | null {
  const shown = shownCoex(s, override);
  if (shown.mode === "standalone" && s.detected.length === 0 && !shown.overridden) return null;
  const name = s.detected[0]?.name ?? "another firewall";
  switch (shown.mode) {
    case "standalone":
      return "No competing firewall detected.";
    case "observe-alongside":
      return `Observing alongside ${name} — enforcement handled by ${name}.`;
    case "cooperative":
      return `Cooperative with ${name} — surfacing decisions in Connections.`;
  }
}

/** The shell's coexistence record read defensively; null when it is not one. */
export function readCoexStatus(v: unknown): CoexStatus | null {
  if (!isPlainObject(v) || typeof v.mode !== "string" || !(COEX_MODES as readonly string[]).includes(v.mode)) return null;
  const detected = Array.isArray(v.detected)
    ? v.detected.slice(0, 64).flatMap((d) =>
      isPlainObject(d) && typeof d.name === "string"
        ? [{ name: d.name, process_hint: typeof d.process_hint === "string" ? d.process_hint : "", api_endpoint: typeof d.api_endpoint === "string" ? d.api_endpoint : null }]
        : [],
    )
    : [];
  const wf = isPlainObject(v.windows_firewall) ? v.windows_firewall : null;
  return {
    mode: v.mode as CoexMode,
    detected,
    last_checked_ms: typeof v.last_checked_ms === "number" ? v.last_checked_ms : 0,
    advised_action: typeof v.advised_action === "string" ? v.advised_action : "",
    windows_firewall: wf
      ? {
        any_enabled: wf.any_enabled === true,
        enabled_profiles: Array.isArray(wf.enabled_profiles) ? wf.enabled_profiles.filter((p): p is string => typeof p === "string").slice(0, 8) : [],
        arbitration: typeof wf.arbitration === "string" ? wf.arbitration : "",
      }
      : null,
  };
}

