// The install progress the update notice shows, from the shell's
// "update-progress" payload: downloaded ÷ total, at most 1, 0 while the total
// is not known yet. A payload of any other shape leaves the progress alone.

export function progressOf(payload: unknown, previous: number): number {
  if (typeof payload !== "object" || payload === null) return previous;
  const { downloaded, total } = payload as { downloaded?: unknown; total?: unknown };
  if (typeof downloaded !== "number" || typeof total !== "number" || !Number.isFinite(downloaded) || !Number.isFinite(total)) return previous;
  if (total <= 0 || downloaded <= 0) return 0;
  return Math.min(1, downloaded / total);
}

export const UPDATE_DISMISSED_PREFIX = "quarnel-update-dismissed-";

/** The storage key that hides one version's notice ("Later"). */
export const dismissedKey = (version: string): string => `${UPDATE_DISMISSED_PREFIX}${version}`;

/** "<error> The current version is unaffected." ("Couldn't complete the update." when the error says nothing). */
export const installErrorText = (error: string): string =>
  `${error.trim() === "" ? "Couldn't complete the update." : error.trim()} The current version is unaffected.`;
