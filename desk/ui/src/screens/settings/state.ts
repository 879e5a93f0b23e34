// The Settings screen's one state holder: the open tab and the last result
// of each engine action. Cards read slices of it; the writers live here so a
// card never keeps its own copy of what another card shows. (The coexistence
// status, which the Dashboard and Connections strip shows too, has its own
// small hooks in ./coexistence.)

import { create } from "zustand";
import { readText, writeText } from "../../lib/prefs";
import { offeredTab, openingTab, SETTINGS_TAB_KEY, type SettingsTab } from "../../lib/settingsTabs";

export type ActionId = "restart" | "reload" | "clear";

interface SettingsScreenState {
  tab: SettingsTab;
  actions: Partial<Record<ActionId, { ok: boolean; text: string }>>;
}

export const useSettingsScreen = create<SettingsScreenState>()(() => ({
  tab: openingTab(typeof window === "undefined" ? "" : window.location.search, readText(SETTINGS_TAB_KEY)),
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

export function setActionResult(id: ActionId, r: { ok: boolean; text: string }): void {
  set({ actions: { ...useSettingsScreen.getState().actions, [id]: r } });
}
