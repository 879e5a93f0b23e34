// The page's screens: identifiers, labels, sidebar groups and the order that
// Ctrl+1 … Ctrl+0 follow. Everything that names a screen reads it from here.

export const PANEL_IDS = [
  "dashboard", "connections", "events", "dns",
  "inspector", "forensics", "analytics", "geomap", "workspace", "network",
  "threats", "anomalies", "intel", "rules",
  "forwarding", "webhooks", "profiles", "notifications",
  "settings", "help", "about",
] as const;

export type PanelId = (typeof PANEL_IDS)[number];

export const PANEL_LABELS: Record<PanelId, string> = {
  dashboard: "Dashboard",
  connections: "Connections",
  events: "Events",
  dns: "DNS",
  inspector: "Inspector",
  forensics: "Forensics",
  analytics: "Analytics",
  geomap: "Geo Map",
  workspace: "Workspace",
  network: "Network",
  threats: "Threats",
  anomalies: "Anomalies",
  intel: "Intel",
  rules: "Rules",
  forwarding: "Forwarding",
  webhooks: "Webhooks",
  profiles: "Profiles",
  notifications: "Notifications",
  settings: "Settings",
  help: "Help",
  about: "About",
};

export interface PanelGroup {
  id: string;
  label: string;
  panels: readonly PanelId[];
}

export const SIDEBAR_GROUPS: readonly PanelGroup[] = [
  { id: "live", label: "Live", panels: ["dashboard", "connections", "events", "dns"] },
  { id: "investigate", label: "Investigate", panels: ["inspector", "forensics", "analytics", "geomap", "workspace", "network"] },
  { id: "defend", label: "Defend", panels: ["threats", "anomalies", "intel", "rules"] },
  { id: "admin", label: "Admin", panels: ["forwarding", "webhooks", "profiles", "notifications"] },
];

/** Shown after the separator, below the groups. */
export const SIDEBAR_FOOT: readonly PanelId[] = ["settings", "help", "about"];

/** Ctrl+1 … Ctrl+9 open the first nine, Ctrl+0 the tenth. */
export const HOTKEY_PANELS: readonly PanelId[] = [
  "dashboard", "connections", "events", "dns", "inspector", "rules", "threats", "anomalies", "intel", "geomap",
];

export function isPanelId(value: unknown): value is PanelId {
  return typeof value === "string" && (PANEL_IDS as readonly string[]).includes(value);
}

/** The sidebar's entries, with the Intel entry only while the ioc flag is on. */
export function visibleGroups(iocEnabled: boolean): PanelGroup[] {
  return SIDEBAR_GROUPS.map((g) => ({
    ...g,
    panels: g.panels.filter((p) => p !== "intel" || iocEnabled),
  }));
}

/**
 * The sidebar search: case-insensitive substring of the label; matches from the
 * groups first, then settings, help and about.
 */
export function searchPanels(query: string, iocEnabled: boolean): PanelId[] {
  const q = query.trim().toLowerCase();
  const ordered: PanelId[] = [...visibleGroups(iocEnabled).flatMap((g) => g.panels), ...SIDEBAR_FOOT];
  return ordered.filter((p) => PANEL_LABELS[p].toLowerCase().includes(q));
}
