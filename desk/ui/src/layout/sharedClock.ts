// One clock per period shared by all its readers: a table's age cells each
// read it, and only they draw again on a tick, not the screen around them.
// Apart from useNow so the frame's first script does not carry it.

import { useSyncExternalStore } from "react";

const clocks = new Map<number, { now: number; readers: Set<() => void>; id: number }>();

function readClock(ms: number, reader: () => void): () => void {
  let c = clocks.get(ms);
  if (!c) {
    const clock = { now: clockNow(ms), readers: new Set<() => void>(), id: 0 };
    clock.id = window.setInterval(() => {
      clock.now = Date.now();
      clock.readers.forEach((r) => r());
    }, ms);
    clocks.set(ms, clock);
    c = clock;
  }
  c.readers.add(reader);
  const held = c;
  return () => {
    held.readers.delete(reader);
    if (held.readers.size === 0) {
      window.clearInterval(held.id);
      clocks.delete(ms);
    }
  };
}

// The time read before a clock has readers, kept for a period so that two
// reads in one render agree.
const unread = new Map<number, number>();
function clockNow(ms: number): number {
  const c = clocks.get(ms);
  if (c) return c.now;
  const now = Date.now();
  const last = unread.get(ms);
  if (last !== undefined && now - last < ms) return last;
  unread.set(ms, now);
  return now;
}

/** The wall clock of a period shared by every reader: the time of its last tick. */
export function useSharedNow(ms: number): number {
  return useSyncExternalStore(
    (reader) => readClock(ms, reader),
    () => clockNow(ms),
  );
}
