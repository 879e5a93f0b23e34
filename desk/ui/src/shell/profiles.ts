// Applying a profile, the one way for the Profiles screen, the schedule and
// network loops and the command palette. The rules go first (`apply_profile`);
// only when the shell took them is the profile recorded as active (local
// storage, `set_active_profile_id`, the page signal), so a failed apply
// leaves the previous active profile in place.

import { errorText } from "../lib/errors";
import { ACTIVE_KEY, readActiveProfileId, SIGNALS, type Profile } from "../lib/profiles";
import { writeText } from "../lib/prefs";
import { log } from "../lib/log";
import { useUiStore, type RuleRow } from "../store/uiStore";
import { broadcast, inShell } from "./bridge";
import { call } from "./commands";

export type Applied = { ok: true; loaded: number; browser: boolean } | { ok: false; error: string };

/** Records the active profile here and in the shell; answers the shell's error, if any. */
export async function setActiveProfile(id: string): Promise<string | null> {
  writeText(ACTIVE_KEY, id);
  broadcast(SIGNALS.active, id);
  if (!inShell()) return null;
  try {
    await call("set_active_profile_id", { id });
    return null;
  } catch (err) {
    return errorText(err) || "set_active_profile_id failed";
  }
}

export async function applyProfile(p: Profile): Promise<Applied> {
  if (p.builtin && p.rules.length === 0) {
    await setActiveProfile(p.id);
    return { ok: true, loaded: 0, browser: !inShell() };
  }
  let loaded = p.rules.length;
  if (inShell()) {
    try {
      const reply = await call("apply_profile", { id: p.id, rules: p.rules });
      if (typeof reply === "number") loaded = reply;
    } catch (err) {
      return { ok: false, error: errorText(err) || "apply_profile failed" };
    }
  } else {
    useUiStore.getState().setRules(p.rules as unknown as RuleRow[]);
  }
  const err = await setActiveProfile(p.id);
  if (err) log.warn("profiles", `the shell did not record the active profile: ${err}`);
  return { ok: true, loaded, browser: !inShell() };
}

/** The success toast's words for an applied profile (the Profiles screen and the command palette). */
export const appliedText = (name: string, r: { loaded: number; browser: boolean }) => ({
  title: `Applied “${name}”`,
  description: `${r.loaded} rule(s) loaded${r.browser ? " (browser demo)" : ""}`,
});

/** At the Profiles screen's mount: the shell takes the stored active profile when it holds another. */
export async function syncActiveProfile(): Promise<string | null> {
  if (!inShell()) return null;
  try {
    const stored = readActiveProfileId();
    const shell = await call("get_active_profile_id");
    if (shell === stored) return null;
    await call("set_active_profile_id", { id: stored });
    return null;
  } catch (err) {
    return errorText(err) || "active-profile sync failed";
  }
}
