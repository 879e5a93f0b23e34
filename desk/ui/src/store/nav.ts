// Navigation and frame state: the active panel with its history, the
// breadcrumb trail, rails, sidebar, overlays, zoom and the rule-editor seed
// that a deep link hands to the Rules screen.

import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { RuleSeed } from "../lib/deepLink";
import {
  currentPanel,
  cutTrail,
  goBack,
  goForward,
  pushPanel,
  startHistory,
  type Crumb,
  type PanelHistory,
} from "../lib/history";
import { isPanelId, PANEL_LABELS, type PanelId } from "../lib/panels";
import { isStringList } from "../lib/guards";
import { PREF, readFlag, readInt, readJson, writeSession, writeText } from "../lib/prefs";

export const ZOOM_MIN = 70;
export const ZOOM_MAX = 130;
export const ZOOM_STEP = 10;
export const ZOOM_DEFAULT = 80;

export type Overlay = "palette" | "shortcuts" | "lockdown" | null;

export interface NavState {
  history: PanelHistory;
  trail: Crumb[];
  rightRailOpen: boolean;
  rightRailWidth: number;
  bottomRailCollapsed: boolean;
  sidebarPinned: boolean;
  sidebarWidth: number;
  collapsedGroups: string[];
  sidebarSearchOpen: boolean;
  overlay: Overlay;
  devhud: boolean;
  devhudInspect: boolean;
  zoom: number;
  ruleSeed: RuleSeed | null;
  /** Bumped on every "open rule editor" so a repeated link re-opens it. */
  ruleSeedSerial: number;

  open(panel: PanelId, opts?: { resetTrail?: boolean }): void;
  back(): void;
  forward(): void;
  drilldown(d: { tab: PanelId; storageKey?: string; filters?: Record<string, unknown>; label: string }): void;
  chooseCrumb(index: number): void;
  toggleRightRail(): void;
  toggleBottomRail(): void;
  setSidebarPinned(pinned: boolean): void;
  toggleGroup(id: string): void;
  setSidebarSearch(open: boolean): void;
  setOverlay(o: Overlay): void;
  toggleDevhud(): void;
  toggleDevhudInspect(): void;
  setZoom(percent: number): void;
  seedRuleEditor(seed: RuleSeed): void;
  clearRuleSeed(): void;
}

export const clampZoom = (z: number): number =>
  Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z / ZOOM_STEP) * ZOOM_STEP));

export const useNav = create<NavState>()((set, get) => ({
  history: startHistory("dashboard"),
  trail: [{ panel: "dashboard", label: PANEL_LABELS.dashboard }],
  rightRailOpen: readFlag(PREF.rightRailOpen, true),
  rightRailWidth: readInt(PREF.rightRailWidth, 160, 480, 240),
  bottomRailCollapsed: readFlag(PREF.bottomRailCollapsed, false),
  sidebarPinned: readFlag(PREF.sidebarPinned, false),
  sidebarWidth: readInt(PREF.sidebarWidth, 160, 400, 224),
  collapsedGroups: readJson(PREF.collapsedGroups, [], isStringList),
  sidebarSearchOpen: false,
  overlay: null,
  devhud: readFlag(PREF.devhud, false),
  devhudInspect: readFlag(PREF.devhudInspect, false),
  zoom: clampZoom(readInt(PREF.zoom, ZOOM_MIN, ZOOM_MAX, ZOOM_DEFAULT)),
  ruleSeed: null,
  ruleSeedSerial: 0,

  open: (panel, opts) =>
    set((s) => ({
      history: pushPanel(s.history, panel),
      trail: opts?.resetTrail === false ? s.trail : [{ panel, label: PANEL_LABELS[panel] }],
    })),
  back: () => set((s) => ({ history: goBack(s.history) })),
  forward: () => set((s) => ({ history: goForward(s.history) })),
  drilldown: ({ tab, storageKey, filters, label }) => {
    if (storageKey && filters) writeSession(storageKey, JSON.stringify(filters));
    set((s) => ({
      history: pushPanel(s.history, tab),
      trail: [...s.trail, { panel: tab, label, filters, storageKey }],
    }));
  },
  chooseCrumb: (index) => {
    const crumb = get().trail[index];
    if (!crumb) return;
    if (crumb.storageKey && crumb.filters) writeSession(crumb.storageKey, JSON.stringify(crumb.filters));
    set((s) => ({
      trail: cutTrail(s.trail, index),
      history: isPanelId(crumb.panel) ? pushPanel(s.history, crumb.panel) : s.history,
    }));
  },
  toggleRightRail: () =>
    set((s) => {
      writeText(PREF.rightRailOpen, s.rightRailOpen ? "0" : "1");
      return { rightRailOpen: !s.rightRailOpen };
    }),
  toggleBottomRail: () =>
    set((s) => {
      writeText(PREF.bottomRailCollapsed, s.bottomRailCollapsed ? "0" : "1");
      return { bottomRailCollapsed: !s.bottomRailCollapsed };
    }),
  setSidebarPinned: (pinned) => {
    writeText(PREF.sidebarPinned, pinned ? "1" : "0");
    set({ sidebarPinned: pinned });
  },
  toggleGroup: (id) =>
    set((s) => {
      const groups = s.collapsedGroups.includes(id) ? s.collapsedGroups.filter((g) => g !== id) : [...s.collapsedGroups, id];
      writeText(PREF.collapsedGroups, JSON.stringify(groups));
      return { collapsedGroups: groups };
    }),
  setSidebarSearch: (open) => set({ sidebarSearchOpen: open }),
  setOverlay: (o) => set({ overlay: o }),
  toggleDevhud: () =>
    set((s) => {
      writeText(PREF.devhud, s.devhud ? "0" : "1");
      return { devhud: !s.devhud };
    }),
  toggleDevhudInspect: () =>
    set((s) => {
      writeText(PREF.devhudInspect, s.devhudInspect ? "0" : "1");
      return { devhudInspect: !s.devhudInspect };
    }),
  setZoom: (percent) => {
    const z = clampZoom(percent);
    writeText(PREF.zoom, String(z));
    set({ zoom: z });
  },
  seedRuleEditor: (seed) => set((s) => ({ ruleSeed: seed, ruleSeedSerial: s.ruleSeedSerial + 1 })),
  clearRuleSeed: () => set({ ruleSeed: null }),
}));

export const activePanel = (s: NavState): PanelId => currentPanel(s.history) as PanelId;

/** Components read navigation state through a selector (see `useUi`). */
export function useNavState<T>(selector: (s: NavState) => T): T {
  return useNav(selector);
}

export function useNavPick<T extends object>(selector: (s: NavState) => T): T {
  return useNav(useShallow(selector));
}

/** The active panel, for components. */
export const useActivePanel = (): PanelId => useNav(activePanel);

/** Navigation actions for event handlers: no subscription. */
export const navActions = (): NavState => useNav.getState();
