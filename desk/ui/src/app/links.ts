// Opening view links and deep links, and sharing the current view.

import { parseDeepLink, type DeepLink } from "../lib/deepLink";
import { errorText } from "../lib/errors";
import { isPlainObject } from "../lib/guards";
import { log } from "../lib/log";
import { isPanelId, PANEL_LABELS, type PanelId } from "../lib/panels";
import { readSession, writeSession } from "../lib/prefs";
import { browserViewLink, cleanFilters, filterStorageKey, parseViewLink, shellViewLink, type ViewLink } from "../lib/viewLink";
import { broadcast } from "../shell/bridge";
import { PAGE_SIGNALS } from "../shell/events";
import { useNav } from "../store/nav";
import { notify } from "../store/toasts";
import { useUiStore } from "../store/uiStore";

/** Leaves split view before a link takes over the main area. */
function leaveSplit(): void {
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

export function openViewLink(view: ViewLink): boolean {
  if (!isPanelId(view.panel)) {
    log.warn("view-link", `unknown panel: ${view.panel}`);
    return false;
  }
  const key = filterStorageKey(view.panel);
  if (key) {
    const { filters, dropped } = cleanFilters(view.panel, view.filters);
    if (dropped.length > 0) log.warn("view-link", `filters refused: ${dropped.slice(0, 20).join(", ")}`);
    writeSession(key, JSON.stringify(filters));
  }
  leaveSplit();
  useNav.getState().open(view.panel);
  return true;
}

/** Opens the "#view=…" fragment of the page's address, if any, and removes it. */
export function openViewFromLocation(): void {
  const hash = window.location.hash;
  if (!hash.startsWith("#view=")) return;
  const parsed = parseViewLink(hash);
  if (parsed.ok) openViewLink(parsed.value);
  else log.warn("view-link", parsed.error);
  history.replaceState(null, "", window.location.pathname + window.location.search);
}

export function applyDeepLink(link: DeepLink): void {
  const nav = useNav.getState();
  switch (link.kind) {
    case "view":
      openViewLink(link.view);
      return;
    case "panel":
      leaveSplit();
      nav.open(link.panel);
      return;
    case "flow":
      leaveSplit();
      broadcast(PAGE_SIGNALS.selectFlow, { uid: link.uid });
      nav.open("inspector");
      return;
    case "rule-new":
      leaveSplit();
      nav.seedRuleEditor(link.seed);
      broadcast(PAGE_SIGNALS.openRuleEditor, link.seed);
      nav.open("rules");
      return;
  }
}

/** Handles one link text; a link that fails to parse is logged and ignored. */
export function handleDeepLinkText(text: unknown): void {
  if (typeof text !== "string") return;
  const parsed = parseDeepLink(text);
  if (parsed.ok) applyDeepLink(parsed.value);
  else log.warn("deep-link", parsed.error);
}

/** The filters a panel currently has in session storage. */
export function currentFilters(panel: string): Record<string, unknown> {
  const key = filterStorageKey(panel);
  if (!key) return {};
  try {
    const v: unknown = JSON.parse(readSession(key) ?? "{}");
    return isPlainObject(v) ? cleanFilters(panel, v).filters : {};
  } catch {
    return {};
  }
}

/** Both written forms of the link to a panel with its current filters, on two lines. */
export function shareText(panel: string): string {
  const filters = currentFilters(panel);
  return `${shellViewLink(panel, filters)}\n${browserViewLink(panel, filters)}`;
}

export async function copyViewLink(panel: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(shareText(panel));
    const label = isPanelId(panel) ? PANEL_LABELS[panel] : panel;
    notify({ intent: "success", title: "View link copied", description: `Paste anywhere to restore this ${label} view + filters.`, durationMs: 3000 });
  } catch (err) {
    notify({ intent: "error", title: "Couldn't copy view link", description: errorText(err), durationMs: 4000 });
  }
}
