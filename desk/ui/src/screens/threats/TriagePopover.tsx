// The triage form of one detection: verdict, confidence, notes and a snooze,
// saved on this device or cleared.

import { useState } from "react";
import { TRIAGE_VERDICTS, type Detection, type TriageState, type TriageVerdict } from "../../lib/threats";
import type { TriageWrite } from "../../store/triage";

interface Draft {
  verdict: TriageVerdict;
  confidence: number;
  notes: string;
  /** Milliseconds from the save; 0 for none. */
  snooze: number;
}

export function TriagePopover({ d, state, write, onClose }: { d: Detection; state: TriageState; write: TriageWrite; onClose(): void }) {
  const cur = state.triage[d.id];
  const [draft, setDraft] = useState<Draft>({ verdict: cur?.verdict ?? "investigating", confidence: cur?.confidence ?? 50, notes: cur?.notes ?? "", snooze: 0 });
  const edit = (p: Partial<Draft>) => setDraft((x) => ({ ...x, ...p }));
  const save = (clear: boolean) => {
    const next = { ...state.triage };
    if (clear) delete next[d.id];
    else {
      const { verdict, confidence, notes, snooze } = draft;
      next[d.id] = { verdict, confidence, ts: Date.now(), notes: notes.slice(0, 2000), snooze_until_ms: snooze > 0 ? Date.now() + snooze : null };
    }
    write("triage", next);
    onClose();
  };
  return (
    <div className="panel" role="dialog" aria-label="Triage">
      <select aria-label="Verdict" value={draft.verdict} onChange={(e) => edit({ verdict: e.target.value as TriageVerdict })}>
        {TRIAGE_VERDICTS.map((v) => (
          <option key={v} value={v}>
            {{ investigating: "Investigating", confirmed: "Confirmed", benign: "Benign", false_positive: "False positive" }[v]}
          </option>
        ))}
      </select>
      <input type="range" aria-label="Confidence" min={0} max={100} value={draft.confidence} onChange={(e) => edit({ confidence: Number(e.target.value) })} />
      <label className="field">
        <span>Notes</span>
        <textarea placeholder="What did you find?" maxLength={2000} value={draft.notes} onChange={(e) => edit({ notes: e.target.value })} />
      </label>
      <select aria-label="Snooze" value={draft.snooze} onChange={(e) => edit({ snooze: Number(e.target.value) })}>
        <option value={0}>No snooze</option>
        <option value={3_600_000}>1 hour</option>
        <option value={4 * 3_600_000}>4 hours</option>
        <option value={24 * 3_600_000}>24 hours</option>
      </select>
      <button type="button" onClick={() => save(true)}>
        Clear
      </button>
      <button type="button" onClick={() => save(false)}>
        Save
      </button>
    </div>
  );
}
