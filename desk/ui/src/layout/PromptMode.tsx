import { DECISION_LABELS } from "../lib/prompts";
import { clearDecisions, modeNotReaching, setPromptMode, usePromptPick } from "../store/prompts";
import { WireText } from "../widgets/WireText";

/**
 * The "Interactive firewall" card of the Settings screen's Engine tab: the
 * mode switch (stored, sent with `set_prompt_mode`, broadcast), its
 * explanation, the warning when the mode reaches no enforcer, and the recent
 * decisions with "Clear".
 */
export function PromptModeCard() {
  const { interactive, reply, history } = usePromptPick((s) => ({ interactive: s.interactive, reply: s.modeReply, history: s.history }));
  return (
    <section className="card" aria-labelledby="prompt-mode-title" data-testid="prompt-mode">
      <h2 id="prompt-mode-title">Interactive firewall</h2>
      <div role="group" aria-label="Prompt mode">
        <button type="button" aria-pressed={!interactive} className={!interactive ? "chip active" : "chip"} onClick={() => void setPromptMode(false)}>
          Silent
        </button>
        <button type="button" aria-pressed={interactive} className={interactive ? "chip active" : "chip"} onClick={() => void setPromptMode(true)}>
          Interactive
        </button>
      </div>
      <p className="muted">
        When enabled, unmatched outbound flows pop a prompt asking Allow / Allow-always / Block / Block-always. If you don’t decide within 20 s the flow is
        auto-allowed — fail-open by design, so background flows never hang, but an unattended prompt never blocks either.
      </p>
      {modeNotReaching(interactive, reply) && (
        <p className="warn" role="alert">
          Saved, but not reaching the enforcer — no in-process engine, and the service marker write failed (likely not elevated). Unknown connections will not
          be held for a decision until this is resolved.
        </p>
      )}
      <h3>Recent decisions</h3>
      {history.length > 0 && (
        <button type="button" className="ghost" onClick={clearDecisions}>
          Clear
        </button>
      )}
      <ul data-testid="recent-decisions">
        {history.slice(0, 8).map((d) => (
          <li key={`${d.prompt_id}-${d.ts}`}>
            <span className="chip">{DECISION_LABELS[d.action]}</span> <WireText text={`${d.process_name} → ${d.domain ?? d.dst_ip}:${d.dst_port}`} max={120} />
          </li>
        ))}
      </ul>
    </section>
  );
}
