// The head of Threats: the severity chips with their counts, the grouping,
// the view tabs, the triage counters and the acked toggle; the counts by
// severity below it.

import { activeSuppressions, DET_SEVERITIES, type Detection, type GroupKey } from "../../lib/threats";
import { GROUPS, SEV_CHIPS, VIEWS, type ThreatsState } from "./state";

export function ThreatsHeader({ t }: { t: ThreatsState }) {
  const { view, act, triage, now } = t;
  return (
    <div className="conn-header">
      {SEV_CHIPS.map((c) => (
        <button key={c} type="button" className={view.chip === c ? "chip active" : "chip"} onClick={() => act.setChip(c)}>
          {c} {t.count(c)}
        </button>
      ))}
      <select aria-label="Group detections by" value={view.groupBy} onChange={(e) => act.setGroupBy(e.target.value as GroupKey)}>
        {GROUPS.map(([k, text]) => (
          <option key={k} value={k}>
            {text}
          </option>
        ))}
      </select>
      <div role="tablist">
        {VIEWS.map((v) => (
          <button key={v} type="button" role="tab" aria-selected={view.view === v} onClick={() => act.setView(v)}>
            {v}
          </button>
        ))}
      </div>
      <span className="muted" data-testid="triage-counters">
        {triage.acked.size} acked · {triage.dismissed.size} dismissed · {activeSuppressions(triage.suppressed, now)} suppressed rule
      </span>
      <button type="button" className="ghost" onClick={act.toggleAcked}>
        {view.showAcked ? "Hide acked" : "Show acked"}
      </button>
    </div>
  );
}

/** Detections by severity; "All clear" when none. */
export function SeverityCounts({ list }: { list: readonly Detection[] }) {
  if (list.length === 0) return <p className="muted" data-testid="severity-donut">All clear</p>;
  return (
    <p className="muted" data-testid="severity-donut">
      {[...DET_SEVERITIES]
        .reverse()
        .map((s) => `${list.filter((d) => d.severity === s).length} ${s}`)
        .join(" · ")}
    </p>
  );
}
