// What the Dashboard's chunks share: the drill into Connections and the
// stored open/closed preferences.

import { useEffect, useState } from "react";
import { readFlag, writeText } from "../../lib/prefs";
import { geoCache } from "../../store/live";
import { navActions } from "../../store/nav";

/** Opens Connections filtered, with a crumb. */
export function drillConnections(filters: Record<string, unknown>, label: string): void {
  navActions().drilldown({ tab: "connections", storageKey: "conn:filters", filters, label });
}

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

/** Re-renders when the page's geo cache learns an address. */
export function useGeoVersion(): number {
  const [n, setN] = useState(0);
  useEffect(() => {
    const off = geoCache.subscribe(() => setN((x) => x + 1));
    return () => {
      off();
    };
  }, []);
  return n;
}
