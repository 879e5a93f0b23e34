// The Engine tab's coexistence card: the mode (or the page's display
// override), the shell's advice, what was detected, the Windows Firewall
// state, the Zephran bridge row and the override choice.

import { useEffect, useState } from "react";
import { useNow } from "../../layout/useNow";
import { COEX_LABELS, COEX_MODES, shownCoex, type CoexMode } from "../../lib/coexistence";
import { inShell, subscribe } from "../../shell/bridge";
import { WireText } from "../../widgets/WireText";
import { setCoexOverride, useCoexOverride, useCoexStatus } from "./coexistence";
import { useSettingsCommand } from "../../shell/settingsCommands";
import { Card } from "./parts";

export const BRIDGE_POLL_MS = 6000;

interface Bridge {
  connected: boolean;
  last_check_ms: number;
  last_error: string | null;
  consecutive_failures: number;
  poller_active: boolean;
  decision_subscription_pending: boolean;
}

const BRIDGE_DEFAULT: Bridge = { connected: false, last_check_ms: 0, last_error: null, consecutive_failures: 0, poller_active: false, decision_subscription_pending: true };

function readBridge(v: unknown): Bridge {
  if (!v || typeof v !== "object") return BRIDGE_DEFAULT;
  const r = v as Record<string, unknown>;
  return {
    connected: r.connected === true,
    last_check_ms: typeof r.last_check_ms === "number" ? r.last_check_ms : 0,
    last_error: typeof r.last_error === "string" ? r.last_error : null,
    consecutive_failures: typeof r.consecutive_failures === "number" ? r.consecutive_failures : 0,
    poller_active: r.poller_active === true,
    decision_subscription_pending: r.decision_subscription_pending !== false,
  };
}

function BridgeRow() {
  const shell = inShell();
  const q = useSettingsCommand("get_zephran_bridge_status", undefined, { enabled: shell, every: BRIDGE_POLL_MS });
  const [pushed, setPushed] = useState<Bridge | null>(null);
  useEffect(() => subscribe<unknown>("zephran-bridge-status", (p) => setPushed(readBridge(p))), []);
  useEffect(() => setPushed(null), [q.data]);
  const now = useNow(1000);
  const b = pushed ?? (q.data ? readBridge(q.data) : BRIDGE_DEFAULT);
  if (!b.poller_active) return null;
  return (
    <div data-testid="bridge-row">
      <strong>Zephran bridge</strong>
      {b.decision_subscription_pending && <span className="badge-inline">Liveness only</span>} {b.connected ? "API reachable" : "API unreachable"} ·{" "}
      {b.last_check_ms === 0 ? "never checked" : `checked ${Math.max(0, Math.round((now - b.last_check_ms) / 1000))}s ago`}
      {!b.connected && b.consecutive_failures > 1 && ` · ${b.consecutive_failures} attempts`}
      {b.last_error && (
        <p className="warn">
          <WireText text={b.last_error} wrap max={300} />
        </p>
      )}
      <p className="muted">
        Liveness probe runs every 5 s while Cooperative mode is active.
        {b.decision_subscription_pending &&
          " Cooperative mode is scoped to liveness + coexistence arbitration — Zephran decision mirroring is not part of v1."}
      </p>
    </div>
  );
}

export function CoexistenceCard() {
  const coex = useCoexStatus();
  const override = useCoexOverride();
  const shown = shownCoex(coex, override);
  const wf = coex.windows_firewall;
  return (
    <Card
      title={`Coexistence mode: ${COEX_LABELS[shown.mode].toUpperCase()}`}
      testid="coex-card"
      badge={shown.overridden ? <span className="badge-inline">override</span> : undefined}
    >
      <p data-testid="coex-advice">
        <WireText text={shown.advice} wrap max={600} />
      </p>
      {coex.detected.length > 0 && (
        <>
          <h3>Detected</h3>
          <ul>
            {coex.detected.map((d) => (
              <li key={`${d.process_hint}-${d.name}`}>
                <WireText text={d.process_hint} max={120} /> <WireText text={d.name} max={120} />
                {d.api_endpoint && <WireText text={` API @ ${d.api_endpoint}`} max={200} />}
              </li>
            ))}
          </ul>
        </>
      )}
      {wf && (
        <p>
          <WireText text={wf.any_enabled ? `Windows Firewall — on (${wf.enabled_profiles.join(", ")})` : "Windows Firewall — off"} max={200} />{" "}
          <span className="muted">
            <WireText text={wf.arbitration} wrap max={400} />
          </span>
        </p>
      )}
      <BridgeRow />
      <label className="field">
        Override
        <select
          aria-label="Coexistence override"
          value={override ?? "auto"}
          onChange={(e) => setCoexOverride(e.target.value === "auto" ? null : (e.target.value as CoexMode))}
        >
          <option value="auto">auto</option>
          {COEX_MODES.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </label>
      <p className="muted">
        Auto-detection runs every 30 s. Override forces a mode regardless of detection — useful for testing or when detection misses a competitor.
      </p>
    </Card>
  );
}
