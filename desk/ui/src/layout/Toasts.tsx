import { useToasts, useToastState } from "../store/toasts";
import { WireText } from "../widgets/WireText";

export function Toasts() {
  const toasts = useToastState((s) => s.toasts);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.tone}`} role={t.tone === "error" ? "alert" : "status"}>
          <strong>
            <WireText text={t.title} wrap max={200} />
          </strong>
          {t.body && (
            <div>
              <WireText text={t.body} wrap max={600} />
            </div>
          )}
          {t.detail && (
            <div className="muted">
              <WireText text={t.detail} wrap max={600} />
            </div>
          )}
          <button type="button" className="ghost" aria-label="Dismiss" onClick={() => useToasts.getState().dismiss(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
