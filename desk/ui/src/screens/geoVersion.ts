// Re-rendering on the page's geo cache, for every view that draws places.

import { useEffect, useState } from "react";
import { geoCache } from "../store/live";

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
