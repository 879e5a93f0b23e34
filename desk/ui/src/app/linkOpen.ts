// Opening view links and deep links, and sharing the current view: loaded
// through withLinkOpener of ./links when the first link comes.

import { parseDeepLink, type DeepLink } from "../lib/deepLink";
import { errorText } from "../lib/errors";
import { isPlainObject } from "../lib/guards";
import { log } from "../lib/log";
import { isPanelId, PANEL_LABELS } from "../lib/panels";
import { readSession, writeSession } from "../lib/prefs";
import { browserViewLink, cleanFilters, filterStorageKey, parseViewLink, shellViewLink, type ViewLink } from "../lib/viewLink";
import { broadcast } from "../shell/bridge";
import { PAGE_SIGNALS } from "../shell/events";
import { useNav } from "../store/nav";
import { notify } from "../store/toasts";
import { leaveSplit } from "./links";

export { startLinksOnce } from "../lib/deepLink";

/** A link the page cannot open is said where the operator looks, not only in the console. */
function refused(what: "view-link" | "deep-link", error: string): void {
  log.warn(what, error);
  notify({ intent: "warn", title: "Link not opened", description: error, durationMs: 8000 });
}

export function openViewLink(view: ViewLink): boolean {
  if (!isPanelId(view.panel)) {
    refused("view-link", `unknown panel: ${view.panel}`);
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
  else refused("view-link", parsed.error);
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

/** Handles one link text; a link that fails to parse is said and ignored. */
export function handleDeepLinkText(text: unknown): void {
  if (typeof text !== "string") return;
  const parsed = parseDeepLink(text);
  if (parsed.ok) applyDeepLink(parsed.value);
  else refused("deep-link", parsed.error);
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
