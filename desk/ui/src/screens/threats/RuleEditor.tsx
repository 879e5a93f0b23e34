// The editor of one detection rule's override: enabled, threshold (snapped to
// the steps on leaving the box), window and severity.

import { useState } from "react";
import {
  DET_SEVERITIES,
  effectiveRule,
  resetOverride,
  snapThreshold,
  THRESHOLD_STEPS,
  trackerUnit,
  WINDOW_CHOICES,
  type DetectionRule,
  type DetSeverity,
  type Override,
} from "../../lib/threats";

interface Draft {
  enabled: boolean;
  threshold: number;
  win: number;
  sev: DetSeverity;
}

export function RuleEditor({ r, o, onSave, onClose }: { r: DetectionRule; o: Override | undefined; onSave(o: Override): void; onClose(): void }) {
  const [draft, setDraft] = useState<Draft>(() => {
    const eff = effectiveRule(r, o);
    return { enabled: eff.enabled, threshold: eff.threshold, win: eff.window_secs, sev: eff.severity };
  });
  const edit = (p: Partial<Draft>) => setDraft((x) => ({ ...x, ...p }));
  const { enabled, threshold, win, sev } = draft;
  const unit = trackerUnit(r.tracker_kind);
  return (
    <div className="panel" role="dialog" aria-label={`Edit ${r.name}`} data-testid="rule-editor">
      <label className="check" title="When off the rule never fires; events still pass through other rules.">
        <input type="checkbox" checked={enabled} onChange={(e) => edit({ enabled: e.target.checked })} /> Enabled
      </label>
      <label className="field">
        <span>Threshold</span>
        <input type="number" aria-label="Threshold" min={1} max={1000} value={threshold} onChange={(e) => edit({ threshold: Number(e.target.value) })} onBlur={() => edit({ threshold: snapThreshold(threshold) })} />
        <input
          type="range"
          aria-label="Threshold steps"
          min={0}
          max={THRESHOLD_STEPS.length - 1}
          value={THRESHOLD_STEPS.indexOf(snapThreshold(threshold) as (typeof THRESHOLD_STEPS)[number])}
          onChange={(e) => edit({ threshold: THRESHOLD_STEPS[Number(e.target.value)]! })}
        />
        <span className="muted">
          Fire when ≥ {snapThreshold(threshold)} {unit} accumulate within the window.
        </span>
        <button type="button" className="ghost" onClick={() => edit({ threshold: r.default_threshold })}>
          Reset to default
        </button>
      </label>
      <select aria-label="Window" value={win} onChange={(e) => edit({ win: Number(e.target.value) })}>
        {WINDOW_CHOICES.map(([s, t]) => (
          <option key={s} value={s}>
            {t}
          </option>
        ))}
      </select>
      <select aria-label="Severity" value={sev} onChange={(e) => edit({ sev: e.target.value as DetSeverity })}>
        {DET_SEVERITIES.map((s) => (
          <option key={s}>{s}</option>
        ))}
      </select>
      <button type="button" onClick={() => onSave(resetOverride(r.id, Date.now()))}>
        Reset to defaults
      </button>
      <button type="button" className="ghost" onClick={onClose}>
        Cancel
      </button>
      <button
        type="button"
        onClick={() => {
          const t = snapThreshold(threshold);
          onSave({
            rule_id: r.id,
            disabled: !enabled,
            threshold: t === r.default_threshold ? null : t,
            window_secs: win === r.default_window_secs ? null : win,
            severity: sev === r.severity ? null : sev,
            updated_at: Date.now(),
          });
        }}
      >
        Save changes
      </button>
    </div>
  );
}
