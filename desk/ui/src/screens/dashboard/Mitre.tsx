// MITRE ATT&CK coverage behind the `mitre` flag: which of the fourteen
// enterprise tactics the session's detections touched, as a heatmap.

import { useMemo } from "react";
import { isPlainObject } from "../../lib/guards";
import { useUi } from "../../store/uiStore";

export const TACTICS = [
  "Reconnaissance", "Resource Development", "Initial Access", "Execution", "Persistence", "Privilege Escalation",
  "Defense Evasion", "Credential Access", "Discovery", "Lateral Movement", "Collection", "Command and Control",
  "Exfiltration", "Impact",
] as const;

const norm = (s: string) => s.toLowerCase().replace(/[^a-z]/g, "");

/** Detections per tactic; a tactic written in any case or spacing counts, unknown ones are left out. */
export function tacticCounts(detections: readonly unknown[]): Map<string, number> {
  const byNorm = new Map(TACTICS.map((t) => [norm(t), t]));
  const out = new Map<string, number>();
  for (const d of detections) {
    if (!isPlainObject(d) || typeof d.mitre_tactic !== "string") continue;
    const t = byNorm.get(norm(d.mitre_tactic));
    if (t) out.set(t, (out.get(t) ?? 0) + 1);
  }
  return out;
}

export default function MitreHeatmap() {
  const detections = useUi((s) => s.detections);
  const counts = useMemo(() => tacticCounts(detections), [detections]);
  const top = Math.max(1, ...counts.values());
  return (
    <section className="dash-card" data-testid="mitre" aria-label="MITRE ATT&CK coverage">
      <header className="dash-card-head">
        <h3>MITRE ATT&amp;CK coverage</h3>
        <span className="badge">{counts.size} / 14 tactics seen</span>
      </header>
      {detections.length === 0 ? (
        <p className="muted">No detections yet — heatmap populates as detection rules fire.</p>
      ) : (
        <div className="dash-heat">
          {TACTICS.map((t) => {
            const n = counts.get(t) ?? 0;
            return (
              <div
                key={t}
                className={n === 0 ? "heat-cell cold" : "heat-cell"}
                style={n === 0 ? undefined : { borderBottomColor: `color-mix(in srgb, var(--accent) ${Math.round(40 + (60 * n) / top)}%, var(--panel-2))` }}
                title={`${t}: ${n}`}
              >
                {t} <strong>{n}</strong>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
