// Why a card shows no figures, said in place and once: the command is not in
// this build, its read failed, or no answer came yet. A card never shows a
// default record as if it had been read.

import { errorText, isNotAvailable } from "../lib/errors";
import { WireText } from "./WireText";

/** Where a card's read stands: read, not carried by this build, failed, not answered yet, or (outside the shell) not there to read. */
export type ReadState = { kind: "read" } | { kind: "unavailable" } | { kind: "failed"; error: string } | { kind: "waiting" } | { kind: "browser" };

/** Outside the shell, for a card that has no local copy to show. */
export const BROWSER_STATE: ReadState = { kind: "browser" };

/** The state of a command read in the shell (outside it the card's local copy is always read). */
export function readState(shell: boolean, q: { data: unknown; error: Error | null }): ReadState {
  if (!shell) return { kind: "read" };
  if (q.error && isNotAvailable(q.error)) return { kind: "unavailable" };
  if (q.data !== undefined) return { kind: "read" };
  if (q.error) return { kind: "failed", error: errorText(q.error) };
  return { kind: "waiting" };
}

/**
 * Says in place, once, why a card shows no figures: the command is not in
 * this build, its read failed, or no answer came yet. Never a default
 * figure in place of one that was not read.
 */
export function ReadNote({ what, state }: { what: string; state: ReadState }) {
  if (state.kind === "read") return null;
  const text =
    state.kind === "browser"
      ? `${what}: the real status exists only in the desktop application.`
      : state.kind === "unavailable"
      ? `${what}: not available yet in this build.`
      : state.kind === "failed"
        ? `${what}: could not be read — ${state.error}`
        : `${what}: reading…`;
  return (
    <p className={state.kind === "failed" ? "warn" : "muted"} data-testid="read-note" data-state={state.kind}>
      <WireText text={text} wrap max={400} />
    </p>
  );
}
