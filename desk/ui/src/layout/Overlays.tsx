// The frame's keyboard overlays, fetched on first use: the command palette
// (navigation, themes, densities, actions, lockdown, profiles), the lockdown
// confirmation and the keyboard-shortcut sheet.

import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useMemo, useState, type KeyboardEvent } from "react";
import { goTo } from "../app/links";
import { errorText } from "../lib/errors";
import { replayTour } from "../lib/guidance";
import { confirmsLockdown, LOCKDOWN_TEXTS } from "../lib/lockdown";
import { currentDensity, currentTheme, resetLook, setDensity, setTheme } from "../lib/look";
import { matchCommands, paletteCommands, type PaletteCommand } from "../lib/palette";
import { PANEL_IDS } from "../lib/panels";
import { featureFlags } from "../lib/features";
import { allProfiles, readCustomProfiles, writeCustomProfiles, type Profile } from "../lib/profiles";
import { inShell } from "../shell/bridge";
import { call, type CommandName } from "../shell/commands";
import { BROWSER_DEMO } from "../shell/data";
import { applyProfile, appliedText } from "../shell/profiles";
import { setLockdown } from "../store/guidance";
import { clearFeed } from "../store/live";
import { navActions, useActivePanel } from "../store/nav";
import { notify } from "../store/toasts";
import { useUi, useUiStore } from "../store/uiStore";

type Sheet = Array<{ title: string; rows: Array<[string, string]> }>;

export const SHORTCUT_SECTIONS: Sheet = [
  {
    title: "Global",
    rows: [
      ["Ctrl Space", "Open command palette"],
      ["Ctrl /", "Search sidebar panels"],
      ["?", "Show this dialog"],
      ["Esc", "Close dialogs / palette / search"],
    ],
  },
  {
    title: "Switch panels",
    rows: [
      ["Ctrl 1", "Dashboard"],
      ["Ctrl 2", "Connections"],
      ["Ctrl 3", "Events"],
      ["Ctrl 4", "DNS"],
      ["Ctrl 5", "Inspector"],
      ["Ctrl 6", "Rules"],
      ["Ctrl 7", "Threats"],
      ["Ctrl 8", "Anomalies"],
      ["Ctrl 9", "Intel"],
      ["Ctrl 0", "Geo Map"],
    ],
  },
  {
    title: "Navigation history",
    rows: [
      ["Alt ←", "Go back  (also: mouse M4)"],
      ["Alt →", "Go forward  (also: mouse M5)"],
    ],
  },
  {
    title: "Shell rails",
    rows: [
      ["Ctrl B", "Toggle right rail (live signals)"],
      ["Ctrl \\", "Toggle bottom live-tail rail"],
      ["Ctrl .", "Pause / resume live feed"],
    ],
  },
  {
    title: "View zoom",
    rows: [
      ["Ctrl =", "Zoom in"],
      ["Ctrl -", "Zoom out"],
    ],
  },
  {
    title: "Command palette",
    rows: [
      ["↑ ↓", "Move through the commands"],
      ["Enter", "Run the chosen command"],
      ["Ctrl Space", "Re-focus the search"],
    ],
  },
];

