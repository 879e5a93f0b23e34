// One detection: what fired, where it came from, its source flow, and the
// triage keys (A acknowledge, D dismiss, T triage, S suppress the rule).

import { useState } from "react";
import { INDEFINITE_MS, type Detection, type TriageState } from "../../lib/threats";
import type { TriageWrite } from "../../store/triage";
import { WireText } from "../../widgets/WireText";
import { detectionActions } from "./state";
import { TriagePopover } from "./TriagePopover";

const ORIGIN = (d: Detection) =>
  d.rule_id.startsWith("ioc") || d.rule_id.includes("intel")
    ? "threat-intel feed / IOC"
    : d.rule_id.includes("baseline") || d.rule_id.includes("anomal")
      ? "statistical baseline / UEBA"
      : "signature / MITRE rule";

export function DetectionCard({ d, state, write, modified }: { d: Detection; state: TriageState; write: TriageWrite; modified: boolean }) {
  // The triage form and the suppress menu open independently of each other.
  const [open, setOpen] = useState({ triage: false, suppress: false });
  const show = (p: Partial<typeof open>) => setOpen((o) => ({ ...o, ...p }));
  const act = detectionActions(d, state, write);
  const acked = state.acked.has(d.id);
  const dismissed = state.dismissed.has(d.id);
  const suppressFor = (ms: number | null) => {
    act.suppressFor(ms);
    show({ suppress: false });
  };
  return (
    <article
      className="admin-card"
      data-testid="detection"
      data-id={d.id}
      tabIndex={0}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        const k = e.key.toLowerCase();
        if (k === "a") act.toggle("acked");
        else if (k === "d") act.toggle("dismissed");
        else if (k === "t") show({ triage: true });
        else if (k === "s") show({ suppress: true });
      }}
    >
      <header>
        <span className={`sev sev-${d.severity}`}>{d.severity}</span>
        <strong>
          <WireText text={d.rule_name} />
        </strong>
        {modified && <span className="badge-inline">modified</span>}
      </header>
      <p className="muted">
        <WireText text={d.mitre_technique || "—"} /> · <WireText text={d.process_name || d.src_ip || "—"} /> · {d.matched_count} matched
      </p>
      <button type="button" className="ghost" onClick={act.openSource} title={`Open source flow in Inspector · last fired ${new Date(d.last_fired_at).toLocaleString()}`}>
        {new Date(d.last_fired_at).toLocaleTimeString()}
      </button>
      <span className="muted">{ORIGIN(d)}</span>
      <div>
        <button type="button" onClick={() => act.toggle("acked")}>
          {acked ? "Un-acknowledge (A)" : "Acknowledge (A)"}
        </button>
        <button type="button" onClick={() => act.toggle("dismissed")}>
          {dismissed ? "Un-dismiss (D)" : "Dismiss (D)"}
        </button>
        <button type="button" onClick={() => show({ triage: !open.triage })}>
          Triage (T)
        </button>
        <button type="button" onClick={() => show({ suppress: !open.suppress })}>
          Suppress rule (S)
        </button>
      </div>
      {open.triage && <TriagePopover d={d} state={state} write={write} onClose={() => show({ triage: false })} />}
      {open.suppress && (
        <div className="panel" role="menu" aria-label="Suppress rule">
          <button type="button" onClick={() => suppressFor(3_600_000)}>1 hour</button>
          <button type="button" onClick={() => suppressFor(4 * 3_600_000)}>4 hours</button>
          <button type="button" onClick={() => suppressFor(24 * 3_600_000)}>24 hours</button>
          <button type="button" onClick={() => suppressFor(INDEFINITE_MS)}>Indefinite</button>
          <button type="button" onClick={() => suppressFor(null)}>Unsuppress</button>
        </div>
      )}
    </article>
  );
}
