// The coexistence status shared by the Engine tab's card and the one-line
// strip under the Dashboard and Connections headers: read at mount, every
// 60 s and on each "coexistence-changed" event (whose payload replaces it).
// Outside the shell, or when a read fails, it is standalone with nothing
// detected, and the advice says why. Written with React alone (no query
// cache, no store) because the strip loads with the Dashboard.

import { useEffect, useState } from "react";
import { BROWSER_COEX, COEX_OVERRIDE_KEY, COEX_OVERRIDE_SIGNAL, readCoexOverride, readCoexStatus, type CoexMode, type CoexStatus } from "../../lib/coexistence";
import { onPrefChange, readText, writeText } from "../../lib/prefs";
import { broadcast, inShell, onSignal, subscribe } from "../../shell/bridge";
import { call } from "../../shell/commands";

export const COEX_POLL_MS = 60_000;

export function useCoexStatus(): CoexStatus {
  const [status, setStatus] = useState<CoexStatus>(BROWSER_COEX);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    let inFlight = false;
    const read = () => {
      if (inFlight) return;
      inFlight = true;
      call("get_coexistence_status").then(
        (v) => live && setStatus(readCoexStatus(v) ?? BROWSER_COEX),
        () => live && setStatus(BROWSER_COEX),
      ).finally(() => (inFlight = false));
    };
    read();
    const timer = setInterval(read, COEX_POLL_MS);
    const release = subscribe<unknown>("coexistence-changed", (p) => {
      const s = readCoexStatus(p);
      if (s) setStatus(s);
    });
    return () => {
      live = false;
      clearInterval(timer);
      release();
    };
  }, []);
  return status;
}

/** The page's display override (stored, broadcast; never sent to the shell), followed across screens and windows. */
export function useCoexOverride(): CoexMode | null {
  const [mode, setMode] = useState(() => readCoexOverride(readText(COEX_OVERRIDE_KEY)));
  useEffect(() => {
    const reread = () => setMode(readCoexOverride(readText(COEX_OVERRIDE_KEY)));
    const a = onSignal(COEX_OVERRIDE_SIGNAL, reread);
    const b = onPrefChange((k) => {
      if (k === COEX_OVERRIDE_KEY || k === null) reread();
    });
    return () => {
      a();
      b();
    };
  }, []);
  return mode;
}

/** Auto (null) removes the key. */
export function setCoexOverride(mode: CoexMode | null): void {
  writeText(COEX_OVERRIDE_KEY, mode);
  broadcast(COEX_OVERRIDE_SIGNAL, mode ?? "auto");
}
