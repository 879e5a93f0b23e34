import { useToasts, useToastState } from "../store/toasts";
import { WireText } from "../widgets/WireText";

/** The toast stack (bottom-right) and the screen-reader live regions that announce each toast once. */
export function Toasts() {
  const toasts = useToastState((s) => s.toasts);
  const said = useToastState((s) => s.announcement);
  return (
    <>
      <div className="toasts" data-testid="toasts">
        {toasts.map((t) => (
          <div key={t.id} className={`toast toast-${t.intent}`} data-intent={t.intent} role={t.intent === "error" ? "alert" : "status"} aria-live="off">
            <strong className="toast-title">
              <WireText text={t.title} wrap max={200} />
            </strong>
            {t.description && (
              <div>
                <WireText text={t.description} wrap max={600} />
              </div>
            )}
            {t.detail && (
              <div className="muted">
                <WireText text={t.detail} wrap max={600} />
              </div>
            )}
            {t.action && (
              <button type="button" className="toast-action" onClick={() => t.action!.onClick(t.id)}>
                {t.action.label}
              </button>
            )}
            <button type="button" className="ghost toast-close" aria-label="Dismiss" onClick={() => useToasts.getState().dismiss(t.id)}>
              ×
            </button>
          </div>
        ))}
      </div>
      <div className="sr-only" aria-live="assertive" data-testid="announce-assertive">
        {said?.assertive ? said.text : ""}
      </div>
      <div className="sr-only" aria-live="polite" data-testid="announce-polite">
        {said && !said.assertive ? said.text : ""}
      </div>
    </>
  );
}
