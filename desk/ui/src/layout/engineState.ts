// The facts behind the engine banner, the top rail's posture label and the
// Dashboard's posture card, read in one place so that they can never
// disagree. The banner speaks for the engine's own state: a status command
// that this build does not offer yet (the capture or enforcer status) is no
// fault of the engine and never reaches it.

import { useSyncExternalStore } from "react";
import { engineBanner, offerRestartAsAdmin, UNREACHABLE, type Banner } from "../lib/banner";
import { isNotAvailable } from "../lib/errors";
import { posture, type PostureView } from "../lib/posture";
import { inShell, onReachChange, programReachable } from "../shell/bridge";
import { useCommand } from "../shell/query";
import { useUiPick } from "../store/uiStore";
import { useNow } from "./useNow";

export const CAPTURE_POLL_MS = 30_000;
export const WFP_POLL_MS = 10_000;

export interface EngineView {
  shell: boolean;
  banner: Banner;
  posture: PostureView;
  restartOffered: boolean;
  /** Why the engine's status could not be read, if so. */
  readError: string | null;
}

export function useEngineView(): EngineView {
  const shell = inShell();
  const reachable = useSyncExternalStore(onReachChange, programReachable);
  const { status, stats, ipcError } = useUiPick((s) => ({ status: s.engineStatus, stats: s.engineStats, ipcError: s.engineIpcError }));
  const now = useNow(1000);
  const capture = useCommand("get_windivert_status", undefined, { every: CAPTURE_POLL_MS, enabled: shell });
  const source = status.data_source ?? "";
  const wfp = useCommand("get_wfp_enforcer_status", undefined, { every: WFP_POLL_MS, enabled: shell && source === "engine" });
  const offered = offerRestartAsAdmin(capture.data ?? null, status.data_source);
  const banner = reachable ? engineBanner(status, stats, now, offered) : UNREACHABLE;
  const p = posture({
    running: shell && reachable && status.engine_running === true,
    source,
    captureMode: stats.capture_mode,
    deepInspectionDegraded: stats.deep_inspection_degraded === true,
    // An enforcer status this build cannot read stays unknown: never protected on a guess.
    wfpActive: wfp.error && isNotAvailable(wfp.error) ? null : (wfp.data?.active ?? null),
    pipeConnected: status.pipe_connected,
    lastHeartbeatMs: status.last_heartbeat_ms,
    now,
  });
  return { shell, banner, posture: p, restartOffered: offered && reachable, readError: reachable ? (ipcError ?? null) : null };
}
