// Workspace: a free-layout board of widgets on the dashboard's canvas code,
// with its own stored layout, a snap grid, a minimap and layout files.

import { useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { BOARD, type CanvasLayout } from "../lib/dashboardCanvas";
import { downloadText, readPickedFile } from "../lib/download";
import { readFlag, readText, writeText } from "../lib/prefs";
import { exportLayout, GRID, importLayout, LAYOUT_FILE_LIMIT, layoutFileName, starterLayout, storedLayout, WORKSPACE_KEY, WORKSPACE_WIDGETS } from "../lib/workspace";
import { notify } from "../store/toasts";
import { CanvasBoard } from "./dashboard/CanvasBoard";
import { JsonFileButton } from "../widgets/JsonFileButton";

const SNAP_KEY = "quarnel-workspace-snap";

function Minimap({ layout }: { layout: CanvasLayout }) {
  const k = 120 / BOARD;
  return (
    <svg width={120} height={120} className="minimap" data-testid="minimap" aria-label="Minimap" role="img" style={{ border: "1px solid var(--line, #30363d)" }}>
      {layout.nodes.map((n) => (
        <rect key={n.id} x={n.x * k} y={n.y * k} width={n.w * k} height={n.h * k} fill="#58a6ff" fillOpacity={0.5} />
      ))}
    </svg>
  );
}

export default function WorkspaceScreen() {
  const [layout, setStored] = useState(() => storedLayout(readText(WORKSPACE_KEY)));
  const [snap, setSnap] = useState(() => readFlag(SNAP_KEY, true));
  const setLayout = (next: CanvasLayout) => {
    writeText(WORKSPACE_KEY, exportLayout(next));
    setStored(next);
  };
  const onFile = async (f: File) => {
    const read = await readPickedFile(f, LAYOUT_FILE_LIMIT);
    const next = read.ok ? importLayout(read.text) : null;
    if (!next) {
      notify({ intent: "error", title: "Workspace import failed", description: `${f.name}: not a valid Quarnel workspace layout (wrong shape or version).` });
      return;
    }
    setLayout(next);
    notify({ intent: "success", title: "Workspace imported", description: `${f.name} applied · ${next.nodes.length} nodes loaded.` });
  };
  const bar = (
    <>
      <label>
        <input
          type="checkbox"
          checked={snap}
          onChange={(e) => {
            writeText(SNAP_KEY, e.target.checked ? "1" : "0");
            setSnap(e.target.checked);
          }}
        />{" "}
        Snap to grid
      </label>
      <button type="button" onClick={() => setLayout({ ...layout, view: { panX: 0, panY: 0, zoom: 1 } })}>
        Reset view to 100%
      </button>
      <button type="button" onClick={() => downloadText(layoutFileName(new Date()), exportLayout(layout))}>
        Export layout
      </button>
      <JsonFileButton label="Import layout" testid="workspace-import" onFile={(f) => void onFile(f)} />
    </>
  );
  return (
    <ScreenFrame panel="workspace">
      <p className="not-built-title">Where do I want to put which widget?</p>
      <div style={{ display: "flex", gap: 12, alignItems: "flex-start" }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <CanvasBoard
            layout={layout}
            setLayout={setLayout}
            widgets={WORKSPACE_WIDGETS}
            grid={snap ? GRID : null}
            bar={bar}
            starter={starterLayout}
            resetLabel="Reset workspace to starter layout"
            empty={
              <p className="muted" data-testid="workspace-empty">
                Your workspace is empty
              </p>
            }
          />
        </div>
        <Minimap layout={layout} />
      </div>
    </ScreenFrame>
  );
}
