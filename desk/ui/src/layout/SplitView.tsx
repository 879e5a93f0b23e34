import { useRef, type KeyboardEvent, type MouseEvent } from "react";
import { isPanelId, PANEL_IDS, PANEL_LABELS, type PanelId } from "../lib/panels";
import { clampRatio } from "../lib/prefs";
import { useUi } from "../store/uiStore";
import { ScreenHost } from "./ScreenHost";

function Pane({ side, panel, onPick }: { side: "Left" | "Right"; panel: PanelId; onPick: (p: PanelId) => void }) {
  return (
    <div className="split-pane">
      <label className="split-select">
        {side}{" "}
        <select value={panel} onChange={(e) => isPanelId(e.target.value) && onPick(e.target.value)}>
          {PANEL_IDS.map((p) => (
            <option key={p} value={p}>
              {PANEL_LABELS[p]}
            </option>
          ))}
        </select>
      </label>
      <ScreenHost panel={panel} />
    </div>
  );
}

/** Two screens side by side, divided at the stored ratio. */
export function SplitView() {
  const split = useUi((s) => s.split);
  const setSplit = useUi((s) => s.setSplit);
  const box = useRef<HTMLDivElement>(null);
  const left = isPanelId(split.left) ? split.left : "connections";
  const right = isPanelId(split.right) ? split.right : "dns";

  const drag = (e: MouseEvent) => {
    e.preventDefault();
    const move = (m: globalThis.MouseEvent) => {
      const r = box.current?.getBoundingClientRect();
      if (r && r.width > 0) setSplit({ ratio: clampRatio((m.clientX - r.left) / r.width) });
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
  const key = (e: KeyboardEvent) => {
    const width = box.current?.getBoundingClientRect().width ?? 1000;
    const step = (e.shiftKey ? 40 : 8) / width;
    if (e.key === "ArrowLeft") setSplit({ ratio: clampRatio(split.ratio - step) });
    else if (e.key === "ArrowRight") setSplit({ ratio: clampRatio(split.ratio + step) });
    else if (e.key === "Home") setSplit({ ratio: 0.2 });
    else if (e.key === "End") setSplit({ ratio: 0.8 });
    else return;
    e.preventDefault();
  };

  return (
    <div className="split" ref={box} style={{ gridTemplateColumns: `${split.ratio}fr 6px ${1 - split.ratio}fr` }}>
      <Pane side="Left" panel={left} onPick={(p) => setSplit({ left: p })} />
      <div
        className="split-divider"
        role="separator"
        aria-orientation="vertical"
        aria-valuenow={Math.round(split.ratio * 100)}
        aria-valuemin={20}
        aria-valuemax={80}
        tabIndex={0}
        onMouseDown={drag}
        onKeyDown={key}
        onDoubleClick={() => setSplit({ ratio: 0.5 })}
      />
      <Pane side="Right" panel={right} onPick={(p) => setSplit({ right: p })} />
    </div>
  );
}
