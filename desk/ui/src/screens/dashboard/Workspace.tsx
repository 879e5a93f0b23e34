// The workspace canvas: the live globe hero and the Live Canvas, a pannable,
// zoomable board of widgets that the operator drags, resizes, adds and
// resets. The layout is stored under "quarnel-dashboard-canvas".

import { Suspense, useState } from "react";
import { lazyPart } from "../../layout/ErrorBoundary";
import { parseLayout, type CanvasLayout } from "../../lib/dashboardCanvas";
import { DASH_PREF } from "../../lib/dashboard";
import { readText, writeText } from "../../lib/prefs";
import { useStoredFlag } from "./actions";
import { CanvasBoard } from "./CanvasBoard";

const GlobeView = lazyPart("Globe", () => import("./Globe"));

function useLayout(): [CanvasLayout, (next: CanvasLayout) => void] {
  const [layout, setLayout] = useState(() => parseLayout(readText(DASH_PREF.canvas)));
  return [
    layout,
    (next) => {
      writeText(DASH_PREF.canvas, JSON.stringify(next));
      setLayout(next);
    },
  ];
}

function LiveCanvas() {
  const [layout, setLayout] = useLayout();
  return <CanvasBoard layout={layout} setLayout={setLayout} />;
}

export default function Workspace() {
  const [globeOpen, setGlobeOpen] = useStoredFlag(DASH_PREF.globeOpen, true);
  return (
    <div className="dash-workspace">
      <div className="dash-hero">
        <header className="dash-card-head">
          <h3>Live globe · destinations + arcs</h3>
          <button type="button" className="ghost" onClick={() => setGlobeOpen(!globeOpen)}>
            {globeOpen ? "Hide globe" : "Show globe"}
          </button>
        </header>
        {globeOpen && (
          <Suspense fallback={<p className="muted">Loading…</p>}>
            <GlobeView height={320} />
          </Suspense>
        )}
      </div>
      <LiveCanvas />
    </div>
  );
}
