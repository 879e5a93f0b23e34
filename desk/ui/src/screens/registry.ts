// One lazily loaded chunk per screen: a screen's code (and the packages it
// draws with) is fetched the first time the screen is opened.

import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { PanelId } from "../lib/panels";

type Screen = LazyExoticComponent<ComponentType>;

export const SCREENS: Record<PanelId, Screen> = {
  dashboard: lazy(() => import("./Dashboard")),
  connections: lazy(() => import("./Connections")),
  events: lazy(() => import("./Events")),
  dns: lazy(() => import("./Dns")),
  inspector: lazy(() => import("./Inspector")),
  forensics: lazy(() => import("./Forensics")),
  analytics: lazy(() => import("./Analytics")),
  geomap: lazy(() => import("./GeoMap")),
  workspace: lazy(() => import("./Workspace")),
  network: lazy(() => import("./Network")),
  threats: lazy(() => import("./Threats")),
  anomalies: lazy(() => import("./Anomalies")),
  intel: lazy(() => import("./Intel")),
  rules: lazy(() => import("./Rules")),
  forwarding: lazy(() => import("./Forwarding")),
  webhooks: lazy(() => import("./Webhooks")),
  profiles: lazy(() => import("./Profiles")),
  notifications: lazy(() => import("./Notifications")),
  settings: lazy(() => import("./Settings")),
  help: lazy(() => import("./Help")),
  about: lazy(() => import("./About")),
};
