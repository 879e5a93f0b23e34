import { startTransition, useEffect, useState, useSyncExternalStore } from "react";

/**
 * The wall clock, re-read every `ms` milliseconds while the component is mounted.
 * A tick only ages the times shown, so it redraws at transition priority: a
 * screen that reads the clock never holds up a key press or a frame.
 */
export function useNow(ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => startTransition(() => setNow(Date.now())), ms);
    return () => window.clearInterval(id);
  }, [ms]);
  return now;
}

// One clock per period for every reader of it: a table's age cells each read
// it, and only they draw again on a tick, not the screen around them.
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
