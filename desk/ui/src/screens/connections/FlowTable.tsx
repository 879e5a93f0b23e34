// The flat table of Connections: a scrolling window that draws only the rows
// in sight, with sortable, resizable, movable and pinnable headers.

import { Lock } from "lucide-react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useRef, type MouseEvent } from "react";
import { useSharedNow } from "../../layout/sharedClock";
import {
  clampWidth,
  COLUMNS,
  ESTIMATED_COUNTRY,
  MAX_WIDTH,
  MIN_WIDTH,
  pinOffsets,
  type ColumnDef,
  type ColumnId,
  type CountryText,
  type SortState,
} from "../../lib/columns";
import { isBlockedVerdict } from "../../lib/connections";
import { destText, httpHost, rateTrend, secClassOf } from "../../lib/flowTraits";
import { ageText, formatRate } from "../../lib/format";
import type { Flow } from "../../store/pipeline";
import { WireText } from "../../widgets/WireText";
import type { Entity } from "../connectionParts";

export const ROW_PX = 28;

export interface TableProps {
  flows: Flow[];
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

/** The age of a flow: the one cell a clock tick draws again. */
function Age({ since }: { since: number }) {
  const now = useSharedNow(1000);
  return <span>{ageText(now - since)}</span>;
}

function Cell({ id, f, pending, country }: { id: ColumnId; f: Flow; pending: boolean; country: TableProps["country"] }) {
  switch (id) {
    case "process":
      return (
<WireText text={f.process} max={40} />
      );
    case "verdict":
      return (
        <span>
          {f.verdict}
          {pending && (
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
      return <Age since={f.firstSeen} />;
    case "sni":
      return <WireText text={f.tls_sni} max={48} />;
    case "user":
      return <WireText text={f.user_name} max={32} />;
    case "http_host":
      return <WireText text={httpHost(f)} max={48} />;
    case "ja4":
      return <WireText text={f.ja4} max={40} />;
    case "country": {
      const c = country(f.dst_ip);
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

interface RowProps {
  f: Flow;
  top: number;
  columns: ColumnDef[];
  pinned: readonly ColumnId[];
  selecting: boolean;
  checked: boolean;
  pending: boolean;
  country: TableProps["country"];
  /** The table's handlers as of its last render: a row is not drawn again for new handler functions alone. */
  on: { current: Pick<TableProps, "onToggle" | "onOpen" | "onMenu"> };
}

/**
 * One row, drawn again only when its flow, place or columns change: the
 * pipeline hands an unchanged flow over as the same object, so a publication
 * redraws the rows of the flows that changed.
 */
const Row = memo(function Row({ f, top, columns, pinned, selecting, checked, pending, country, on }: RowProps) {
  const lead = selecting ? SELECT_PX : 0;
  const grid = `${selecting ? `${SELECT_PX}px ` : ""}${columns.map((c) => `${c.width}px`).join(" ")}`;
  const width = lead + columns.reduce((a, c) => a + c.width, 0) + 6 * columns.length;
  const offsets = pinOffsets(columns, pinned, lead);
  return (
    <div
      role="row"
      data-uid={f.uid}
      className={`flow-row${isBlockedVerdict(f.verdict) ? " blocked" : ""}`}
      style={{ gridTemplateColumns: grid, minWidth: width, position: "absolute", top: 0, left: 0, right: 0, height: ROW_PX, transform: `translateY(${top}px)` }}
      onClick={() => (selecting ? on.current.onToggle(f.uid) : on.current.onOpen(f.uid))}
      onContextMenu={(e) => on.current.onMenu(e, { kind: "flow", value: f.uid, flow: f })}
    >
      {selecting && (
        <span role="cell" style={{ position: "sticky", left: 0, zIndex: 1 }} className="pinned">
          <input type="checkbox" aria-label={`Select ${f.process}`} checked={checked} onChange={() => on.current.onToggle(f.uid)} onClick={(e) => e.stopPropagation()} />
        </span>
      )}
      {columns.map((c, i) => {
        const left = offsets.get(c.id);
        return (
          <span
            key={c.id}
            role="cell"
            data-col={c.id}
            className={left === undefined ? undefined : "pinned"}
            style={left === undefined ? undefined : { position: "sticky", left: left + 6 * i, zIndex: 1 }}
            onContextMenu={(e) => on.current.onMenu(e, cellEntity(c.id, f))}
          >
            <Cell id={c.id} f={f} pending={pending} country={country} />
          </span>
        );
      })}
    </div>
  );
});

export function FlowTable(props: TableProps) {
  const { flows, columns, pinned, sort, onSort, onDrop, selecting, selected } = props;
  const box = useRef<HTMLDivElement>(null);
  const on = useRef(props);
  on.current = props;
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
              <Row
                key={f.uid}
                f={f}
                top={item.start - ROW_PX}
                columns={columns}
                pinned={pinned}
                selecting={selecting}
                checked={selected.has(f.uid)}
                pending={props.pending(f)}
                country={props.country}
                on={on}
              />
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
