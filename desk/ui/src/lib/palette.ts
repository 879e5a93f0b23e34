// The command palette's list and its matching, kept pure: the palette hands
// in what the page shows now (panels, theme, density, lockdown, split view,
// profiles) and the actions to run, and gets the commands in their groups.
// A query matches when, trimmed and lower-cased, it is a substring of a
// command's search text: its group word, label and identifiers.

import { PANEL_LABELS, type PanelId } from "./panels";
import { DENSITY_OPTIONS, THEMES } from "./themes";

export type PaletteGroup = "Navigate" | "Theme" | "Density" | "Actions";

export interface PaletteCommand {
  id: string;
  group: PaletteGroup;
  label: string;
  hint?: string;
  /** Extra identifiers the search text carries (a theme or profile id, say). */
  keys?: string;
  run(): void;
}

export function searchText(c: Pick<PaletteCommand, "group" | "label" | "id" | "keys">): string {
  return `${c.group} ${c.label} ${c.id} ${c.keys ?? ""}`.toLowerCase();
}

export function matchCommands<T extends PaletteCommand>(query: string, commands: readonly T[]): T[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...commands];
  return commands.filter((c) => searchText(c).includes(needle));
}

export interface PaletteProfile {
  id: string;
  name: string;
}

export interface PaletteContext {
  panels: readonly PanelId[];
  theme: string;
  density: string;
  lockdownEnabled: boolean;
  splitEnabled: boolean;
  profiles: readonly PaletteProfile[];
  act: {
    goTo(p: PanelId): void;
    setTheme(id: string): void;
    setDensity(id: string): void;
    clearFeed(): void;
    lockdown(enable: boolean): void;
    toggleSplit(): void;
    copyViewLink(): void;
    resetPreferences(): void;
    restartEngine(): void;
    reloadRules(): void;
    clearEngineCache(): void;
    applyProfile(id: string): void;
    saveProfile(): void;
    replayTour(): void;
    showShortcuts(): void;
  };
}

/** Every command of the palette, in group order. */
export function paletteCommands(ctx: PaletteContext): PaletteCommand[] {
  const a = ctx.act;
  const out: PaletteCommand[] = ctx.panels.map((p) => ({
    id: `go-${p}`,
    group: "Navigate",
    label: `Go to ${PANEL_LABELS[p]}`,
    keys: p,
    run: () => a.goTo(p),
  }));
  const looks: Array<[PaletteGroup, ReadonlyArray<{ id: string; label: string; description: string }>, string, (id: string) => void]> = [
    ["Theme", THEMES, ctx.theme, a.setTheme],
    ["Density", DENSITY_OPTIONS, ctx.density, a.setDensity],
  ];
  for (const [group, options, current, choose] of looks) {
    for (const o of options) {
      out.push({
        id: `${group.toLowerCase()}-${o.id}`,
        group,
        label: `${group}: ${o.label}${o.id === current ? " (current)" : ""}`,
        hint: o.description,
        keys: o.id,
        run: () => choose(o.id),
      });
    }
  }
  const action = (id: string, label: string, run: () => void, hint?: string, keys?: string): PaletteCommand => ({
    id,
    group: "Actions",
    label,
    run,
    ...(hint ? { hint } : {}),
    ...(keys ? { keys } : {}),
  });
  out.push(
    action("clear-feed", "Clear feed", a.clearFeed, "Reset flows + stats; engine slice + filters preserved"),
    ctx.lockdownEnabled
      ? action("lockdown", "Lift lockdown", () => a.lockdown(false))
      : action("lockdown", "Lockdown — block all new outbound", () => a.lockdown(true)),
    action("split", ctx.splitEnabled ? "Exit split view" : "Split view (two panels)", a.toggleSplit),
    action("copy-view-link", "Copy view link", a.copyViewLink, "Share this panel and its filters"),
    action("reset-preferences", "Reset all preferences (reload)", a.resetPreferences, "Theme, density — restored to defaults"),
    action("restart-engine", "Restart engine", a.restartEngine),
    action("reload-rules", "Reload rules from disk", a.reloadRules),
    action("clear-engine-cache", "Clear engine cache", a.clearEngineCache),
  );
  for (const p of ctx.profiles) {
    out.push(action(`profile-${p.id}`, `Apply profile: ${p.name}`, () => a.applyProfile(p.id), undefined, p.id));
  }
  out.push(
    action("save-profile", "Save current rules as profile…", a.saveProfile),
    action("replay-tour", "Replay welcome tour", a.replayTour),
    action("shortcuts", "Keyboard shortcuts", a.showShortcuts, "Show every shortcut"),
  );
  return out;
}
