import * as Tabs from "@radix-ui/react-tabs";
import { useCallback, useEffect, useState } from "react";
import { PromptModeCard } from "../layout/PromptMode";
import { ScreenFrame } from "../layout/ScreenFrame";
import { readText, writeText } from "../lib/prefs";
import { offeredTab, openingTab, settingsTabs, SETTINGS_TAB_KEY, SETTINGS_TAB_SIGNAL, type SettingsTab } from "../lib/settingsTabs";
import { onSignal } from "../shell/bridge";

/**
 * The Settings screen's frame: its header, the tabs (the one that opens, the choice kept) and, on the
 * Engine tab, the interactive-firewall card. The other cards of each tab are not built yet and say so.
 */
export default function SettingsScreen() {
  const search = window.location.search;
  const [tab, setTab] = useState<SettingsTab>(() => openingTab(search, readText(SETTINGS_TAB_KEY)));
  const choose = useCallback(
    (v: unknown) => {
      const t = offeredTab(v, search);
      if (!t) return;
      setTab(t);
      writeText(SETTINGS_TAB_KEY, t);
    },
    [search],
  );
  // The data-source chip (and anything else) can ask an open Settings for a tab.
  useEffect(() => onSignal<unknown>(SETTINGS_TAB_SIGNAL, choose), [choose]);
  return (
    <ScreenFrame panel="settings">
      <p className="muted">Configure theme, density, notifications, logging, and engine actions.</p>
      <Tabs.Root value={tab} onValueChange={choose}>
        <Tabs.List className="tabs" aria-label="Settings">
          {settingsTabs(search).map(([id, label]) => (
            <Tabs.Trigger key={id} value={id} className="chip">
              {label}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        {settingsTabs(search).map(([id, label]) => (
          <Tabs.Content key={id} value={id} data-testid={`settings-${id}`}>
            {id === "engine" && <PromptModeCard />}
            <p className="muted" data-testid="tab-not-built">
              {id === "engine" ? "The other Engine cards are not built yet." : `The ${label} settings are not built yet.`}
            </p>
          </Tabs.Content>
        ))}
      </Tabs.Root>
    </ScreenFrame>
  );
}
