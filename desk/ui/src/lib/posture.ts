// The machine's protection posture, decided once from the engine's facts and
// read by the top rail's label, the engine banner and the Dashboard's card,
// so the three can never disagree. Protection is claimed only when it is
// confirmed: an enforcing capture mode (pipe) or an active enforcer (engine),
// with a fresh heartbeat and full inspection. Anything not yet known reads as
// not protected, never the other way round.

import { HEARTBEAT_STALE_MS } from "./banner";

export type Posture = "Protected" | "Observing" | "Not enforcing";
export type PostureWord = "AT RISK" | "MONITORING" | "NOT ENFORCING" | "PROTECTED";

export interface PostureFacts {
  running: boolean;
  source: string;
  /** The engine's capture mode (what the pipe source enforces with); absent when not reported. */
  captureMode?: string | null;
  deepInspectionDegraded?: boolean;
  /** The WFP enforcer's `active` (the engine source), null until read. */
  wfpActive: boolean | null;
  pipeConnected?: boolean;
  /** Last heartbeat in Unix ms; 0 or absent: none yet. */
  lastHeartbeatMs?: number;
  now: number;
}

export interface PostureView {
  /** The top rail's label. */
  rail: Posture;
  /** The card's "You're <WORD>". */
  word: PostureWord;
  detail: string;
  tag: "elevated" | "observe-only" | null;
}

/** The pipe source enforces only with this capture mode. */
export const ENFORCING_CAPTURE_MODE = "windivert-enforce";

const RAIL: Record<PostureWord, Posture> = {
  PROTECTED: "Protected",
  MONITORING: "Observing",
  "NOT ENFORCING": "Not enforcing",
  "AT RISK": "Not enforcing",
};

const view = (word: PostureWord, detail: string): PostureView => ({
  rail: RAIL[word],
  word,
  detail,
  tag: word === "PROTECTED" ? "elevated" : word === "AT RISK" ? null : "observe-only",
});

/** Whether blocking is in force: true, false, or null while not known. */
export function enforcing(f: Pick<PostureFacts, "source" | "captureMode" | "wfpActive">): boolean | null {
  if (f.source === "pipe") {
    return f.captureMode === undefined || f.captureMode === null || f.captureMode === ""
      ? null
      : f.captureMode === ENFORCING_CAPTURE_MODE;
  }
  return f.wfpActive;
}

export function posture(f: PostureFacts): PostureView {
  if (!f.running) return view("AT RISK", "Engine offline · no live enforcement or monitoring");
  const pipe = f.source === "pipe";
  if (pipe && f.pipeConnected === false) {
    return view("AT RISK", "Engine service not connected · nothing is captured or enforced");
  }
  if (!pipe && f.source !== "engine") {
    const what =
      f.source === "conntrack" ? "live conntrack" : f.source === "observe" ? "observe mode (ETW DNS + conntrack)" : "no live source";
    return view("MONITORING", `Watching connections · ${what} · not blocking`);
  }
  if (f.deepInspectionDegraded) {
    return view("MONITORING", `Deep inspection unavailable (capture mode: ${f.captureMode || "unknown"}) · monitoring only, not blocking`);
  }
  const who = pipe ? "Quarnel service" : "Engine";
  const last = f.lastHeartbeatMs ?? 0;
  if (last <= 0) return view("NOT ENFORCING", `${who} starting · no heartbeat yet — enforcement not confirmed`);
  const age = f.now - last;
  if (age > HEARTBEAT_STALE_MS) {
    return view("NOT ENFORCING", `${who} unresponsive · heartbeat stale (${Math.floor(age / 1000)}s) — enforcement not confirmed`);
  }
  const on = enforcing(f);
  if (on === false) {
    return pipe
      ? view("MONITORING", "Quarnel service attached · service reports packet enforcement off")
      : view("NOT ENFORCING", "Engine running, but no filters are bound — needs Administrator");
  }
  if (on === null) {
    return pipe
      ? view("MONITORING", "Quarnel service attached · packet enforcement not reported yet")
      : view("NOT ENFORCING", "Engine running · enforcer status not read yet");
  }
  return view("PROTECTED", pipe ? "Blocking active · enforced by the Quarnel service" : "Blocking active · per-app rules enforced");
}
