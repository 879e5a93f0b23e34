// How long each visited screen took from being asked for to its first
// mount, for the Settings screen's Debug tab. One figure per panel (the
// first visit), so the table stays as small as the panel list.

const timings = new Map<string, number>();

/** Records a screen's first mount; later mounts keep the first figure. */
export function recordPanelTiming(panel: string, ms: number): void {
  if (!timings.has(panel) && Number.isFinite(ms) && ms >= 0) timings.set(panel, ms);
}

export const panelTimings = (): Array<[string, number]> => [...timings];
