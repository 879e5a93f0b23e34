// The pannable, zoomable board of widgets that the Dashboard's Live Canvas and
// the Workspace screen share. It keeps no layout of its own: each caller
// stores its layout under its own key and hands it in.

import { useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { addWidget, BOARD, clampNode, defaultLayout, fitAll, WIDGETS, widgetOf, zoomAbout, type CanvasLayout, type CanvasNode } from "../../lib/dashboardCanvas";
import { Widget } from "./widgets";
import "./canvas.css";

type Drag = { id: string; mode: "move" | "resize"; startX: number; startY: number; node: CanvasNode } | { id: null; mode: "pan"; startX: number; startY: number; panX: number; panY: number };

/** A snap step: the value on the grid when snapping, else whole. */
const snapTo = (v: number, grid: number | null) => (grid ? Math.round(v / grid) * grid : v);

export interface BoardProps {
  layout: CanvasLayout;
  setLayout(next: CanvasLayout): void;
  /** The widgets "Add widget" offers, with their labels. */
  widgets?: ReadonlyArray<{ type: string; label: string }>;
  /** Snap moves and resizes to this grid (board units); null: free. */
  grid?: number | null;
  /** More controls for the bar (the Workspace's own). */
  bar?: ReactNode;
  /** Said when the board has no widget. */
  empty?: ReactNode;
  /** What "Reset" puts back, and what the button says. */
  starter?: () => CanvasLayout;
  resetLabel?: string;
}

/** The pannable, zoomable board of widgets; the dashboard and the Workspace each keep their own layout. */
export function CanvasBoard({ layout, setLayout, widgets = WIDGETS, grid = null, bar, empty, starter = defaultLayout, resetLabel = "Reset" }: BoardProps) {
  const [adding, setAdding] = useState(widgets[0]!.type);
  const viewport = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const [moving, setMoving] = useState<CanvasLayout | null>(null);
  const shown = moving ?? layout;
  const size = () => ({ w: viewport.current?.clientWidth ?? 800, h: viewport.current?.clientHeight ?? 480 });

  const down = (e: ReactPointerEvent, node: CanvasNode | null, mode: "move" | "resize" | "pan") => {
    if (e.button !== 0) return;
    e.stopPropagation();
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    drag.current =
      node === null
        ? { id: null, mode: "pan", startX: e.clientX, startY: e.clientY, panX: layout.view.panX, panY: layout.view.panY }
        : { id: node.id, mode: mode as "move" | "resize", startX: e.clientX, startY: e.clientY, node };
  };
  const move = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.startX;
    const dy = e.clientY - d.startY;
    if (d.mode === "pan") {
      setMoving({ ...layout, view: { ...layout.view, panX: d.panX + dx, panY: d.panY + dy } });
      return;
    }
    const z = layout.view.zoom;
    const n = d.node;
    const next = clampNode(
      d.mode === "move"
        ? { ...n, x: snapTo(n.x + dx / z, grid), y: snapTo(n.y + dy / z, grid) }
        : { ...n, w: snapTo(n.w + dx / z, grid), h: snapTo(n.h + dy / z, grid) },
    );
    setMoving({ ...layout, nodes: layout.nodes.map((x) => (x.id === d.id ? next : x)) });
  };
  const up = () => {
    if (drag.current && moving) setLayout(moving);
    drag.current = null;
    setMoving(null);
  };
  const zoom = (dir: 1 | -1) => {
    const s = size();
    setLayout({ ...layout, view: zoomAbout(layout.view, dir, { x: s.w / 2, y: s.h / 2 }) });
  };

  return (
    <div className="dash-canvas" data-testid="live-canvas">
      <div className="dash-canvas-bar">
        <label>
          <span className="sr-only">Widget type</span>
          <select aria-label="Widget type" value={adding} onChange={(e) => setAdding(e.target.value)}>
            {widgets.map((w) => (
              <option key={w.type} value={w.type}>
                {w.label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => setLayout(addWidget(layout, adding, Date.now(), size()))}>
          Add widget
        </button>
        <button type="button" aria-label="Zoom in" onClick={() => zoom(1)}>
          +
        </button>
        <button type="button" aria-label="Zoom out" onClick={() => zoom(-1)}>
          −
        </button>
        <button type="button" title="Fit all widgets in view" onClick={() => setLayout({ ...layout, view: fitAll(layout.nodes, size()) })}>
          Fit all widgets in view
        </button>
        <button type="button" onClick={() => setLayout(starter())}>
          {resetLabel}
        </button>
        <span className="muted" data-testid="canvas-zoom">
          {Math.round(shown.view.zoom * 100)}%
        </span>
        {bar}
      </div>
      {shown.nodes.length === 0 && empty}
      <div
        ref={viewport}
        className="dash-viewport"
        onPointerDown={(e) => down(e, null, "pan")}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={up}
      >
        <div
          className="dash-board"
          style={{ width: BOARD, height: BOARD, transform: `translate(${shown.view.panX}px, ${shown.view.panY}px) scale(${shown.view.zoom})` }}
        >
          {shown.nodes.map((n) => (
            <div
              key={n.id}
              className="dash-node"
              data-node={n.id}
              data-type={n.type}
              tabIndex={0}
              onKeyDown={(e) => {
                const step = grid ?? 1;
                const by: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
                const d = by[e.key];
                if (!d || e.target !== e.currentTarget) return;
                e.preventDefault();
                setLayout({ ...layout, nodes: layout.nodes.map((x) => (x.id === n.id ? clampNode({ ...x, x: x.x + d[0], y: x.y + d[1] }) : x)) });
              }}
              style={{ left: n.x, top: n.y, width: n.w, height: n.h }}
            >
              <div className="dash-node-head" onPointerDown={(e) => down(e, n, "move")} data-testid="node-handle">
                {widgets.find((w) => w.type === n.type)?.label ?? widgetOf(n.type)?.label ?? n.type}
                <button
                  type="button"
                  className="ghost"
                  aria-label={`Remove ${widgetOf(n.type)?.label ?? n.type}`}
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={() => setLayout({ ...layout, nodes: layout.nodes.filter((x) => x.id !== n.id) })}
                >
                  ×
                </button>
              </div>
              <div className="dash-node-body" onPointerDown={(e) => e.stopPropagation()}>
                <Widget type={n.type} />
              </div>
              <div className="dash-resize" aria-hidden onPointerDown={(e) => down(e, n, "resize")} data-testid="node-resize" />
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
