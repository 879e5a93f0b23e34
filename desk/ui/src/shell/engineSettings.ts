// The engine-settings helper: the page's one copy of the engine settings
// record. A write updates the copy first (the card shows the choice at once)
// and then sends; a refused write shows "<what> could not be set" and reads
// the shell's record again, so the copy never keeps a value the engine
// refused. Every "settings-changed" event replaces the copy with the shell's.
// Outside the shell the copy is the only state.

import { create } from "zustand";
import { errorText } from "../lib/errors";
import { log } from "../lib/log";
import { errorToast } from "../store/toasts";
import { inShell, subscribe } from "./bridge";
import { call, checkReply } from "./commands";

export interface EngineSettings {
  dns_provider: string;
  dns_profile_id: string;
  dns_dot_servers: string[];
  dns_doq_servers: string[];
  dns_doh_servers: string[];
  log_level: string;
  conflict_policy: string;
  persistent_blocks_enabled: boolean;
  deep_inspection_enabled: boolean;
  terminate_on_block_enabled: boolean;
  capture_all_ip_enabled: boolean;
  capture_loopback_enabled: boolean;
}

export const BROWSER_SETTINGS: EngineSettings = {
  dns_provider: "system",
  dns_profile_id: "system",
  dns_dot_servers: [],
  dns_doq_servers: [],
  dns_doh_servers: [],
  log_level: "info",
  conflict_policy: "first-match",
  persistent_blocks_enabled: true,
  deep_inspection_enabled: true,
  terminate_on_block_enabled: false,
  capture_all_ip_enabled: false,
  capture_loopback_enabled: false,
};

/** The shell's record over the defaults: a field it does not send keeps the default. */
export function readSettings(v: unknown): EngineSettings {
  const r = checkReply("get_engine_settings", v) as Record<string, unknown>;
  const out = { ...BROWSER_SETTINGS } as Record<string, unknown>;
  for (const [k, d] of Object.entries(BROWSER_SETTINGS)) {
    const x = r[k];
    if (Array.isArray(d) ? Array.isArray(x) && x.every((s) => typeof s === "string") : typeof x === typeof d) out[k] = x;
  }
  return out as unknown as EngineSettings;
}

interface SettingsState {
  /** null until the shell answered (in the shell); the browser copy outside it. */
  settings: EngineSettings | null;
  error: string | null;
}

export const useEngineSettingsStore = create<SettingsState>()(() => ({
  settings: inShell() ? null : { ...BROWSER_SETTINGS },
  error: null,
}));

const set = (p: Partial<SettingsState>) => useEngineSettingsStore.setState(p);

export async function reloadEngineSettings(): Promise<void> {
  if (!inShell()) return;
  try {
    set({ settings: readSettings(await call("get_engine_settings")), error: null });
  } catch (err) {
    set({ error: errorText(err) || "engine settings unavailable" });
  }
}

let users = 0;
let release: (() => void) | null = null;

/** Keeps the copy current while at least one card uses it; returns the release. */
export function retainEngineSettings(): () => void {
  users++;
  if (users === 1 && inShell()) {
    void reloadEngineSettings();
    release = subscribe<unknown>("settings-changed", (payload) => {
      const rec = payload !== null && typeof payload === "object" ? (payload as { settings?: unknown }).settings : undefined;
      try {
        set({ settings: readSettings(rec), error: null });
      } catch (err) {
        log.warn("settings", `"settings-changed" ignored: ${errorText(err)}`);
        void reloadEngineSettings();
      }
    });
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    users--;
    if (users === 0) {
      release?.();
      release = null;
    }
  };
}

/**
 * Changes the copy, then sends. `what` names the setting in the failure toast.
 * Answers whether the shell took it (always true outside the shell).
 */
export async function writeEngineSettings(what: string, patch: Partial<EngineSettings>, send: () => Promise<unknown>): Promise<boolean> {
  const before = useEngineSettingsStore.getState().settings;
  set({ settings: { ...(before ?? BROWSER_SETTINGS), ...patch } });
  if (!inShell()) return true;
  try {
    await send();
    return true;
  } catch (err) {
    errorToast(`${what} could not be set`, err);
    await reloadEngineSettings();
    // When the shell cannot be read either, the copy goes back to what it held before the click.
    if (useEngineSettingsStore.getState().error !== null) set({ settings: before });
    return false;
  }
}
