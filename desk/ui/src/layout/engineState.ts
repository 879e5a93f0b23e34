// The facts behind both the engine banner and the top rail's posture label,
// read in one place so the two can never disagree.

import { engineBanner, offerRestartAsAdmin, postureOf, type Banner, type Posture } from "../lib/banner";
import { inShell } from "../shell/bridge";
import { useCommand } from "../shell/query";
import { useUi } from "../store/uiStore";
import { useNow } from "./useNow";

export const CAPTURE_POLL_MS = 30_000;

export interface EngineView {
  shell: boolean;
  banner: Banner;
  posture: Posture;
  restartOffered: boolean;
  /** Why the engine's status or the capture status could not be read, if so. */
  readError: string | null;
}

export function useEngineView(): EngineView {
  const shell = inShell();
  const status = useUi((s) => s.engineStatus);
  const stats = useUi((s) => s.engineStats);
  const ipcError = useUi((s) => s.engineIpcError);
  const now = useNow(1000);
  const capture = useCommand("get_windivert_status", undefined, { every: CAPTURE_POLL_MS, enabled: shell });
  const offered = offerRestartAsAdmin(capture.data ?? null, status.data_source);
  const banner = engineBanner(status, stats, now, offered);
  const posture = shell ? postureOf(banner, status) : "Not enforcing";
  const readError = ipcError ?? (capture.error ? capture.error.message : null);
  return { shell, banner, posture, restartOffered: offered, readError };
}
