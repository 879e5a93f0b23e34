// Preferences in the web view's local storage. Every read tolerates a missing,
// blocked or malformed value and falls back to its default; a blocked or full
// storage is ignored on write. Writers announce each change to the page, and
// readers also hear the browser's storage event from other windows.

import { PAGE_SIGNALS } from "../shell/events";
import { isPlainObject } from "./guards";
import { isThemeId, type ThemeId } from "./themeIds";

export { DENSITIES, THEME_IDS, type DensityId as Density } from "./themeIds";

type Area = "localStorage" | "sessionStorage";

function area(name: Area): Storage | null {
  try {
    return typeof window !== "undefined" ? window[name] : null;
  } catch {
    return null;
  }
}

function getItem(name: Area, key: string): string | null {
  try {
    return area(name)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes or (with null) removes; a blocked or full storage is ignored. */
function setItem(name: Area, key: string, value: string | null): void {
  try {
    const s = area(name);
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    /* the value lives for this page only */
  }
}

export const readText = (key: string): string | null => getItem("localStorage", key);

export function writeText(key: string, value: string | null): void {
  setItem("localStorage", key, value);
  if (typeof window !== "undefined") {
    window.dispatchEvent(new CustomEvent(PAGE_SIGNALS.prefChanged, { detail: { key, value } }));
  }
}

/** Session storage: per-screen filters and scroll positions, cleared with the window. */
export const readSession = (key: string): string | null => getItem("sessionStorage", key);
export const writeSession = (key: string, value: string | null): void => setItem("sessionStorage", key, value);

export function readChoice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const v = readText(key);
  return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

export function readFlag(key: string, fallback: boolean): boolean {
  const v = readText(key);
  if (v === "1" || v === "true") return true;
  if (v === "0" || v === "false") return false;
  return fallback;
}

export function readInt(key: string, min: number, max: number, fallback: number): number {
  const v = readText(key);
  if (v === null || !/^-?[0-9]+$/.test(v.trim())) return fallback;
  const n = Number(v);
  return n >= min && n <= max ? n : fallback;
}

export function readJson<T>(key: string, fallback: T, check: (v: unknown) => v is T): T {
  const v = readText(key);
  if (v === null) return fallback;
  try {
    const parsed: unknown = JSON.parse(v);
    return check(parsed) ? parsed : fallback;
  } catch {
    return fallback;
  }
}

/** Calls `fn` with the key of each preference change, from this page or another window. */
export function onPrefChange(fn: (key: string | null) => void): () => void {
  if (typeof window === "undefined") return () => {};
  const local = (e: Event) => fn((e as CustomEvent<{ key: string }>).detail?.key ?? null);
  const other = (e: StorageEvent) => fn(e.key);
  window.addEventListener(PAGE_SIGNALS.prefChanged, local);
  window.addEventListener("storage", other);
  return () => {
    window.removeEventListener(PAGE_SIGNALS.prefChanged, local);
    window.removeEventListener("storage", other);
  };
}

// Keys and bounds of the frame's own preferences.
export const PREF = {
  theme: "quarnel-theme",
  density: "quarnel-density",
  glow: "quarnel-glow",
  zoom: "quarnel-app-zoom-v3",
  sidebarPinned: "quarnel-sidebar-pinned",
  sidebarWidth: "quarnel-sidebar-width",
  rightRailOpen: "quarnel-right-rail-open",
  rightRailWidth: "quarnel-right-rail-width",
  bottomRailCollapsed: "quarnel-bottom-rail-collapsed",
  collapsedGroups: "quarnel-sidebar-collapsed-groups",
  timeWindow: "quarnel-time-window",
  split: "quarnel-split",
  devhud: "quarnel-devhud",
  devhudInspect: "quarnel-devhud-inspect",
  forensicsBookmarks: "quarnel-forensics-bookmarks",
  forensicsAnnotations: "quarnel-forensics-annotations",
  detectionOverrides: "quarnel-detection-overrides",
  iocCustomFeeds: "quarnel-ioc-custom-feeds",
} as const;

export const GLOW_ZONES = ["sidebar", "dashboard", "panels", "top-rail", "status-bar", "alerts", "bottom-rail"] as const;
export const TIME_WINDOWS = ["5m", "15m", "1h", "24h", "all"] as const;
/** Where the Dashboard's time window is stored; the canvas widgets read it too. */
export const TIME_WINDOW_KEY = "quarnel-dashboard-time-window";
export type TimeWindow = (typeof TIME_WINDOWS)[number];

export interface SplitPrefs {
  enabled: boolean;
  left: string;
  right: string;
  ratio: number;
}

export const SPLIT_DEFAULT: SplitPrefs = { enabled: false, left: "connections", right: "dns", ratio: 0.5 };

export const clampRatio = (r: number): number => Math.min(0.8, Math.max(0.2, r));

export function readSplit(): SplitPrefs {
  const raw = readJson(PREF.split, {}, isPlainObject);
  return {
    enabled: typeof raw.enabled === "boolean" ? raw.enabled : SPLIT_DEFAULT.enabled,
    left: typeof raw.left === "string" ? raw.left : SPLIT_DEFAULT.left,
    right: typeof raw.right === "string" ? raw.right : SPLIT_DEFAULT.right,
    ratio: typeof raw.ratio === "number" && Number.isFinite(raw.ratio) ? clampRatio(raw.ratio) : SPLIT_DEFAULT.ratio,
  };
}

export function mediaMatches(query: string): boolean {
  try {
    return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(query).matches;
  } catch {
    return false;
  }
}

export function defaultTheme(): ThemeId {
  const stored = readText(PREF.theme);
  if (isThemeId(stored)) return stored;
  return mediaMatches("(prefers-contrast: more)") ? "high-contrast" : "quarnel-dark";
}

export function glowDefault(): boolean {
  return !mediaMatches("(prefers-reduced-motion: reduce)");
}
