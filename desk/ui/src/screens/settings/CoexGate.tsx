// Decides whether the coexistence strip has anything to show (another
// firewall detected, a mode other than standalone, or an override set) and
// only then fetches the strip's chunk: the common case, Quarnel alone, costs
// the Dashboard and Connections screens one read and no code beyond this.

import { Suspense, useEffect, useState } from "react";
import { lazyPart } from "../../layout/ErrorBoundary";
import { readText } from "../../lib/prefs";
import { inShell, subscribe } from "../../shell/bridge";
import { call } from "../../shell/commands";

const Strip = lazyPart("Coexistence", () => import("./CoexistenceStrip"));

const worthShowing = (v: unknown): boolean => {
  const s = v as { mode?: unknown; detected?: unknown } | null;
  return readText("quarnel-coexistence-override") !== null || (!!s && (s.mode !== "standalone" || (Array.isArray(s.detected) && s.detected.length > 0)));
};

export function CoexGate() {
  const [show, setShow] = useState(() => worthShowing(null));
  useEffect(() => {
    if (!inShell()) return;
    call("get_coexistence_status").then((v) => setShow(worthShowing(v)), () => undefined);
    return subscribe("coexistence-changed", (v) => setShow(worthShowing(v)));
  }, []);
  return show ? (
    <Suspense fallback={null}>
      <Strip />
    </Suspense>
  ) : null;
}
