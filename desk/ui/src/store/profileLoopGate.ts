// Mounts the profile loops once for the page's lifetime, but loads their code
// only when there is something for them to do: a stored schedule, or network
// auto-switch turned on. Until then a change of those settings is watched.
// Also the status bar's name of the active profile, which needs no more than
// the stored keys.

import { useEffect, useState } from "react";
import { profileLabel } from "../lib/format";
import { log } from "../lib/log";
import { ACTIVE_KEY, AUTOSWITCH_KEY, BINDINGS_KEY, CUSTOM_KEY, SCHEDULES_KEY, storedActiveProfile } from "../lib/profileKeys";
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

const activeLabel = () => {
  const a = storedActiveProfile(readText);
  return profileLabel(a.id, a.customName);
};

/** The status bar's name of the active profile, following every change. */
export function useActiveProfileLabel(): string {
  const [label, setLabel] = useState(activeLabel);
  useEffect(() => onPrefChange((key) => (key === null || key === ACTIVE_KEY || key === CUSTOM_KEY) && setLabel(activeLabel())), []);
  return label;
}
