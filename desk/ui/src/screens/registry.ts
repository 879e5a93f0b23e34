// One lazily loaded chunk per screen: a screen's code (and the packages it
// draws with) is fetched the first time the screen is opened.

import type { ComponentType } from "react";
import type { PanelId } from "../lib/panels";

type Loader = () => Promise<{ default: ComponentType }>;

export const SCREEN_LOADERS: Record<PanelId, Loader> = {
  dashboard: () => import("./Dashboard"),
  connections: () => import("./Connections"),
  events: () => import("./Events"),
  dns: () => import("./Dns"),
  inspector: () => import("./Inspector"),
  forensics: () => import("./Forensics"),
  analytics: () => import("./Analytics"),
  geomap: () => import("./GeoMap"),
  workspace: () => import("./Workspace"),
  network: () => import("./Network"),
  threats: () => import("./Threats"),
  anomalies: () => import("./Anomalies"),
  intel: () => import("./Intel"),
  rules: () => import("./Rules"),
  forwarding: () => import("./Forwarding"),
  webhooks: () => import("./Webhooks"),
  profiles: () => import("./Profiles"),
  notifications: () => import("./Notifications"),
  settings: () => import("./Settings"),
  help: () => import("./Help"),
  about: () => import("./About"),
};
