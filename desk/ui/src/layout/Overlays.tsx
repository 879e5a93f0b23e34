import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, useState } from "react";
import { PANEL_IDS, PANEL_LABELS, type PanelId } from "../lib/panels";
import { useNav } from "../store/nav";
import { useToasts } from "../store/toasts";
import { useUiStore } from "../store/uiStore";

const SHORTCUTS: Array<[string, string]> = [
  ["Ctrl+1 … Ctrl+9, Ctrl+0", "Dashboard, Connections, Events, DNS, Inspector, Rules, Threats, Anomalies, Intel, Geo Map"],
  ["Ctrl+B", "Toggle the right rail"],
  ["Ctrl+\\", "Toggle the bottom rail"],
  ["Ctrl+.", "Pause or resume the live view"],
  ["Alt+← / Alt+→", "Back / forward (mouse buttons 4 and 5 too)"],
  ["Ctrl+Space", "Command palette"],
  ["?", "This sheet"],
  ["Ctrl+/", "Search the sidebar"],
  ["Ctrl+= / Ctrl+-", "Zoom in / out"],
  ["Alt+P, Ctrl+Shift+L", "Developer overlay / its element inspector"],
];

export function ShortcutSheet() {
  const nav = useNav();
  return (
    <Dialog.Root open={nav.overlay === "shortcuts"} onOpenChange={(o) => nav.setOverlay(o ? "shortcuts" : null)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" aria-describedby={undefined}>
          <Dialog.Title>Keyboard shortcuts</Dialog.Title>
          <table className="shortcut-table">
            <tbody>
              {SHORTCUTS.map(([k, what]) => (
                <tr key={k}>
                  <td>
                    <kbd>{k}</kbd>
                  </td>
                  <td>{what}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <Dialog.Close className="ghost">Close</Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The palette's frame: jump to any screen by name. Its actions come with the palette itself. */
export function CommandPalette() {
  const nav = useNav();
  const [q, setQ] = useState("");
  const open = nav.overlay === "palette";
  const returnTo = useRef<Element | null>(null);
  useEffect(() => {
    if (open) returnTo.current = document.activeElement;
    else {
      setQ("");
      if (returnTo.current instanceof HTMLElement) returnTo.current.focus();
    }
  }, [open]);
  const split = useUiStore((s) => s.split.enabled);
  const setSplit = useUiStore((s) => s.setSplit);
  const needle = q.trim().toLowerCase();
  const hits = PANEL_IDS.filter((p) => PANEL_LABELS[p].toLowerCase().includes(needle));
  const splitLabel = split ? "Exit split view" : "Split view (two panels)";
  const go = (p: PanelId) => {
    nav.setOverlay(null);
    nav.open(p);
  };
  return (
    <Dialog.Root open={open} onOpenChange={(o) => nav.setOverlay(o ? "palette" : null)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog palette" aria-describedby={undefined} onCloseAutoFocus={(e) => e.preventDefault()}>
          <Dialog.Title className="sr-only">Command palette</Dialog.Title>
          <input
            autoFocus
            type="search"
            placeholder="Go to…"
            aria-label="Command palette search"
            value={q}
            onChange={(e) => setQ(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && hits[0] && go(hits[0])}
          />
          <ul>
            {splitLabel.toLowerCase().includes(needle) && (
              <li>
                <button
                  type="button"
                  onClick={() => {
                    nav.setOverlay(null);
                    setSplit({ enabled: !split });
                  }}
                >
                  {splitLabel}
                </button>
              </li>
            )}
            {hits.map((p) => (
              <li key={p}>
                <button type="button" onClick={() => go(p)}>
                  Go to {PANEL_LABELS[p]}
                </button>
              </li>
            ))}
          </ul>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function Toasts() {
  const { toasts, dismiss } = useToasts();
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.tone}`} role={t.tone === "error" ? "alert" : "status"}>
          <strong>{t.title}</strong>
          {t.body && <div>{t.body}</div>}
          {t.detail && <div className="muted">{t.detail}</div>}
          <button type="button" className="ghost" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
