// The Settings screen's one state holder: the open tab, the coexistence
// status with the page's display override (shared by the Engine tab's card
// and the strip under the Dashboard and Connections headers), and the last
// result of each engine action. Cards read slices of it; the writers live
// here so a card never keeps its own copy of what another card shows.

import { create } from "zustand";
import { readText, writeText } from "../../lib/prefs";
import {
  BROWSER_COEX,
  COEX_OVERRIDE_KEY,
  COEX_OVERRIDE_SIGNAL,
  readCoexOverride,
  readCoexStatus,
  type CoexMode,
  type CoexStatus,
} from "../../lib/settingsModel";
import { offeredTab, openingTab, SETTINGS_TAB_KEY, type SettingsTab } from "../../lib/settingsTabs";
import { broadcast } from "../../shell/bridge";

export type ActionId = "restart" | "reload" | "clear";

interface SettingsScreenState {
  tab: SettingsTab;
  coex: CoexStatus;
  /** True once the shell answered (or, outside it, at once). */
  coexRead: boolean;
  coexOverride: CoexMode | null;
  actions: Partial<Record<ActionId, { ok: boolean; text: string }>>;
}

export const useSettingsScreen = create<SettingsScreenState>()(() => ({
  tab: openingTab(typeof window === "undefined" ? "" : window.location.search, readText(SETTINGS_TAB_KEY)),
  coex: BROWSER_COEX,
  coexRead: false,
  coexOverride: readCoexOverride(readText(COEX_OVERRIDE_KEY)),
  actions: {},
}));

const set = (p: Partial<SettingsScreenState>) => useSettingsScreen.setState(p);

/** Re-reads the opening tab for the current address (the screen mounts again after navigation). */
export function openTab(search: string): void {
  set({ tab: openingTab(search, readText(SETTINGS_TAB_KEY)) });
}

/** Chooses a tab when it is offered for this address; the choice is kept. */
export function chooseTab(v: unknown, search: string): void {
  const t = offeredTab(v, search);
  if (!t) return;
  set({ tab: t });
  writeText(SETTINGS_TAB_KEY, t);
}

/** A reply or event payload of the coexistence status; a malformed one leaves the shown status in place. */
export function takeCoex(v: unknown): boolean {
  const s = readCoexStatus(v);
  if (!s) return false;
  set({ coex: s, coexRead: true });
  return true;
}

/** Outside the shell, or when the read failed: standalone, nothing detected, and the advice says why. */
export function browserCoex(): void {
  set({ coex: BROWSER_COEX, coexRead: true });
}

/** The display override: stored (auto removes it) and broadcast; nothing goes to the shell. */
export function setCoexOverride(mode: CoexMode | null): void {
  writeText(COEX_OVERRIDE_KEY, mode);
  set({ coexOverride: mode });
  broadcast(COEX_OVERRIDE_SIGNAL, mode ?? "auto");
}

/** The stored override again (another window or screen changed it). */
export function rereadCoexOverride(): void {
  set({ coexOverride: readCoexOverride(readText(COEX_OVERRIDE_KEY)) });
}

export function setActionResult(id: ActionId, r: { ok: boolean; text: string }): void {
  set({ actions: { ...useSettingsScreen.getState().actions, [id]: r } });
}
