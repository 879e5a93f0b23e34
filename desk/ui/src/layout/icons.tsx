import {
  Activity, BarChart3, Bell, BookOpen, Cable, Crosshair, FileSearch, Globe2, HelpCircle, Info, LayoutDashboard,
  ListTree, Network, Radar, Search, Send, Settings, Shield, ShieldAlert, Skull, SlidersHorizontal, Webhook,
  type LucideIcon,
} from "lucide-react";
import type { PanelId } from "../lib/panels";

export const PANEL_ICONS: Record<PanelId, LucideIcon> = {
  dashboard: LayoutDashboard,
  connections: Cable,
  events: Activity,
  dns: ListTree,
  inspector: Search,
  forensics: FileSearch,
  analytics: BarChart3,
  geomap: Globe2,
  workspace: BookOpen,
  network: Network,
  threats: ShieldAlert,
  anomalies: Radar,
  intel: Skull,
  rules: Shield,
  forwarding: Send,
  webhooks: Webhook,
  profiles: SlidersHorizontal,
  notifications: Bell,
  settings: Settings,
  help: HelpCircle,
  about: Info,
};

export { Crosshair };
