// The AI-explanation key: kept in memory for this window only and passed with
// each explanation request, never written to storage, so nothing on disk
// carries it. The environment variable is the way to keep one across launches.

import { useEffect, useState } from "react";
import { explainKey, onExplainKey, setExplainKey } from "../../shell/explainKey";
import { Card } from "./parts";

export const EXPLAIN_KEY_STATUS = {
  held: "Key held in memory for this window only — it is never stored. Set the QUARNEL_EXPLAIN_API_KEY environment variable to keep one across launches.",
  unsaved: "Unsaved — click away to use the key for this session.",
  none: "No key set. Falls back to the QUARNEL_EXPLAIN_API_KEY environment variable if present.",
} as const;

export function ExplainKeyCard() {
  const [held, setHeld] = useState(() => explainKey() !== null);
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => onExplainKey(() => setHeld(explainKey() !== null)), []);
  const status = draft !== null ? EXPLAIN_KEY_STATUS.unsaved : held ? EXPLAIN_KEY_STATUS.held : EXPLAIN_KEY_STATUS.none;
  return (
    <Card title="AI explanations · Bring your own key" testid="explain-key-card">
      <label className="field">
        <span>API key</span>
        <input
          type="password"
          autoComplete="off"
          aria-label="AI explanation API key"
          placeholder={held ? "•••••••• (set)" : ""}
          value={draft ?? ""}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={() => {
            if (draft === null) return;
            setExplainKey(draft);
            setDraft(null);
          }}
        />
      </label>
      <p className="muted" data-testid="explain-key-status">
        {status}
      </p>
      {held && draft === null ? (
        <button type="button" onClick={() => setExplainKey(null)}>
          Forget key
        </button>
      ) : null}
    </Card>
  );
}
