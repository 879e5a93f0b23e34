// Flow tallies over the live store that the Dashboard's live part and the
// canvas widgets (on the Dashboard and on the Workspace screen) both use. A
// module of its own so the Workspace does not pull the rest of the Dashboard's
// live code with it.

/** A verdict that stopped the flow. */
export { isBlockedVerdict as isBlocked } from "../store/severity";

export const TIME_WINDOW_MS: Record<string, number> = { "5m": 5 * 60_000, "15m": 15 * 60_000, "1h": 3_600_000, "24h": 86_400_000 };

/** Flows last seen inside the time window ("all" keeps every flow). */
export function inWindow<T extends { lastSeen: number }>(flows: readonly T[], window: string, now: number): T[] {
  const span = TIME_WINDOW_MS[window];
  return span === undefined ? flows.slice() : flows.filter((f) => f.lastSeen >= now - span);
}

/** Flow counts per process, most first (ties by name). */
export function processCounts(flows: readonly { process: string }[]): Array<[string, number]> {
  const m = new Map<string, number>();
  for (const f of flows) m.set(f.process, (m.get(f.process) ?? 0) + 1);
  return [...m].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}
