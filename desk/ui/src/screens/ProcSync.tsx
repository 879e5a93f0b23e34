// The process-filter sync toggle that Connections and Events share: a synced
// panel's process filter follows the page-wide one (and sets it); the choice
// is kept per panel for the session.

import { useState } from "react";
import { readSession, writeSession } from "../lib/prefs";
import { useUi } from "../store/uiStore";

export const syncKey = (panel: string) => `quarnel-filter-sync:${panel}`;

/** [synced, toggle]; turning sync on hands the panel's own process filter (if any) to the page. */
export function useProcSync(panel: string, ownProc: () => string | null): [boolean, () => void] {
  const [synced, setSynced] = useState(() => readSession(syncKey(panel)) === "1");
  const setGlobalProc = useUi((s) => s.setGlobalProcFilter);
  const toggle = () => {
    writeSession(syncKey(panel), synced ? "0" : "1");
    setSynced(!synced);
    if (!synced) {
      const own = ownProc();
      if (own) setGlobalProc(own);
    }
  };
  return [synced, toggle];
}

export function ProcSyncButton({ synced, onToggle }: { synced: boolean; onToggle(): void }) {
  return (
    <button
      type="button"
      className={synced ? "chip active" : "chip"}
      data-testid="proc-sync"
      title={synced ? "Synced — process filter shared across panels. Click to unsync." : "Independent — process filter local to this panel. Click to share."}
      onClick={onToggle}
    >
      {synced ? "Synced" : "Independent"}
    </button>
  );
}
