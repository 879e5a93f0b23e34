// The live pipeline's judges: the page's domain-name heuristics and the JA4
// fingerprints that indicator matches named. The heuristics are their own
// chunk, fetched when the first name is asked about (the first load stays
// small); once they arrive `onReady` lets the pipeline judge its flows again,
// so no flow keeps a verdict made without them. The JA4 judge answers
// "unknown" until intel has been read.

import { isPlainObject } from "../lib/guards";
import type { SeverityJudges } from "./severity";
import type { UiState } from "./uiStore";

type IntelView = Pick<UiState, "intelMatches" | "intelStats">;

/** The fingerprints of matches made on "ja4", from the store's match list (recomputed when the list changes). */
function ja4Set(): (matches: IntelView["intelMatches"]) => ReadonlySet<string> {
  let seen: unknown = null;
  let set: ReadonlySet<string> = new Set();
  return (matches) => {
    if (matches !== seen) {
      seen = matches;
      const out = new Set<string>();
      for (const m of matches) {
        if (isPlainObject(m) && typeof m.matched_on === "string" && m.matched_on.toLowerCase() === "ja4" && typeof m.matched_value === "string") {
          out.add(m.matched_value);
        }
      }
      set = out;
    }
    return set;
  };
}

/** Intel counts as loaded once the statistics were read or a match arrived. */
export const intelLoaded = (s: IntelView): boolean =>
  s.intelStats.last_updated !== null || s.intelStats.entry_count > 0 || s.intelMatches.length > 0;

export function makeJudges(
  read: () => IntelView,
  loadDomainRisk: () => Promise<(name: string) => "high" | "unusual" | null>,
  onReady: () => void = () => {},
): SeverityJudges {
  let risk: ((name: string) => "high" | "unusual" | null) | null = null;
  let loading = false;
  const load = () => {
    loading = true;
    loadDomainRisk().then(
      (fn) => {
        risk = fn;
        onReady();
      },
      // A failed fetch is tried again with the next name.
      () => (loading = false),
    );
  };
  const fingerprints = ja4Set();
  return {
    domainRisk: (name) => {
      if (risk) return risk(name);
      if (!loading) load();
      return null;
    },
    ja4KnownBad: (ja4) => {
      const s = read();
      if (fingerprints(s.intelMatches).has(ja4)) return true;
      return intelLoaded(s) ? false : null;
    },
  };
}
