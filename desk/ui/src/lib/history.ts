// The panel history behind back and forward: at most 50 entries, the oldest
// dropped; navigating to the current panel pushes nothing.

export const HISTORY_LIMIT = 50;

export interface PanelHistory {
  entries: string[];
  index: number;
}

export const startHistory = (panel: string): PanelHistory => ({ entries: [panel], index: 0 });

export const currentPanel = (h: PanelHistory): string => h.entries[h.index]!;

export function pushPanel(h: PanelHistory, panel: string): PanelHistory {
  if (currentPanel(h) === panel) return h;
  const entries = [...h.entries.slice(0, h.index + 1), panel];
  const cut = Math.max(0, entries.length - HISTORY_LIMIT);
  return { entries: entries.slice(cut), index: entries.length - 1 - cut };
}

export const canGoBack = (h: PanelHistory): boolean => h.index > 0;
export const canGoForward = (h: PanelHistory): boolean => h.index < h.entries.length - 1;
export const goBack = (h: PanelHistory): PanelHistory => (canGoBack(h) ? { ...h, index: h.index - 1 } : h);
export const goForward = (h: PanelHistory): PanelHistory => (canGoForward(h) ? { ...h, index: h.index + 1 } : h);

/** Up to four distinct panels visited before the current one, most recent first. */
export function recentPanels(h: PanelHistory): string[] {
  const current = currentPanel(h);
  const out: string[] = [];
  for (let i = h.index - 1; i >= 0 && out.length < 4; i--) {
    const p = h.entries[i]!;
    if (p !== current && !out.includes(p)) out.push(p);
  }
  return out;
}

export interface Crumb {
  panel: string;
  label: string;
  filters?: Record<string, unknown>;
  storageKey?: string;
}

/** Choosing a crumb cuts the trail after it. */
export function cutTrail(trail: readonly Crumb[], at: number): Crumb[] {
  return trail.slice(0, at + 1);
}
