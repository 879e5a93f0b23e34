// Connections rolled up by process: a header per process (its counts, top
// destination, application protocols, identity families and allowed/blocked
// split), with its flows listed beneath when it is open.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef } from "react";
import { groupByProcess, groupedRows, topUsers, type ProcessGroup } from "../../lib/connections";
import { destText } from "../../lib/flowTraits";
import type { Flow } from "../../store/pipeline";
import { WireText } from "../../widgets/WireText";
import { ROW_PX } from "./FlowTable";
import type { ConnActions, ConnView, GroupSort } from "./state";

const GROUP_PX = 64;

export function GroupedView({ flows, view, act, onBlock }: {
  flows: Flow[];
  view: Pick<ConnView, "groupSort" | "blockedOnly" | "expanded">;
  act: Pick<ConnActions, "setGroupSort" | "setBlockedOnly" | "toggleExpanded" | "setExpanded" | "openDetail" | "patch">;
  onBlock(g: ProcessGroup): void;
}) {
  const { groupSort: sort, blockedOnly, expanded: open } = view;
  const groups = useMemo(() => groupByProcess(flows, sort, blockedOnly), [flows, sort, blockedOnly]);
  const lines = useMemo(() => groupedRows(groups, open), [groups, open]);
  const users = useMemo(() => topUsers(flows), [flows]);
  // Only the lines in sight are drawn: with every group open the view holds every flow, and each publication
  // would otherwise re-render all of them. Headers wrap, so their height is measured rather than assumed.
  const box = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: lines.length,
    getScrollElement: () => box.current,
    estimateSize: (i) => (lines[i]?.kind === "group" ? GROUP_PX : ROW_PX),
    getItemKey: (i) => lines[i]?.key ?? i,
    overscan: 8,
  });
  const openRows = lines.length - groups.length;
  return (
    <div className="grouped" data-testid="grouped" data-groups={groups.length} data-open-rows={openRows}>
      <div className="grouped-tools">
        <select aria-label="Sort groups" value={sort} onChange={(e) => act.setGroupSort(e.target.value as GroupSort)}>
          <option value="conns">conns</option>
          <option value="blocked">blocked</option>
          <option value="recent">recent</option>
        </select>
        <label>
          <input type="checkbox" checked={blockedOnly} onChange={(e) => act.setBlockedOnly(e.target.checked)} /> Blocked only
        </label>
        <button type="button" className="ghost" onClick={() => act.setExpanded(new Set(groups.map((g) => g.process)))}>
          Expand all
        </button>
        <button type="button" className="ghost" onClick={() => act.setExpanded(new Set())}>
          Collapse all
        </button>
      </div>
      {users.length > 0 && (
        <div className="card" data-testid="by-user">
          <strong>By user</strong>
          {users.map(([u, n]) => (
            <button key={u} type="button" className="chip" onClick={() => act.patch({ user: u })}>
              <WireText text={u} max={40} /> {n}
            </button>
          ))}
        </div>
      )}
      <div ref={box} className="group-body" style={{ height: 480, overflow: "auto" }}>
        <div style={{ height: v.getTotalSize(), position: "relative" }}>
          {v.getVirtualItems().map((item) => {
            const line = lines[item.index]!;
            const at = { position: "absolute" as const, top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` };
            if (line.kind === "flow") {
              const f = line.flow;
              return (
                <div key={line.key} ref={v.measureElement} data-index={item.index} className="group-flow" data-process={line.group.process} style={at}>
                  <button type="button" className="ghost" onClick={() => act.openDetail(f.uid)}>
                    <WireText text={`${destText(f)}:${f.dst_port ?? ""} ${f.verdict}`} />
                  </button>
                </div>
              );
            }
            const g = line.group;
            return (
              <div key={line.key} ref={v.measureElement} data-index={item.index} className="group-card" data-process={g.process} style={at}>
                <button type="button" className="group-head" aria-expanded={open.has(g.process)} onClick={() => act.toggleExpanded(g.process)}>
                  <WireText text={g.process} max={40} /> · {g.flows.length} flows · {g.active} active ·{" "}
                  <span title={`${g.blocked} of this process's flows have a Block/Drop verdict`}>{g.blocked} blocked</span> · {g.bytes === null ? "—" : `${g.bytes} B`} ·{" "}
                  <WireText text={g.topDest} max={40} />
                  {g.l7.length > 0 && <span className="muted"> · {g.l7.slice(0, 6).join(", ")}</span>}
                  {g.l7.length > 6 && <span className="muted" title={`Also seen: ${g.l7.slice(6).join(", ")}`}> …</span>}
                  <span className="muted" data-testid="families">
                    {g.families.length === 0 ? " · no deep-inspection identities" : ` · ${g.families.map(([name, n]) => `${name} ${n}`).join(" · ")}`}
                  </span>
                  <span className="split" data-testid="split" title={`${g.allowed} allowed · ${g.blocked} blocked`}>
                    {" "}· {g.allowed} allowed / {g.blocked} blocked
                    <span className="split-bar" aria-hidden="true">
                      <span className="split-allowed" style={{ flexGrow: g.allowed }} />
                      <span className="split-blocked" style={{ flexGrow: g.blocked }} />
                    </span>
                  </span>
                </button>
                <button type="button" className="danger" onClick={() => onBlock(g)}>
                  Block <WireText text={g.process} max={40} />
                </button>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
