import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState, type KeyboardEvent } from "react";
import { goTo } from "../app/links";
import { PANEL_IDS, PANEL_LABELS } from "../lib/panels";
import { navActions } from "../store/nav";
import { useUi } from "../store/uiStore";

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

/** Mounted while open (the overlays are their own chunk, fetched on first use). */
export function ShortcutSheet() {
  useReturnFocus();
  return (
    <Dialog.Root open onOpenChange={(o) => navActions().setOverlay(o ? "shortcuts" : null)}>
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

/** Focus goes back to the element that had it when the overlay opened. */
function useReturnFocus(): void {
  const [from] = useState(() => document.activeElement);
  useEffect(
    () => () => {
      if (from instanceof HTMLElement && from.isConnected) from.focus();
    },
    [from],
  );
}

interface PaletteItem {
  id: string;
  label: string;
  run(): void;
}

/** The palette's frame: jump to any screen by name; arrows move through the results, Enter runs the chosen one. */
export function CommandPalette() {
  const [q, setQ] = useState("");
  const [at, setAt] = useState(0);
  useReturnFocus();
  const split = useUi((s) => s.split.enabled);
  const setSplit = useUi((s) => s.setSplit);
  const needle = q.trim().toLowerCase();
  const splitLabel = split ? "Exit split view" : "Split view (two panels)";
  const close = () => navActions().setOverlay(null);
  const items: PaletteItem[] = [
    ...(splitLabel.toLowerCase().includes(needle)
      ? [
        {
          id: "split",
          label: splitLabel,
          run: () => {
            close();
            setSplit({ enabled: !split });
          },
        },
      ]
      : []),
    ...PANEL_IDS.filter((p) => PANEL_LABELS[p].toLowerCase().includes(needle)).map((p) => ({
      id: `go-${p}`,
      label: `Go to ${PANEL_LABELS[p]}`,
      run: () => {
        close();
        goTo(p);
      },
    })),
  ];
  const chosen = items.length === 0 ? -1 : Math.min(at, items.length - 1);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (items.length === 0) return;
      const step = e.key === "ArrowDown" ? 1 : -1;
      setAt((chosen + step + items.length) % items.length);
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      setAt(e.key === "Home" ? 0 : Math.max(0, items.length - 1));
    } else if (e.key === "Enter" && chosen >= 0) {
      e.preventDefault();
      items[chosen]!.run();
    }
  };
  return (
    <Dialog.Root open onOpenChange={(o) => navActions().setOverlay(o ? "palette" : null)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog palette" aria-describedby={undefined} onCloseAutoFocus={(e) => e.preventDefault()}>
          <Dialog.Title className="sr-only">Command palette</Dialog.Title>
          <input
            autoFocus
            type="search"
            placeholder="Go to…"
            aria-label="Command palette search"
            role="combobox"
            aria-expanded
            aria-controls="palette-results"
            aria-activedescendant={chosen >= 0 ? `palette-${items[chosen]!.id}` : undefined}
            value={q}
            onChange={(e) => {
              setQ(e.target.value);
              setAt(0);
            }}
            onKeyDown={onKey}
          />
          <ul id="palette-results" role="listbox" aria-label="Results">
            {items.map((item, i) => (
              <li
                key={item.id}
                id={`palette-${item.id}`}
                role="option"
                aria-selected={i === chosen}
                className={i === chosen ? "chosen" : undefined}
                onMouseMove={() => i !== chosen && setAt(i)}
                onClick={item.run}
              >
                {item.label}
              </li>
            ))}
          </ul>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

