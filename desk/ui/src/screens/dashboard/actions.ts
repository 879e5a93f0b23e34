// What the Dashboard's chunks share: the stored open/closed preferences.

import { useState } from "react";
import { readFlag, writeText } from "../../lib/prefs";

/** A stored "1"/"0" preference as state; each change is written back. */
export function useStoredFlag(key: string, fallback: boolean): [boolean, (v: boolean) => void] {
  const [v, setV] = useState(() => readFlag(key, fallback));
  return [
    v,
    (next) => {
      writeText(key, next ? "1" : "0");
      setV(next);
    },
  ];
}
