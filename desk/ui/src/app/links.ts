// Choosing a screen. Opening view and deep links and sharing the current view
// live in ./linkOpen, loaded the first time a link comes or Share is pressed:
// their parsers are not part of the first load.

import { log } from "../lib/log";
import type { PanelId } from "../lib/panels";
import { useNav } from "../store/nav";
import { useUiStore } from "../store/uiStore";

/** Leaves split view before a link takes over the main area. */
export function leaveSplit(): void {
  const { split, setSplit } = useUiStore.getState();
  if (split.enabled) setSplit({ enabled: false });
}

/**
 * Every way of choosing a screen (sidebar, palette, keys, top rail, ribbon)
 * goes through here: it leaves split view first, so what the breadcrumb and
 * the sidebar say is what the main area shows.
 */
export function goTo(panel: PanelId, opts?: { resetTrail?: boolean }): void {
  leaveSplit();
  useNav.getState().open(panel, opts);
}

/** Choosing a breadcrumb is navigating too. */
export function chooseCrumb(index: number): void {
  leaveSplit();
  useNav.getState().chooseCrumb(index);
}

export function goBack(): void {
  leaveSplit();
  useNav.getState().back();
}

export function goForward(): void {
  leaveSplit();
  useNav.getState().forward();
}

export function drillDown(d: { tab: PanelId; storageKey?: string; filters?: Record<string, unknown>; label: string }): void {
  leaveSplit();
  useNav.getState().drilldown(d);
}

/** Opens Connections filtered, with a crumb. */
export function drillConnections(filters: Record<string, unknown>, label: string): void {
  drillDown({ tab: "connections", storageKey: "conn:filters", filters, label });
}

/** The link opener, loaded once; calls made while it loads keep their order. */
let opener: Promise<typeof import("./linkOpen")> | undefined;
export function withLinkOpener(use: (m: typeof import("./linkOpen")) => void): void {
  opener ??= import("./linkOpen");
  opener.then(use, (err: unknown) => log.warn("links", `the link opener could not be loaded: ${String(err)}`));
}
