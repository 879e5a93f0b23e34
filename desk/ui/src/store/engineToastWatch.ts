// Watches for the engine events that raise toasts (engineToasts.ts). The
// toasts' code and texts are fetched only when one is due: most sessions
// see no change of the data source and no restart, and the first script
// stays small.

import { featureFlags } from "../lib/features";
import { subscribe } from "../shell/bridge";
import { notify } from "./toasts";

type Toasts = typeof import("./engineToasts");
/** Runs `fn` with the toasts' code; when it cannot be fetched (the program is gone) there is no toast to show. */
const withToasts = (fn: (t: Toasts) => void): void => void import("./engineToasts").then(fn, () => {});

export function mountEngineToasts(): () => void {
  let mode: string | null = null;
  let gone = false;
  let detections: (() => void) | undefined;
  const releases = [
    subscribe<unknown>("engine-mode", (m) => {
      if (typeof m !== "string") return;
      const prev = mode;
      mode = m;
      // The first report and a repeat raise nothing.
      if (prev === null || prev === m) return;
      withToasts((t) => {
        const toast = t.modeToast(prev, m);
        if (toast) notify(toast);
      });
    }),
    subscribe<unknown>("engine-restarted", () => withToasts((t) => notify(t.RESTARTED_TOAST))),
  ];
  if (featureFlags().detectionAlertToasts) {
    withToasts((t) => {
      if (!gone) detections = t.mountDetectionToasts();
    });
  }
  return () => {
    gone = true;
    detections?.();
    releases.forEach((r) => r());
  };
}
