// The detections drawn: the tactic matrix, the groups of cards, the
// constellation, and what the screen says when there are none.

import { groupDetections, isModified, tacticCell, TACTICS, type Detection, type DetectionRule, type GroupKey, type Override, type TriageState } from "../../lib/threats";
import type { TriageWrite } from "../../store/triage";
import { WireText } from "../../widgets/WireText";
import { DetectionCard } from "./DetectionCard";

export function Matrix({ rules, shown }: { rules: readonly DetectionRule[]; shown: readonly Detection[] }) {
  return (
    <div className="admin-cards" data-testid="matrix">
      {TACTICS.map((t) => (
        <div key={t} className="admin-card">
          <strong>{t}</strong>
          <p className="muted">{tacticCell(t, rules, shown)}</p>
        </div>
      ))}
    </div>
  );
}

/** What an empty list means depends on whether the running source runs the correlator. */
export function NoDetections({ source }: { source: string }) {
  // The service behind the pipe and the kernel source run the correlator as the in-process engine does.
  return source === "engine" || source === "pipe" || source === "kernel" ? (
    <div className="empty">
      <p>No threats detected. This is the good outcome.</p>
      <p className="muted">The behavior correlator is armed and watching. Detections surface here grouped by tactic; critical &amp; high also fire a toast.</p>
    </div>
  ) : (
    <div className="empty">
      <p>Behavioral detection is off in this mode.</p>
      <p className="muted">
        The behavior correlator that produces detections requires the engine build and elevated mode. The current data source is observe-only — these rules are the coverage that arms when you switch.
      </p>
    </div>
  );
}

export function DetectionGroups({ shown, groupBy, state, write, overrides }: {
  shown: readonly Detection[];
  groupBy: GroupKey;
  state: TriageState;
  write: TriageWrite;
  overrides: Readonly<Record<string, Override>>;
}) {
  return groupDetections(shown, groupBy).map((g) => (
    <section key={g.key} aria-label={g.key} data-testid="det-group">
      <h2>
        <WireText text={g.key} /> <span className="muted">{g.items.length}</span>
      </h2>
      {g.items.map((d) => (
        <DetectionCard key={d.id} d={d} state={state} write={write} modified={isModified(overrides[d.rule_id])} />
      ))}
    </section>
  ));
}

export function Constellation({ list }: { list: readonly Detection[] }) {
  const groups = groupDetections(list, "rule").slice(0, 24);
  const r = 120;
  return (
    <svg viewBox="-160 -160 320 320" width="320" height="320" role="img" aria-label="Detections as a graph">
      {groups.map((g, i) => {
        const a = (i / Math.max(1, groups.length)) * 2 * Math.PI;
        const x = Math.cos(a) * r;
        const y = Math.sin(a) * r;
        return (
          <g key={g.key}>
            <line x1={0} y1={0} x2={x} y2={y} stroke="currentColor" opacity={0.3} />
            <circle cx={x} cy={y} r={4 + Math.min(12, g.items.length)} fill="currentColor" opacity={0.7}>
              <title>{`${g.key} (${g.items.length})`}</title>
            </circle>
          </g>
        );
      })}
      <circle cx={0} cy={0} r={6} fill="currentColor" />
    </svg>
  );
}
