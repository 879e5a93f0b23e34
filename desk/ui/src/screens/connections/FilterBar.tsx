// The filter bar of Connections (search, verdict, protocol, application,
// process, user, security class, AI services, the process-filter sync) and
// the chips of the filters set, each removable.

import { useMemo } from "react";
import { filterChips, l7Counts, PROTOCOLS, VERDICTS } from "../../lib/connections";
import { SEC_CLASSES, SEC_LABELS, secClassOf } from "../../lib/flowTraits";
import type { Flow } from "../../store/pipeline";
import { WireInput, WireOption } from "../../widgets/WireField";
import { WireText } from "../../widgets/WireText";
import { ProcSyncButton } from "../ProcSync";
import type { ConnState } from "./state";

export function FilterBar({ flows, conn }: { flows: readonly Flow[]; conn: Pick<ConnState, "view" | "act" | "synced" | "toggleSync"> }) {
  const { view, act } = conn;
  const filters = view.filters;
  const patch = act.patch;
  const processes = useMemo(() => [...new Set(flows.map((f) => f.process))].sort(), [flows]);
  const users = useMemo(() => [...new Set(flows.map((f) => f.user_name).filter(Boolean))].sort(), [flows]);
  const l7s = useMemo(() => l7Counts(flows), [flows]);
  const classCounts = useMemo(() => {
    const m = new Map<string, number>();
    for (const f of flows) {
      const c = secClassOf(f);
      if (c) m.set(c, (m.get(c) ?? 0) + 1);
    }
    return m;
  }, [flows]);
  return (
    <>
      <div className="filter-bar" role="search" data-tour="connections-filter">
        <WireInput type="search" aria-label="Search" placeholder="Search process, src, dst, port…" value={filters.search ?? ""} onValue={(v) => patch({ search: v })} />
        <select aria-label="Verdict" value={filters.verdict ?? ""} onChange={(e) => patch({ verdict: e.target.value })}>
          <option value="">All verdicts</option>
          {VERDICTS.map((v) => (
            <option key={v}>{v}</option>
          ))}
        </select>
        <select aria-label="Protocol" value={filters.protocol ?? ""} onChange={(e) => patch({ protocol: e.target.value })}>
          <option value="">All protocols</option>
          {PROTOCOLS.map((v) => (
            <option key={v}>{v}</option>
          ))}
        </select>
        <select aria-label="Application" value={filters.l7 ?? ""} onChange={(e) => patch({ l7: e.target.value })}>
          <option value="">Any application</option>
          {filters.l7 && !l7s.some(([k]) => k.toLowerCase() === filters.l7!.toLowerCase()) && <WireOption value={filters.l7} />}
          {l7s.map(([k, n]) => (
            <WireOption key={k} value={k} label={`${k} (${n})`} />
          ))}
        </select>
        <select aria-label="Process" value={filters.proc ?? ""} onChange={(e) => patch({ proc: e.target.value })}>
          <option value="">All processes</option>
          {filters.proc && !processes.includes(filters.proc) && <WireOption value={filters.proc} />}
          {processes.map((p) => (
            <WireOption key={p} value={p} />
          ))}
        </select>
        {users.length > 0 && (
          <select aria-label="User" value={filters.user ?? ""} onChange={(e) => patch({ user: e.target.value })}>
            <option value="">All users</option>
            {users.map((u) => (
              <WireOption key={u} value={u} />
            ))}
          </select>
        )}
        {SEC_CLASSES.filter((c) => classCounts.has(c)).map((c) => (
          <button key={c} type="button" className={filters.secClass === c ? "chip active" : "chip"} onClick={() => patch({ secClass: filters.secClass === c ? undefined : c })}>
            {SEC_LABELS[c]} {classCounts.get(c)}
          </button>
        ))}
        <button type="button" className={filters.ai ? "chip active" : "chip"} onClick={() => patch({ ai: filters.ai ? undefined : true })}>
          AI services
        </button>
        <button type="button" className="ghost" onClick={() => act.setFilters({})}>
          Clear all
        </button>
        <ProcSyncButton synced={conn.synced} onToggle={conn.toggleSync} />
      </div>
      <div className="chips" data-testid="filter-chips">
        {filterChips(filters).map(([k, text]) => (
          <button key={k} type="button" className="chip" aria-label={`Remove ${text}`} onClick={() => patch({ [k]: undefined })}>
            <WireText text={text} max={60} /> ×
          </button>
        ))}
      </div>
    </>
  );
}
