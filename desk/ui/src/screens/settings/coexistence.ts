// The coexistence status shared by the Engine tab's card and the one-line
// strip under the Dashboard and Connections headers: read at mount, every
// 60 s and on each "coexistence-changed" event (whose payload replaces it).
// Outside the shell, or when the read fails, it is standalone with nothing
// detected, and the advice says why.

import { useEffect } from "react";
import { COEX_OVERRIDE_KEY, COEX_OVERRIDE_SIGNAL } from "../../lib/settingsModel";
import { onPrefChange } from "../../lib/prefs";
import { inShell, onSignal, subscribe } from "../../shell/bridge";
import { useCommand } from "../../shell/query";
import { browserCoex, rereadCoexOverride, takeCoex } from "./state";

export const COEX_POLL_MS = 60_000;

export function useCoexistence(): void {
  const shell = inShell();
  const q = useCommand("get_coexistence_status", undefined, { enabled: shell, every: COEX_POLL_MS });
  useEffect(() => {
    if (!shell) browserCoex();
  }, [shell]);
  useEffect(() => {
    if (q.data !== undefined && !takeCoex(q.data)) browserCoex();
  }, [q.data]);
  useEffect(() => {
    if (q.error) browserCoex();
  }, [q.error]);
  useEffect(() => subscribe<unknown>("coexistence-changed", (p) => void takeCoex(p)), []);
  useEffect(() => {
    const a = onSignal(COEX_OVERRIDE_SIGNAL, rereadCoexOverride);
    const b = onPrefChange((k) => {
      if (k === COEX_OVERRIDE_KEY || k === null) rereadCoexOverride();
    });
    return () => {
      a();
      b();
    };
  }, []);
}
