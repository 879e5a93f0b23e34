// The Settings screen's tabs and which one opens: the address query
// "settings=<tab>", else the stored last tab, else Themes. Debug exists only
// with the address query "debug=1". Pure.

export const SETTINGS_TABS = [
  ["themes", "Themes"],
  ["display", "Display"],
  ["preferences", "Preferences"],
  ["notifications", "Notifications"],
  ["logging", "Logging"],
  ["storage", "Storage"],
  ["engine", "Engine"],
  ["about", "About"],
  ["debug", "Debug"],
] as const;

export type SettingsTab = (typeof SETTINGS_TABS)[number][0];

export const SETTINGS_TAB_KEY = "quarnel-settings-tab";
/** Page signal that switches an open Settings screen to a tab (its detail: the tab id). */
export const SETTINGS_TAB_SIGNAL = "quarnel:settings-tab";

/** The tabs offered for an address query. */
export function settingsTabs(search: string): Array<readonly [SettingsTab, string]> {
  const debug = new URLSearchParams(search).get("debug") === "1";
  return SETTINGS_TABS.filter(([id]) => id !== "debug" || debug);
}

/** A tab id offered for this address query, or null. */
export function offeredTab(value: unknown, search: string): SettingsTab | null {
  return settingsTabs(search).find(([id]) => id === value)?.[0] ?? null;
}

/** The tab that opens: the query's, else the stored one, else Themes (each only when offered). */
export function openingTab(search: string, stored: string | null): SettingsTab {
  return offeredTab(new URLSearchParams(search).get("settings"), search) ?? offeredTab(stored, search) ?? "themes";
}
