// The intrusion-prevention card: the auto-response posture as it stands with
// the running source and the machine's protection posture, the enforce and
// kill switches, the counters, the active auto-blocks with their revert, and
// the recent decisions.

import { useEngineView } from "../../layout/engineState";
import { intrusionView } from "../../lib/threats";
import { call } from "../../shell/commands";
import { useUi } from "../../store/uiStore";
import { ReadNote } from "../../widgets/ReadNote";
import { WireText } from "../../widgets/WireText";
import { useConfirm } from "../connectionParts";
import type { AutoResponse } from "./state";

const ENGINE_FAIL = "The posture is unchanged from before this click. Try again, or check Settings → Engine.";

export function IntrusionCard({ ar }: { ar: AutoResponse }) {
  const [ask, dialog] = useConfirm();
  const { posture } = useEngineView();
  const source = useUi((s) => s.engineStatus.data_source ?? "");
  const s = ar.status;
  if (!s) {
    return (
      <section className="panel" aria-label="Intrusion prevention" data-testid="ips-card">
        <strong>Intrusion prevention</strong>
        <ReadNote what="Auto-response" state={ar.state} />
      </section>
    );
  }
  const p = intrusionView(s, source, posture.rail);
  const enforce = async (on: boolean) => {
    if (on) {
      const go = await ask({
        title: "Enable auto-block enforcement?",
        body: "Block-configured detectors will insert real, time-boxed block rules (1 h TTL, capped at 64, High/Critical + ≥3 events only)…",
        yes: "Enable enforcement",
        no: "Cancel",
      });
      if (!go) return;
    }
    await ar.change(
      { enforcement_enabled: on },
      () => call("set_auto_response_enforcement", { enabled: on, kill_switch: null }),
      on ? "Couldn't enable enforcement" : "Couldn't disable enforcement",
      ENGINE_FAIL,
    );
  };
  return (
    <section className="panel" aria-label="Intrusion prevention" data-testid="ips-card">
      {dialog}
      <strong>Intrusion prevention</strong> <span className="badge-inline" data-testid="ips-badge">{p.badge}</span>
      <p data-testid="ips-posture">{p.text}</p>
      <label className="check">
        <input type="checkbox" role="switch" aria-label="Enforce" checked={s.enforcement_enabled} onChange={(e) => void enforce(e.target.checked)} />
        Enforce
      </label>
      <label className="check" title="Force every detector to observe, instantly — dominates all other settings">
        <input
          type="checkbox"
          role="switch"
          aria-label="Kill switch"
          checked={s.kill_switch}
          onChange={(e) =>
            void ar.change(
              { kill_switch: e.target.checked },
              () => call("set_auto_response_enforcement", { enabled: s.enforcement_enabled, kill_switch: e.target.checked }),
              "Couldn't change the kill switch",
              ENGINE_FAIL,
            )
          }
        />
        Kill switch
      </label>
      <dl>
        <dt>Evaluated</dt>
        <dd>{s.evaluated}</dd>
        <dt>Enforced</dt>
        <dd>{s.enforced}</dd>
        <dt>Withheld (observe)</dt>
        <dd>{s.withheld_observe_only}</dd>
        <dt>Active auto-blocks</dt>
        <dd>{s.active_rules.length}</dd>
      </dl>
      <ul data-testid="auto-blocks">
        {s.active_rules.map((r) => (
          <li key={r.id}>
            <WireText text={r.name} /> <WireText text={r.src_ip} />{" "}
            <button
              type="button"
              onClick={() =>
                void ar.change(
                  { active_rules: s.active_rules.filter((x) => x.id !== r.id) },
                  () => call("revert_auto_block", { rule_id: r.id }),
                  "Couldn't revert that auto-block",
                  "It may still be active. Try again, or check Settings → Engine.",
                )
              }
            >
              Revert
            </button>
          </li>
        ))}
      </ul>
      <p className="muted">Recent decisions</p>
      <ul data-testid="ar-feed">
        {ar.feed.map((e) => (
          <li key={e.id}>
            <span className="badge-inline">
              <WireText text={e.kind} />
            </span>{" "}
            <WireText text={e.detector} /> <WireText text={e.src_ip} />
            {e.downgrade_reason && <WireText text={` · rail: ${e.downgrade_reason}`} />}
          </li>
        ))}
      </ul>
      {p.note && (
        <p className="muted" data-testid="ips-note">
          {p.note}
        </p>
      )}
    </section>
  );
}
