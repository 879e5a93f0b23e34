// Connections: every flow the page knows of, as a table or rolled up by
// process, with filters, presets, bulk blocks and the detail sheet. The parts
// live in connections/; their state is held once, in connections/state.ts.

import { useMemo } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { sortFlows, visibleColumns, type CountryText } from "../lib/columns";
import { blockPending, groupingSuggestion, matchFlow } from "../lib/connections";
import { isEstimated } from "../lib/geo";
import { blockApp } from "../shell/blockActions";
import { blockedDestinations, blockedPaths } from "../shell/rules";
import { geoCache } from "../store/live";
import { useLiveUiPick } from "../store/uiStore";
import { DetailSheet, EntityMenu, useConfirm } from "./connectionParts";
import { FilterBar } from "./connections/FilterBar";
import { FlowTable } from "./connections/FlowTable";
import { GroupedView } from "./connections/GroupedView";
import { BulkBar, ConnHeader, GroupHint } from "./connections/Header";
import { useConnectionsState } from "./connections/state";
import { useGeoVersion } from "./geoVersion";

export default function ConnectionsScreen() {
  const { flows, flowsSeen, eventRate, rules, running } = useLiveUiPick((s) => ({
    flows: s.flows,
    flowsSeen: s.flowsSeen,
    eventRate: s.eventRate,
    rules: s.rules,
    running: s.engineStatus.engine_running === true,
  }));
  const conn = useConnectionsState();
  const { view, act } = conn;
  const [confirm, confirmNode] = useConfirm();
  const geoVersion = useGeoVersion();
  const country = useMemo(() => {
    void geoVersion;
    return (ip: string): CountryText | null => {
      const r = ip ? geoCache.get(ip) : undefined;
      return r?.country_code ? { code: r.country_code, estimated: isEstimated(r) } : null;
    };
  }, [geoVersion]);
  const { filters, sort, vis, pinned, order, widths } = view;
  const shown = useMemo(
    () => sortFlows(flows.filter((f) => matchFlow(f, filters, (ip) => country(ip)?.code ?? null)), sort, country),
    [flows, filters, sort, country],
  );
  const columns = useMemo(() => visibleColumns(vis, pinned, order, widths), [vis, pinned, order, widths]);
  const paths = useMemo(() => blockedPaths(rules), [rules]);
  const dests = useMemo(() => blockedDestinations(rules), [rules]);
  const suggestion = !view.grouped && !view.hintOff ? groupingSuggestion(shown, eventRate) : null;
  const chosen = shown.filter((f) => view.selected.has(f.uid));
  const detailFlow = view.detail ? flows.find((f) => f.uid === view.detail) : undefined;

  return (
    <ScreenFrame panel="connections">
      <ConnHeader conn={conn} shown={shown} total={flows.length} seen={flowsSeen} running={running} columns={columns} />
      <FilterBar flows={flows} conn={conn} />
      {suggestion && <GroupHint text={suggestion} act={act} />}
      {view.selecting && <BulkBar chosen={chosen} rules={rules} act={act} />}
      {view.grouped ? (
        <GroupedView
          flows={shown}
          view={view}
          act={act}
          onBlock={(g) => void blockApp({ path: g.path, pid: g.flows.find((f) => f.pid !== null)?.pid ?? null, name: g.process }, confirm)}
        />
      ) : (
        <FlowTable
          flows={shown}
          columns={columns}
          pinned={pinned}
          sort={sort}
          onSort={act.sortBy}
          onResize={act.resize}
          onDrop={act.dropOn}
          country={country}
          selecting={view.selecting}
          selected={view.selected}
          onToggle={act.toggleSelected}
          onOpen={act.openDetail}
          onMenu={act.openMenu}
          pending={(f) => blockPending(f, paths, dests)}
        />
      )}
      {view.menu && <EntityMenu at={view.menu.at} entity={view.menu.entity} confirm={confirm} onClose={act.closeMenu} />}
      {detailFlow && <DetailSheet flow={detailFlow} onClose={() => act.openDetail(null)} confirm={confirm} />}
      {confirmNode}
    </ScreenFrame>
  );
}
