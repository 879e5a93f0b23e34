import { startTransition, useEffect, useState } from "react";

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

