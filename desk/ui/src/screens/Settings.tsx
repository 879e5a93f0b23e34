import * as Tabs from "@radix-ui/react-tabs";
import { useEffect } from "react";
import { PromptModeCard } from "../layout/PromptMode";
import { ScreenFrame } from "../layout/ScreenFrame";
import { settingsTabs, SETTINGS_TAB_SIGNAL, type SettingsTab } from "../lib/settingsTabs";
import { onSignal } from "../shell/bridge";
import { NotificationCentreContent } from "../layout/NotificationCentre";
import "./admin.css";
import { AboutTab, DebugTab } from "./settings/AboutDebug";
import { DisplayTab, ThemesTab } from "./settings/Appearance";
import { CoexistenceCard } from "./settings/Coexistence";
import { EngineActions, EngineControlsBottom, EngineControlsTop, ReverseDnsCard } from "./settings/EngineControls";
import { EngineStatusCards } from "./settings/EngineStatus";
import { ExplainKeyCard } from "./settings/ExplainKey";
import { LoggingTab, StorageTab } from "./settings/LoggingTab";
import { PreferencesTab } from "./settings/Preferences";
import "./settings/settings.css";
import { chooseTab, openTab, useSettingsScreen } from "./settings/state";
import { TrustedNetworksCard } from "./settings/TrustedNetworks";

/** The Engine tab, top to bottom, around the interactive-firewall card. */
function EngineTab() {
  return (
    <div className="admin-cards settings-engine">
      <EngineStatusCards />
      <EngineControlsTop />
      <TrustedNetworksCard />
      <CoexistenceCard />
      <EngineActions />
      <PromptModeCard />
      <EngineControlsBottom />
      <ExplainKeyCard />
      <ReverseDnsCard />
    </div>
  );
}

const BODIES: Record<SettingsTab, () => React.ReactNode> = {
  themes: ThemesTab,
  display: DisplayTab,
  preferences: PreferencesTab,
  notifications: NotificationCentreContent,
  logging: LoggingTab,
  storage: StorageTab,
  engine: EngineTab,
  about: AboutTab,
  debug: DebugTab,
};

/** The Settings screen: its header and the tabs (the one that opens, the choice kept). */
export default function SettingsScreen() {
  const search = window.location.search;
  const tab = useSettingsScreen((s) => s.tab);
  useEffect(() => openTab(search), [search]);
  // The data-source chip (and anything else) can ask an open Settings for a tab.
  useEffect(() => onSignal<unknown>(SETTINGS_TAB_SIGNAL, (t) => chooseTab(t, search)), [search]);
  const tabs = settingsTabs(search);
  const Body = BODIES[tab];
  return (
    <ScreenFrame panel="settings">
      <p className="muted">Configure theme, density, notifications, logging, and engine actions.</p>
      <Tabs.Root value={tab} onValueChange={(v) => chooseTab(v, search)}>
        <Tabs.List className="tabs" aria-label="Settings" data-tour="settings-tabs">
          {tabs.map(([id, label]) => (
            <Tabs.Trigger key={id} value={id} className="chip">
              {label}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        {tabs.map(([id]) => (
          <Tabs.Content key={id} value={id} data-testid={`settings-${id}`}>
            {id === tab && <Body />}
          </Tabs.Content>
        ))}
      </Tabs.Root>
    </ScreenFrame>
  );
}
