// Feature flags, read once at start: a build-time value when the build sets
// one (VITE_FEATURE_<NAME> = "1"/"0"), else the local-storage override, else
// the default.

import { readFlag } from "./prefs";

export const FEATURE_DEFAULTS = {
  mitre: false,
  ioc: true,
  detectionAlertToasts: false,
  globeArcs: true,
  globeHexbin: true,
  globeHeatmap: true,
  railGlobe: true,
  experimentalUi: false,
} as const;

export type FeatureFlag = keyof typeof FEATURE_DEFAULTS;
export type FeatureFlags = Record<FeatureFlag, boolean>;

/** "detectionAlertToasts" → "detection-alert-toasts". */
export function featureSlug(flag: FeatureFlag): string {
  return flag.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase());
}

export const featureStorageKey = (flag: FeatureFlag): string => `quarnel-feature-${featureSlug(flag)}`;

function buildTimeValue(flag: FeatureFlag): boolean | undefined {
  const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};
  const v = env[`VITE_FEATURE_${featureSlug(flag).replace(/-/g, "_").toUpperCase()}`];
  if (v === "1" || v === "true") return true;
  if (v === "0" || v === "false") return false;
  return undefined;
}

export function readFeatureFlags(): FeatureFlags {
  const out = {} as FeatureFlags;
  for (const flag of Object.keys(FEATURE_DEFAULTS) as FeatureFlag[]) {
    out[flag] = buildTimeValue(flag) ?? readFlag(featureStorageKey(flag), FEATURE_DEFAULTS[flag]);
  }
  return out;
}

let cached: FeatureFlags | null = null;

/** The flags of this page's life, read on first use. */
export function featureFlags(): FeatureFlags {
  cached ??= readFeatureFlags();
  return cached;
}