/** Mounted while open (the overlays are their own chunk, fetched on first use). */
export function ShortcutSheet() {
  useReturnFocus();
  return (
    <Dialog.Root open onOpenChange={(o) => navActions().setOverlay(o ? "shortcuts" : null)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog shortcut-sheet" aria-describedby={undefined}>
          <Dialog.Title>Keyboard shortcuts</Dialog.Title>
          {SHORTCUT_SECTIONS.map((section) => (
            <section key={section.title} aria-label={section.title}>
              <h4>{section.title}</h4>
              <table className="shortcut-table">
                <tbody>
                  {section.rows.map(([k, what]) => (
                    <tr key={k + what}>
                      <td>
                        <kbd>{k}</kbd>
                      </td>
                      <td>{what}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </section>
          ))}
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

const dateText = (ms: number) => new Date(ms).toISOString().slice(0, 10);

/** An engine action of the palette: the command, then a success or failure toast. */
async function engineAction(command: CommandName, done: string, failed: string, demo: string): Promise<void> {
  if (!inShell()) {
    notify({ intent: "info", title: demo });
    return;
  }
  try {
    await call(command as "engine_restart");
    notify({ intent: "success", title: done });
  } catch (err) {
    notify({ intent: "error", title: failed, description: errorText(err) });
  }
}

async function applyFromPalette(id: string): Promise<void> {
  const p = allProfiles().find((x) => x.id === id);
  if (!p || (!p.builtin && p.rules.length === 0)) {
    notify({ intent: "warn", title: "Profile has no rules to apply." });
    return;
  }
  const r = await applyProfile(p);
  if (r.ok) {
    notify({ intent: "success", ...appliedText(p.name, r) });
  } else {
    notify({ intent: "error", title: "Profile apply failed", description: r.error });
  }
}

/** Saves the rules in force as a custom profile; answers whether it was stored. */
export function saveRulesAsProfile(name: string, now: number): boolean {
  const rules = useUiStore.getState().rules as unknown as Profile["rules"];
  const p: Profile = {
    id: `custom-${now}`,
    name,
    mode: "balanced",
    description: `Rules snapshot from command palette on ${dateText(now)}`,
    builtin: false,
    rules: [...rules],
    created_at: now,
  };
  writeCustomProfiles([...readCustomProfiles(), p]);
  const stored = readCustomProfiles().some((x) => x.id === p.id);
  if (stored) notify({ intent: "success", title: `Profile “${name}” saved`, description: `${rules.length} rules captured` });
  else notify({ intent: "error", title: "Failed to save profile", description: "The browser's storage did not keep it." });
  return stored;
}

async function copyPaletteViewLink(panel: string): Promise<void> {
  try {
    const { shareText } = await import("../app/linkOpen");
    await navigator.clipboard.writeText(shareText(panel));
    notify({ intent: "success", title: "View link copied", description: "Paste into a browser or send to a teammate" });
  } catch (err) {
    notify({ intent: "error", title: "View link could not be copied", description: errorText(err) });
  }
}

/** Ctrl+Space: search and run any command; arrows move, Enter runs, Esc closes. */
export function CommandPalette() {
  const [q, setQ] = useState("");
  const [at, setAt] = useState(0);
  const [naming, setNaming] = useState<string | null>(null);
  useReturnFocus();
  const split = useUi((s) => s.split.enabled);
  const setSplit = useUi((s) => s.setSplit);
  const lockdownOn = useUi((s) => s.lockdownEnabled);
  const panel = useActivePanel();
  const close = () => navActions().setOverlay(null);
  const commands = useMemo<PaletteCommand[]>(() => {
    const after = (fn: () => void) => () => {
      close();
      fn();
    };
    return paletteCommands({
      panels: PANEL_IDS.filter((p) => p !== "intel" || featureFlags().ioc),
      theme: currentTheme(),
      density: currentDensity(),
      lockdownEnabled: lockdownOn,
      splitEnabled: split,
      profiles: allProfiles().map((p) => ({ id: p.id, name: p.name })),
      act: {
        goTo: (p) => after(() => goTo(p))(),
        setTheme: (id) => after(() => setTheme(id))(),
        setDensity: (id) => after(() => setDensity(id))(),
        clearFeed: after(() => {
          clearFeed();
          notify({ intent: "success", title: "Live feed cleared" });
        }),
        lockdown: (enable) => (enable ? navActions().setOverlay("lockdown") : after(() => void setLockdown(false))()),
        toggleSplit: after(() => setSplit({ enabled: !split })),
        copyViewLink: after(() => void copyPaletteViewLink(panel)),
        resetPreferences: after(() => {
          resetLook();
          notify({ intent: "success", title: "Preferences reset", description: "Theme, density — restored to defaults" });
          window.setTimeout(() => window.location.reload(), 300);
        }),
        restartEngine: after(() => void engineAction("engine_restart", "Engine restarted", "Engine restart failed", BROWSER_DEMO.restartEngine)),
        reloadRules: after(() => void engineAction("engine_reload_rules", "Rules reloaded", "Rules reload failed", BROWSER_DEMO.reloadRules)),
        clearEngineCache: after(() => void engineAction("engine_clear_cache", "Engine cache cleared", "Cache clear failed", BROWSER_DEMO.clearCaches)),
        applyProfile: (id) => after(() => void applyFromPalette(id))(),
        saveProfile: () => setNaming(`Snapshot ${dateText(Date.now())}`),
        replayTour: after(replayTour),
        showShortcuts: () => navActions().setOverlay("shortcuts"),
      },
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- rebuilt when what the labels show changes
  }, [split, lockdownOn, panel]);
  const items = matchCommands(q, commands);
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
  const saveNamed = () => {
    if (naming === null) return;
    const name = naming.trim() || `Snapshot ${dateText(Date.now())}`;
    if (saveRulesAsProfile(name, Date.now())) close();
  };
  let group = "";
  return (
    <Dialog.Root open onOpenChange={(o) => navActions().setOverlay(o ? "palette" : null)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog palette" aria-describedby={undefined} onCloseAutoFocus={(e) => e.preventDefault()}>
          <Dialog.Title className="sr-only">Command palette</Dialog.Title>
          {naming !== null ? (
            <form
              className="palette-naming"
              onSubmit={(e) => {
                e.preventDefault();
                saveNamed();
              }}
            >
              <label>
                Profile name <input autoFocus value={naming} maxLength={120} onChange={(e) => setNaming(e.target.value)} />
              </label>
              <button type="submit">Save</button>
              <button type="button" className="ghost" onClick={() => setNaming(null)}>
                Cancel
              </button>
            </form>
          ) : (
            <>
              <input
                autoFocus
                type="search"
                placeholder="Search commands…"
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
              {items.length === 0 ? (
                <p className="muted palette-empty">{`No matches for ${q.trim()}`}</p>
              ) : (
                <ul id="palette-results" role="listbox" aria-label="Results">
                  {items.map((item, i) => {
                    const head = item.group !== group ? item.group : null;
                    group = item.group;
                    return (
                      <li
                        key={item.id}
                        id={`palette-${item.id}`}
                        role="option"
                        aria-selected={i === chosen}
                        data-group={head ?? undefined}
                        className={i === chosen ? "chosen" : undefined}
                        onMouseMove={() => i !== chosen && setAt(i)}
                        onClick={item.run}
                      >
                        {item.label}
                        {item.hint && <span className="muted palette-hint"> — {item.hint}</span>}
                      </li>
                    );
                  })}
                </ul>
              )}
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** Lockdown asks first and takes the typed word; the palette and the Dashboard's Disconnect card open it. */
export function LockdownDialog() {
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const close = () => navActions().setOverlay(null);
  const ok = confirmsLockdown(typed);
  const enable = async () => {
    if (!ok) return;
    setBusy(true);
    const done = await setLockdown(true);
    setBusy(false);
    if (done) close();
  };
  return (
    <Dialog.Root open onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog lockdown-dialog" aria-describedby={undefined} data-testid="lockdown-dialog">
          <Dialog.Title>{LOCKDOWN_TEXTS.askTitle}</Dialog.Title>
          <p>{LOCKDOWN_TEXTS.askBody}</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void enable();
            }}
          >
            <label>
              {LOCKDOWN_TEXTS.typePrompt}{" "}
              <input autoFocus value={typed} maxLength={64} autoComplete="off" spellCheck={false} onChange={(e) => setTyped(e.target.value)} />
            </label>
            <footer className="dialog-actions">
              <button type="button" className="ghost" onClick={close}>
                Cancel
              </button>
              <button type="submit" disabled={!ok || busy}>
                Enable Lockdown
              </button>
            </footer>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
