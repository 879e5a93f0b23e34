import { Lock } from "lucide-react";
import { toggledIn } from "../lib/bounded";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { useNow } from "../layout/useNow";
import {
  blockPending,
  filterChips,
  flowsCsv,
  groupByProcess,
  groupedRows,
  groupingSuggestion,
  isBlockedVerdict,
  l7Counts,
  matchFlow,
  planAppBlocks,
  planDestBlocks,
  PROTOCOLS,
  readFilters,
  SEC_CLASSES,
  SEC_LABELS,
  secClassOf,
  VERDICTS,
  topUsers,
  type ConnFilters,
  type ProcessGroup,
} from "../lib/connections";
import {
  COLUMN_KEYS,
  COLUMNS,
  clampWidth,
  destText,
  dropColumn,
  ESTIMATED_COUNTRY,
  httpHost,
  MAX_WIDTH,
  MIN_WIDTH,
  nextSort,
  pinOffsets,
  rateTrend,
  readOrder,
  readPinned,
  readSort,
  readVisibility,
  readWidths,
  sortFlows,
  visibleColumns,
  type ColumnDef,
  type ColumnId,
  type CountryText,
  type Layout,
  type SortState,
  type Visibility,
  type Widths,
} from "../lib/columns";
import { ageText, formatRate } from "../lib/format";
import { isEstimated } from "../lib/geo";
import { readSession, writeSession } from "../lib/prefs";
import { ProcSyncButton, useProcSync } from "./ProcSync";
import { SavePresetButton, useStoredPresets } from "./SavePresetButton";
import { blockApp, runBulk } from "../shell/blockActions";
import { blockedDestinations, blockedPaths } from "../shell/rules";
import { geoCache } from "../store/live";
import { useGeoVersion } from "./geoVersion";
import type { Flow } from "../store/pipeline";
import { useUi, useUiPick } from "../store/uiStore";
import { WireInput, WireOption } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import { DetailSheet, EntityMenu, useConfirm, type Entity } from "./connectionParts";

const FILTER_KEY = "conn:filters";
const GROUP_KEY = "conn:group-by";
const ROW_PX = 28;

function loadFilters(): ConnFilters {
  try {
    return readFilters(JSON.parse(readSession(FILTER_KEY) ?? "{}"));
  } catch {
    return {};
  }
}

