// The operator's triage of detections (acks, dismissals, verdicts, snoozes,
// suppressions), kept on this device and read by the Threats screen and the
// right rail's open-detections count, so both agree on what is still open.

import { useEffect, useState } from "react";
import { onPrefChange, readText, writeText } from "../lib/prefs";
import { parseIdList, parseSuppressions, parseTriage, TRIAGE_KEYS, type TriageState } from "../lib/detectionTriage";
import { broadcast, onSignal } from "../shell/bridge";

const ACK_SIGNAL = "quarnel-ack-changed";
const SUPPRESS_SIGNAL = "quarnel-suppress-changed";

function readTriageState(): TriageState {
  return {
    acked: new Set(parseIdList(readText(TRIAGE_KEYS.acked))),
    dismissed: new Set(parseIdList(readText(TRIAGE_KEYS.dismissed))),
    triage: parseTriage(readText(TRIAGE_KEYS.triage)),
    suppressed: parseSuppressions(readText(TRIAGE_KEYS.suppressed)),
  };
}

export type TriageWrite = (key: keyof typeof TRIAGE_KEYS, value: unknown) => void;

/** The triage state, re-read when another screen or window changes it. */
export function useTriage(): [TriageState, TriageWrite] {
  const [s, setS] = useState(readTriageState);
  useEffect(() => {
    const again = () => setS(readTriageState());
    const r1 = onSignal(ACK_SIGNAL, again);
    const r2 = onSignal(SUPPRESS_SIGNAL, again);
    const r3 = onPrefChange((k) => (k === null || Object.values(TRIAGE_KEYS).includes(k as never)) && again());
    return () => (r1(), r2(), r3());
  }, []);
  const write: TriageWrite = (key, value) => {
    writeText(TRIAGE_KEYS[key], JSON.stringify(value));
    broadcast(key === "suppressed" ? SUPPRESS_SIGNAL : ACK_SIGNAL);
  };
  return [s, write];
}
