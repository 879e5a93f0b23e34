// The Rules view: the detection rules with the operator's overrides, their
// search and filters, each detector's response, and the intrusion-prevention
// card below them.

import { DET_SEVERITIES, effectiveRule, resetOverride, trackerUnit, windowText, withDetectorAction, type DetectionRule, type DetectorAction, type Override } from "../../lib/threats";
import { call } from "../../shell/commands";
import { WireInput } from "../../widgets/WireField";
import { WireText } from "../../widgets/WireText";
import { useConfirm } from "../connectionParts";
import { IntrusionCard } from "./IntrusionCard";
import { RuleEditor } from "./RuleEditor";
import { useRuleList, type AutoResponse, type RuleStateFilter } from "./state";

const RESPONSE_TITLES: Record<DetectorAction, string> = {
  observe: "Record only (default)",
  alert: "Record + surface a first-class alert",
  block: "Materialize a time-boxed auto-block rule — inert until global enforcement is enabled",
};

export function RulesView({ ar, rules, overrides }: { ar: AutoResponse; rules: readonly DetectionRule[]; overrides: Readonly<Record<string, Override>> }) {
  const list = useRuleList(rules, overrides);
  const { view, act, saveOverride } = list;
  const [ask, dialog] = useConfirm();
  const setAction = async (r: DetectionRule, a: DetectorAction) => {
    if (a === "block") {
      const go = await ask({ title: `Set "${r.name}" to Block?`, body: RESPONSE_TITLES.block, yes: "Set to Block", no: "Cancel" });
      if (!go) return;
    }
    const actions = ar.status?.detector_actions ?? {};
    await ar.change(
      { detector_actions: withDetectorAction(actions, r.id, a) },
      () => call("set_detector_action", { detector_id: r.id, action: a }),
      "Couldn't change that detector's response",
      "It's reverted to its previous setting. Try again, or check Settings → Engine.",
    );
  };
  return (
    <section aria-label="Detection rule overrides" data-testid="rules-view">
      {dialog}
      <strong>Detection rule overrides</strong>
      <p>
        Total rules {rules.length} · Disabled {list.disabled} · Modified {list.modified}
      </p>
      <WireInput aria-label="Search rules" placeholder="search name / MITRE / id" value={view.search} onValue={act.setSearch} />
      <select aria-label="Rule severity" value={view.severity} onChange={(e) => act.setSeverity(e.target.value)}>
        {["all", ...DET_SEVERITIES].map((v) => (
          <option key={v}>{v}</option>
        ))}
      </select>
      <select aria-label="Rule state" value={view.state} onChange={(e) => act.setState(e.target.value as RuleStateFilter)}>
        {(["all", "enabled", "disabled", "modified"] as const).map((v) => (
          <option key={v}>{v}</option>
        ))}
      </select>
      <button
        type="button"
        disabled={Object.keys(overrides).length === 0}
        onClick={async () => {
          const n = Object.keys(overrides).length;
          const go = await ask({ title: "Reset detection rule overrides?", body: `All ${n} override(s) revert to their built-in defaults. This can't be undone.`, yes: "Reset all", no: "Cancel" });
          if (go) for (const id of Object.keys(overrides)) await saveOverride(resetOverride(id, Date.now()));
        }}
      >
        Reset all
      </button>
      {view.refused && (
        <p role="alert" className="banner-error" data-testid="override-refused" data-rule={view.refused.ruleId}>
          Not saved — <WireText text={view.refused.ruleId} /> keeps its previous setting: <WireText text={view.refused.text} wrap max={400} />
        </p>
      )}
      {rules.length === 0 && <p className="muted">No detection rules are known yet.</p>}
      <ul className="rule-list">
        {list.shown.map((r) => {
          const eff = effectiveRule(r, overrides[r.id]);
          const action: DetectorAction = ar.status?.detector_actions[r.id] ?? "observe";
          return (
            <li key={r.id} className="panel" data-testid="det-rule" data-id={r.id}>
              <strong>
                <WireText text={r.name} />
              </strong>{" "}
              <span className="muted">
                <WireText text={`${r.mitre_tactic} · ${r.mitre_technique}`} />
              </span>
              <p className="muted">
                fire on {eff.threshold} {trackerUnit(r.tracker_kind)} within {windowText(eff.window_secs)}
              </p>
              <div role="radiogroup" aria-label={`Response of ${r.name}`}>
                {(["observe", "alert", "block"] as const).map((a) => (
                  <button
                    key={a}
                    type="button"
                    role="radio"
                    aria-checked={action === a}
                    disabled={!ar.status}
                    title={RESPONSE_TITLES[a]}
                    onClick={() => action !== a && void setAction(r, a)}
                  >
                    {a[0]!.toUpperCase() + a.slice(1)}
                  </button>
                ))}
              </div>
              <label className="check">
                <input
                  type="checkbox"
                  role="switch"
                  aria-label={`${r.name} enabled`}
                  checked={eff.enabled}
                  onChange={(e) => void saveOverride({ ...(overrides[r.id] ?? resetOverride(r.id, 0)), disabled: !e.target.checked, updated_at: Date.now() })}
                />
              </label>
              <button type="button" className="ghost" onClick={() => void saveOverride(resetOverride(r.id, Date.now()))}>
                Reset
              </button>
              <button type="button" onClick={() => act.edit(r.id)}>
                Edit
              </button>
              {view.editing === r.id && <RuleEditor r={r} o={overrides[r.id]} onSave={(o) => void saveOverride(o)} onClose={() => act.edit(null)} />}
            </li>
          );
        })}
      </ul>
      <IntrusionCard ar={ar} />
    </section>
  );
}
