// Mounts the profile loops once for the page's lifetime, but loads their code
// only when there is something for them to do: a stored schedule, or network
// auto-switch turned on. Until then a change of those settings is watched.

import { log } from "../lib/log";
import { AUTOSWITCH_KEY, BINDINGS_KEY, SCHEDULES_KEY } from "../lib/profileKeys";
import { onPrefChange, readText } from "../lib/prefs";

function needed(): boolean {
  const s = readText(SCHEDULES_KEY);
  return (!!s && s !== "[]") || readText(AUTOSWITCH_KEY) === "1";
}

export function mountProfileLoops(): () => void {
  let stop: (() => void) | null = null;
  let released = false;
  let loading = false;
  const load = () => {
    if (loading || !needed()) return;
    loading = true;
    import("./profileLoops").then(
      (m) => {
        if (!released) stop = m.startProfileLoops();
      },
      (err) => {
        loading = false;
        log.warn("profiles", `the profile loops could not be loaded: ${String(err)}`);
      },
    );
  };
  const release = onPrefChange((key) => {
    if (key === SCHEDULES_KEY || key === AUTOSWITCH_KEY || key === BINDINGS_KEY) load();
  });
  load();
  return () => {
    released = true;
    release();
    stop?.();
  };
}