export default function ConnectionsScreen() {
  const { flows, flowsSeen, eventRate, rules, running } = useUiPick((s) => ({
    flows: s.flows,
    flowsSeen: s.flowsSeen,
    eventRate: s.eventRate,
    rules: s.rules,
    running: s.engineStatus.engine_running === true,
  }));
  const [filters, setFiltersState] = useState<ConnFilters>(loadFilters);
  const setFilters = (f: ConnFilters) => {
    setFiltersState(f);
    writeSession(FILTER_KEY, JSON.stringify(f));
  };
  const patch = (p: Partial<ConnFilters>) => {
    const next: ConnFilters = { ...filters, ...p };
    for (const k of Object.keys(next) as Array<keyof ConnFilters>) if (next[k] === undefined || next[k] === "") delete next[k];
    setFilters(next);
    if (synced && "proc" in p) setGlobalProc(next.proc ?? null);
  };
  const [grouped, setGrouped] = useState(() => readSession(GROUP_KEY) === "process");
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [hintOff, setHintOff] = useState(() => readSession("conn:rollup-hint-dismissed") === "1");
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; entity: Entity } | null>(null);
  const [detail, setDetail] = useState<string | null>(null);
  const [presets, setPresets] = useStoredPresets("connections");
  const [confirm, confirmNode] = useConfirm();
  const now = useNow(1000);
  const [synced, toggleSync] = useProcSync("connections", () => filters.proc ?? null);
  const globalProc = useUi((s) => s.globalProcFilter);
  const setGlobalProc = useUi((s) => s.setGlobalProcFilter);
  // A synced panel follows the page-wide process filter, and sets it.
  useEffect(() => {
    if (synced && (globalProc ?? undefined) !== filters.proc) patch({ proc: globalProc ?? undefined });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [synced, globalProc]);

  const [vis, setVis] = useState<Visibility>(() => readVisibility(readSession(COLUMN_KEYS.visibility)));
  const [pinned, setPinned] = useState<ColumnId[]>(() => readPinned(readSession(COLUMN_KEYS.pinned)));
  const [sort, setSort] = useState<SortState>(() => readSort(readSession(COLUMN_KEYS.sort)));
  const [order, setOrder] = useState<ColumnId[]>(() => readOrder(readSession(COLUMN_KEYS.order)));
  const [widths, setWidths] = useState<Widths>(() => readWidths(readSession(COLUMN_KEYS.widths)));
  const geoVersion = useGeoVersion();
  const country = useMemo(() => {
    void geoVersion;
    return (ip: string): CountryText | null => {
      const r = ip ? geoCache.get(ip) : undefined;
      return r?.country_code ? { code: r.country_code, estimated: isEstimated(r) } : null;
    };
  }, [geoVersion]);
  const shown = useMemo(
    () => sortFlows(flows.filter((f) => matchFlow(f, filters, (ip) => country(ip)?.code ?? null)), sort, country),
    [flows, filters, sort, country],
  );
  const columns = useMemo(() => visibleColumns(vis, pinned, order, widths), [vis, pinned, order, widths]);
  const showColumn = (id: ColumnId, on: boolean) => {
    const next = { ...vis, [id]: on };
    setVis(next);
    writeSession(COLUMN_KEYS.visibility, JSON.stringify(next));
  };
  const togglePin = (id: ColumnId) => {
    const next = pinned.includes(id) ? pinned.filter((x) => x !== id) : [...pinned, id];
    setPinned(next);
    writeSession(COLUMN_KEYS.pinned, JSON.stringify(next));
  };
  const arrange = (next: Layout) => {
    setPinned(next.pinned);
    setOrder(next.order);
    writeSession(COLUMN_KEYS.pinned, JSON.stringify(next.pinned));
    writeSession(COLUMN_KEYS.order, JSON.stringify(next.order));
  };
  const dropOn = (id: ColumnId, target: ColumnId) => arrange(dropColumn({ pinned, order, widths }, id, target));
  /** A width while the handle is dragged is drawn only; the last one is kept. Null returns to the default. */
  const resize = (id: ColumnId, px: number | null, keep: boolean) => {
    setWidths((w) => {
      const next = { ...w };
      if (px === null) delete next[id];
      else next[id] = clampWidth(px);
      if (keep) writeSession(COLUMN_KEYS.widths, JSON.stringify(next));
      return next;
    });
  };
  const sortBy = (id: ColumnId) => {
    const next = nextSort(sort, id);
    setSort(next);
    writeSession(COLUMN_KEYS.sort, JSON.stringify(next));
  };
  const paths = useMemo(() => blockedPaths(rules), [rules]);
  const dests = useMemo(() => blockedDestinations(rules), [rules]);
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
  const suggestion = !grouped && !hintOff ? groupingSuggestion(shown, eventRate) : null;
  const chosen = shown.filter((f) => selected.has(f.uid));
  const detailFlow = detail ? flows.find((f) => f.uid === detail) : undefined;

  const toggleGroup = () => {
    writeSession(GROUP_KEY, grouped ? "off" : "process");
    setGrouped(!grouped);
    setSelecting(false);
  };
  const openMenu = (e: MouseEvent, entity: Entity) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ at: { x: e.clientX, y: e.clientY }, entity });
  };
  const exportCsv = () => {
    const url = URL.createObjectURL(new Blob([flowsCsv(shown)], { type: "text/csv" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `quarnel-connections-${Date.now()}.csv`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  };
  const bulk = async (kind: "apps" | "dests") => {
    const plan = kind === "apps" ? planAppBlocks(chosen, rules, Date.now()) : planDestBlocks(chosen, rules, Date.now());
    await runBulk(plan, kind);
    setSelected(new Set());
    setSelecting(false);
  };

  return (
    <ScreenFrame panel="connections">
      <div className="conn-header">
        <span data-testid="flow-count">{shown.length === flows.length ? `${flows.length} flows` : `${shown.length} of ${flows.length} flows`}</span>
        {flowsSeen > 200 && (
          <span
            className="chip"
            title="The live table keeps the 200 highest-signal flows (blocked / open / high-traffic / most-recent). Older low-score flows are evicted from the view; the cumulative count of everything seen this session is shown here."
          >
            showing 200 of {flowsSeen} seen
          </span>
        )}
        <span className={running ? "dot live" : "dot"}>{running ? "live" : "no source"}</span>
        <button type="button" className="ghost" data-tour="connections-group" onClick={toggleGroup}>
          {grouped ? "Grouped" : "Group"}
        </button>
        {!grouped && (
          <button type="button" className="ghost" onClick={() => (setSelecting(!selecting), setSelected(new Set()))}>
            {selecting ? "Done" : "Select"}
          </button>
        )}
        <button type="button" className="ghost" onClick={exportCsv}>
          CSV
        </button>
        {!grouped && <ColumnPicker vis={vis} pinned={pinned} drawn={columns} onVis={showColumn} onPin={togglePin} onMove={dropOn} />}
        <SavePresetButton panel="connections" presets={presets} onSaved={setPresets} filter={() => filters} />
        {presets.length > 0 && (
          <select aria-label="Presets" value="" onChange={(e) => setFilters(presets.find((p) => p.name === e.target.value)?.filter ?? filters)}>
            <option value="">Presets</option>
            {presets.map((p) => (
              <WireOption key={p.name} value={p.name} />
            ))}
          </select>
        )}
      </div>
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
        <button type="button" className="ghost" onClick={() => setFilters({})}>
          Clear all
        </button>
        <ProcSyncButton synced={synced} onToggle={toggleSync} />
      </div>
      <div className="chips" data-testid="filter-chips">
        {filterChips(filters).map(([k, text]) => (
          <button key={k} type="button" className="chip" aria-label={`Remove ${text}`} onClick={() => patch({ [k]: undefined })}>
            <WireText text={text} max={60} /> ×
          </button>
        ))}
      </div>
      {suggestion && (
        <div className="hint" data-testid="group-hint">
          {suggestion}{" "}
          <button type="button" className="ghost" onClick={toggleGroup}>
            Group by process
          </button>
          <button
            type="button"
            className="ghost"
            aria-label="Dismiss"
            onClick={() => {
              writeSession("conn:rollup-hint-dismissed", "1");
              setHintOff(true);
            }}
          >
            ×
          </button>
        </div>
      )}
      {selecting && (
        <div className="bulk-bar" data-testid="bulk-bar">
          <span>{chosen.length} selected</span>
          <button type="button" className="danger" disabled={chosen.length === 0} onClick={() => void bulk("apps")}>
            Block app(s)
          </button>
          <button type="button" className="danger" disabled={chosen.length === 0} onClick={() => void bulk("dests")}>
            Block dest(s)
          </button>
          <button type="button" className="ghost" onClick={() => (setSelecting(false), setSelected(new Set()))}>
            Cancel
          </button>
        </div>
      )}
      {grouped ? (
        <GroupedView flows={shown} onOpen={setDetail} onBlock={(g) => void blockApp({ path: g.path, pid: g.flows.find((f) => f.pid !== null)?.pid ?? null, name: g.process }, confirm)} onUser={(u) => patch({ user: u })} />
      ) : (
        <FlowTable
          flows={shown}
          now={now}
          columns={columns}
          pinned={pinned}
          sort={sort}
          onSort={sortBy}
          onResize={resize}
          onDrop={dropOn}
          country={country}
          selecting={selecting}
          selected={selected}
          onToggle={(uid) => setSelected((s) => toggledIn(s, uid))}
          onOpen={setDetail}
          onMenu={openMenu}
          pending={(f) => blockPending(f, paths, dests)}
        />
      )}
      {menu && <EntityMenu at={menu.at} entity={menu.entity} confirm={confirm} onClose={() => setMenu(null)} />}
      {detailFlow && <DetailSheet flow={detailFlow} onClose={() => setDetail(null)} confirm={confirm} />}
      {confirmNode}
    </ScreenFrame>
  );
}

interface TableProps {
  flows: Flow[];
  now: number;
  columns: ColumnDef[];
  pinned: readonly ColumnId[];
  sort: SortState;
  onSort(id: ColumnId): void;
  onResize(id: ColumnId, px: number | null, keep: boolean): void;
  onDrop(id: ColumnId, target: ColumnId): void;
  country(ip: string): CountryText | null;
  selecting: boolean;
  selected: ReadonlySet<string>;
  onToggle(uid: string): void;
  onOpen(uid: string): void;
  onMenu(e: MouseEvent, entity: Entity): void;
  pending(f: Flow): boolean;
}

const SELECT_PX = 24;

/** A small line of the flow's byte-rate samples, with its trend as the label. */
function Sparkline({ samples }: { samples: readonly number[] }) {
  const trend = rateTrend(samples);
  const max = Math.max(1, ...samples);
  const step = samples.length > 1 ? 56 / (samples.length - 1) : 0;
  const points = samples.map((v, i) => `${(i * step).toFixed(1)},${(13 - (v / max) * 12).toFixed(1)}`).join(" ");
  return (
    <span className="sparkline" data-trend={trend} title={`${trend} · ${formatRate(samples[samples.length - 1] ?? 0)}`} aria-label={trend} role="img">
      <svg width="56" height="14" aria-hidden="true">
        {samples.length > 1 && <polyline points={points} fill="none" stroke="currentColor" strokeWidth="1.2" />}
      </svg>
    </span>
  );
}

/** The entity a right-click on a cell acts on; the row's flow where the cell names none. */
function cellEntity(id: ColumnId, f: Flow): Entity {
  switch (id) {
    case "process":
      return { kind: "process", value: f.process, flow: f };
    case "source":
      return { kind: "address", value: f.src_ip, flow: f };
    case "destination":
      return f.tls_sni || f.domain ? { kind: "domain", value: f.tls_sni || f.domain, flow: f } : { kind: "address", value: f.dst_ip, flow: f };
    case "port":
      return { kind: "port", value: String(f.dst_port ?? ""), flow: f };
    case "sni":
      return f.tls_sni ? { kind: "domain", value: f.tls_sni, flow: f } : { kind: "flow", value: f.uid, flow: f };
    case "http_host":
      return httpHost(f) ? { kind: "domain", value: httpHost(f), flow: f } : { kind: "flow", value: f.uid, flow: f };
    default:
      return { kind: "flow", value: f.uid, flow: f };
  }
}

function Cell({ id, f, now, p }: { id: ColumnId; f: Flow; now: number; p: Pick<TableProps, "pending" | "country"> }) {
  switch (id) {
    case "process":
      return (
<WireText text={f.process} max={40} />
      );
    case "verdict":
      return (
        <span>
          {f.verdict}
          {p.pending(f) && (
            <span className="chip" title="A Block rule matches this connection. Blocking applies at connect-time only — this existing session persists but will be blocked on reconnect.">
              ↺ block
            </span>
          )}
        </span>
      );
    case "severity":
      return <span>{f.severity?.level ?? ""}</span>;
    case "proto":
      return <span>{f.protocol}</span>;
    case "app":
      return <WireText text={f.l7_protocol} max={24} />;
    case "enc":
      // An icon, not an emoji: a machine without an emoji font draws a missing glyph.
      return secClassOf(f) === "encrypted" ? <Lock size={12} role="img" aria-label="encrypted" /> : <span />;
    case "source":
      return (
<WireText text={f.src} max={40} />
      );
    case "destination":
      return (
<WireText text={destText(f)} max={48} />
      );
    case "port":
      return <span>{f.dst_port ?? ""}</span>;
    case "bytes":
      return <span>{f.bytes > 0 ? f.bytes : "n/a"}</span>;
    case "rate":
      return <Sparkline samples={f.rate} />;
    case "age":
      return <span>{ageText(now - f.firstSeen)}</span>;
    case "sni":
      return <WireText text={f.tls_sni} max={48} />;
    case "user":
      return <WireText text={f.user_name} max={32} />;
    case "http_host":
      return <WireText text={httpHost(f)} max={48} />;
    case "ja4":
      return <WireText text={f.ja4} max={40} />;
    case "country": {
      const c = p.country(f.dst_ip);
      if (!c) return null;
      return c.estimated ? (
        <span className="estimated" title={ESTIMATED_COUNTRY}>
          <WireText text={c.code} max={8} />*
        </span>
      ) : (
        <WireText text={c.code} max={8} />
      );
    }
  }
}

function FlowTable(props: TableProps) {
  const { flows, now, columns, pinned, sort, onSort, onDrop, selecting, selected, onToggle, onOpen, onMenu } = props;
  const box = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: flows.length, getScrollElement: () => box.current, estimateSize: () => ROW_PX, overscan: 10, scrollMargin: ROW_PX });
  const lead = selecting ? SELECT_PX : 0;
  const grid = `${selecting ? `${SELECT_PX}px ` : ""}${columns.map((c) => `${c.width}px`).join(" ")}`;
  const width = lead + columns.reduce((a, c) => a + c.width, 0) + 6 * columns.length;
  const offsets = pinOffsets(columns, pinned, lead);
  // Pinned cells stay put while the table scrolls sideways (gap of 6 px between cells).
  const stick = (id: ColumnId, i: number) => {
    const left = offsets.get(id);
    return left === undefined ? undefined : { position: "sticky" as const, left: left + 6 * i, zIndex: 1 };
  };
  const rowStyle = { gridTemplateColumns: grid, minWidth: width };
  return (
    <div className="flow-table" role="table" aria-label="Connections" aria-rowcount={flows.length}>
      <div ref={box} className="flow-body" style={{ height: 480, overflow: "auto" }}>
        <div className="flow-row flow-head" role="row" style={{ ...rowStyle, position: "sticky", top: 0, zIndex: 2 }}>
          {selecting && <span role="columnheader" />}
          {columns.map((c, i) => (
            <span
              key={c.id}
              role="columnheader"
              data-col={c.id}
              className={offsets.has(c.id) ? "pinned col-head" : "col-head"}
              style={stick(c.id, i)}
              aria-sort={sort.id === c.id ? (sort.desc ? "descending" : "ascending") : "none"}
              onDragOver={(e) => {
                if (e.dataTransfer.types.includes(DRAG_TYPE)) e.preventDefault();
              }}
              onDrop={(e) => {
                const id = e.dataTransfer.getData(DRAG_TYPE);
                e.preventDefault();
                if (id && id !== c.id && COLUMNS.some((x) => x.id === id)) onDrop(id as ColumnId, c.id);
              }}
            >
              <button
                type="button"
                className="col-sort"
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.setData(DRAG_TYPE, c.id);
                  e.dataTransfer.effectAllowed = "move";
                }}
                onClick={() => onSort(c.id)}
              >
                {c.label}
                {sort.id === c.id ? (sort.desc ? " ↓" : " ↑") : ""}
              </button>
              <ResizeHandle column={c} onResize={props.onResize} />
            </span>
          ))}
        </div>
        <div style={{ height: v.getTotalSize(), position: "relative", minWidth: width }}>
          {v.getVirtualItems().map((item) => {
            const f = flows[item.index]!;
            return (
              <div
                key={f.uid}
                role="row"
                data-uid={f.uid}
                className={`flow-row${isBlockedVerdict(f.verdict) ? " blocked" : ""}`}
                style={{ ...rowStyle, position: "absolute", top: 0, left: 0, right: 0, height: ROW_PX, transform: `translateY(${item.start - ROW_PX}px)` }}
                onClick={() => (selecting ? onToggle(f.uid) : onOpen(f.uid))}
                onContextMenu={(e) => onMenu(e, { kind: "flow", value: f.uid, flow: f })}
              >
                {selecting && (
                  <span role="cell" style={{ position: "sticky", left: 0, zIndex: 1 }} className="pinned">
                    <input type="checkbox" aria-label={`Select ${f.process}`} checked={selected.has(f.uid)} onChange={() => onToggle(f.uid)} onClick={(e) => e.stopPropagation()} />
                  </span>
                )}
                {columns.map((c, i) => (
                  <span
                    key={c.id}
                    role="cell"
                    data-col={c.id}
                    className={offsets.has(c.id) ? "pinned" : undefined}
                    style={stick(c.id, i)}
                    onContextMenu={(e) => onMenu(e, cellEntity(c.id, f))}
                  >
                    <Cell id={c.id} f={f} now={now} p={props} />
                  </span>
                ))}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

const DRAG_TYPE = "text/x-quarnel-column";

/**
 * The edge of a header that sets its column's width: dragged with the pointer (drawn as it moves, kept on
 * release), stepped with the arrow keys (Shift for larger steps), reset to the default by a double click.
 */
function ResizeHandle({ column, onResize }: { column: ColumnDef; onResize: TableProps["onResize"] }) {
  const drag = useRef<{ x: number; w: number; last: number } | null>(null);
  return (
    <span
      role="separator"
      aria-orientation="vertical"
      aria-label={`Resize ${column.label}`}
      aria-valuenow={column.width}
      aria-valuemin={MIN_WIDTH}
      aria-valuemax={MAX_WIDTH}
      tabIndex={0}
      className="col-resize"
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={() => onResize(column.id, null, true)}
      onPointerDown={(e) => {
        e.preventDefault();
        try {
          // Keeps the moves coming while the pointer leaves the thin handle.
          e.currentTarget.setPointerCapture(e.pointerId);
        } catch {
          /* a pointer that is already gone: its moves still reach the handle */
        }
        drag.current = { x: e.clientX, w: column.width, last: column.width };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        d.last = clampWidth(d.w + e.clientX - d.x);
        onResize(column.id, d.last, false);
      }}
      onPointerUp={(e) => {
        const d = drag.current;
        drag.current = null;
        if (d) onResize(column.id, clampWidth(d.w + e.clientX - d.x), true);
      }}
      onPointerCancel={() => {
        const d = drag.current;
        drag.current = null;
        if (d) onResize(column.id, d.last, true);
      }}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 40 : 10;
        if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
          e.preventDefault();
          onResize(column.id, column.width + (e.key === "ArrowLeft" ? -step : step), true);
        }
      }}
    />
  );
}

/** Show, hide, pin and move columns (moving is also done by dragging a header onto another). */
function ColumnPicker({ vis, pinned, drawn, onVis, onPin, onMove }: {
  vis: Visibility;
  pinned: readonly ColumnId[];
  drawn: readonly ColumnDef[];
  onVis(id: ColumnId, shown: boolean): void;
  onPin(id: ColumnId): void;
  onMove(id: ColumnId, target: ColumnId): void;
}) {
  const [open, setOpen] = useState(false);
  // A move steps over the neighbour as drawn, so hidden columns never swallow a click.
  const neighbour = (id: ColumnId, by: -1 | 1): ColumnId | null => {
    const i = drawn.findIndex((c) => c.id === id);
    const n = i < 0 ? undefined : drawn[i + by];
    return n && pinned.includes(n.id) === pinned.includes(id) ? n.id : null;
  };
  return (
    <span className="column-picker">
      <button type="button" className="ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
        Columns
      </button>
      {open && (
        <ul className="column-list" data-testid="column-list">
          {[...drawn.map((c) => COLUMNS.find((x) => x.id === c.id)!), ...COLUMNS.filter((c) => !vis[c.id])].map((c) => {
            const left = neighbour(c.id, -1);
            const right = neighbour(c.id, 1);
            return (
              <li key={c.id}>
                <label>
                  <input type="checkbox" checked={vis[c.id]} onChange={(e) => onVis(c.id, e.target.checked)} /> {c.label}
                </label>{" "}
                <span>
                  <button type="button" className="ghost" aria-label={`Move ${c.label} left`} disabled={!left} onClick={() => left && onMove(c.id, left)}>
                    ←
                  </button>
                  <button type="button" className="ghost" aria-label={`Move ${c.label} right`} disabled={!right} onClick={() => right && onMove(c.id, right)}>
                    →
                  </button>
                  <button type="button" className="ghost" aria-pressed={pinned.includes(c.id)} aria-label={`${pinned.includes(c.id) ? "Unpin" : "Pin"} ${c.label}`} onClick={() => onPin(c.id)}>
                    {pinned.includes(c.id) ? "Unpin" : "Pin"}
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </span>
  );
}

const GROUP_PX = 64;

function GroupedView({ flows, onOpen, onBlock, onUser }: { flows: Flow[]; onOpen(uid: string): void; onBlock(g: ProcessGroup): void; onUser(u: string): void }) {
  const [sort, setSort] = useState<"conns" | "blocked" | "recent">(() => {
    const v = readSession("conn:group-sort");
    return v === "blocked" || v === "recent" ? v : "conns";
  });
  const [blockedOnly, setBlockedOnly] = useState(() => readSession("conn:group-blocked-only") === "1");
  const [open, setOpen] = useState<Set<string>>(() => {
    try {
      const v: unknown = JSON.parse(readSession("conn:rollup-expanded") ?? "[]");
      return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
    } catch {
      return new Set();
    }
  });
  const groups = useMemo(() => groupByProcess(flows, sort, blockedOnly), [flows, sort, blockedOnly]);
  const lines = useMemo(() => groupedRows(groups, open), [groups, open]);
  const users = useMemo(() => topUsers(flows), [flows]);
  const store = (s: Set<string>) => {
    setOpen(s);
    writeSession("conn:rollup-expanded", JSON.stringify([...s]));
  };
  const toggle = (process: string) => store(toggledIn(open, process));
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
        <select aria-label="Sort groups" value={sort} onChange={(e) => (setSort(e.target.value as typeof sort), writeSession("conn:group-sort", e.target.value))}>
          <option value="conns">conns</option>
          <option value="blocked">blocked</option>
          <option value="recent">recent</option>
        </select>
        <label>
          <input type="checkbox" checked={blockedOnly} onChange={(e) => (setBlockedOnly(e.target.checked), writeSession("conn:group-blocked-only", e.target.checked ? "1" : "0"))} /> Blocked only
        </label>
        <button type="button" className="ghost" onClick={() => store(new Set(groups.map((g) => g.process)))}>
          Expand all
        </button>
        <button type="button" className="ghost" onClick={() => store(new Set())}>
          Collapse all
        </button>
      </div>
      {users.length > 0 && (
        <div className="card" data-testid="by-user">
          <strong>By user</strong>
          {users.map(([u, n]) => (
            <button key={u} type="button" className="chip" onClick={() => onUser(u)}>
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
                  <button type="button" className="ghost" onClick={() => onOpen(f.uid)}>
                    <WireText text={`${destText(f)}:${f.dst_port ?? ""} ${f.verdict}`} />
                  </button>
                </div>
              );
            }
            const g = line.group;
            return (
              <div key={line.key} ref={v.measureElement} data-index={item.index} className="group-card" data-process={g.process} style={at}>
                <button type="button" className="group-head" aria-expanded={open.has(g.process)} onClick={() => toggle(g.process)}>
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
