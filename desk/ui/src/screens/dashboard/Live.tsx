// The live part of the Dashboard, fetched once the page is live: "Right now",
// the story, the card grid, the timeline correlator, the MITRE heatmap behind
// its flag and the workspace canvas.

import { Suspense, useEffect, useMemo, useRef, type ReactNode } from "react";
import { lazyPart } from "../../layout/ErrorBoundary";
import { useNow } from "../../layout/useNow";
import { DASH_PREF } from "../../lib/dashboard";
import { processCounts, processFirstSeen, storyItems } from "../../lib/dashboardLive";
import { useLiveUi } from "../../store/uiStore";
import { WireText } from "../../widgets/WireText";
import { drillConnections } from "../../app/links";
import { useStoredFlag } from "./actions";
import Cards from "./Cards";

const Correlator = lazyPart("Correlator", () => import("./Correlator"));
const MitreHeatmap = lazyPart("MITRE heatmap", () => import("./Mitre"));
const Workspace = lazyPart("Workspace", () => import("./Workspace"));

function Loading() {
  return <p className="muted">Loading…</p>;
}

const UNKNOWN = "<unknown>";

function RightNow() {
  const flows = useLiveUi((s) => s.flows);
  const top = useMemo(() => processCounts(flows).slice(0, 4), [flows]);
  return (
    <div className="dash-card" data-testid="right-now" data-tour="dashboard-right-now">
      <h3>Right now</h3>
      {top.length === 0 ? (
        <p className="muted">No connections yet.</p>
      ) : (
        <ul className="dash-list">
          {top.map(([p, n]) => (
            <li key={p}>
              {p === UNKNOWN ? (
                <span title="Connections whose owning process the OS did not reveal">
                  <WireText text={p} /> · {n}
                </span>
              ) : (
                <button type="button" className="ghost" onClick={() => drillConnections({ proc: p }, p)}>
                  <WireText text={p} /> · {n}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const STORY_SNAPSHOT_MS = 60_000;

function Story() {
  const flows = useLiveUi((s) => s.flows);
  const now = useNow(5000);
  const counts = useMemo(() => new Map(processCounts(flows)), [flows]);
  const snapshot = useRef<Map<string, number> | null>(null);
  const latest = useRef(counts);
  latest.current = counts;
  useEffect(() => {
    const id = window.setInterval(() => {
      snapshot.current = new Map(latest.current);
    }, STORY_SNAPSHOT_MS);
    return () => window.clearInterval(id);
  }, []);
  // The snapshot is read while rendering on purpose: the story changes with the flows, not with the snapshot.
  const items = storyItems(counts, processFirstSeen(flows), snapshot.current, now);
  return (
    <div className="dash-card" data-testid="story">
      <h3>Story</h3>
      {items.length === 0 ? (
        <p className="muted">Nothing notable yet.</p>
      ) : (
        <ul className="dash-list">
          {items.map((t) => (
            <li key={t}>
              <WireText text={t} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Collapsible({
  title,
  prefKey,
  testId,
  note,
  children,
}: {
  title: string;
  prefKey: string;
  testId: string;
  note: string;
  children: ReactNode;
}) {
  const [open, setOpen] = useStoredFlag(prefKey, false);
  return (
    <section className="dash-section" data-testid={testId}>
      <button type="button" className="dash-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "▾" : "▸"} {title}
      </button>
      <span className="muted"> {note}</span>
      {open && <Suspense fallback={<Loading />}>{children}</Suspense>}
    </section>
  );
}


export default function LiveBody({ timeWindow, mitre }: { timeWindow: string; mitre: boolean }) {
  return (
    <>
      <div className="dash-row">
        <RightNow />
        <Story />
      </div>
      <Cards timeWindow={timeWindow} />
      <Collapsible
        title="Timeline correlator"
        prefKey={DASH_PREF.correlatorOpen}
        testId="correlator"
        note="Flows, detections, rule hits, and DNS on one synchronized axis. Click a marker to drill to its panel."
      >
        <Correlator timeWindow={timeWindow} />
      </Collapsible>
      {mitre && (
        <Suspense fallback={<Loading />}>
          <MitreHeatmap />
        </Suspense>
      )}
      <Collapsible
        title="Workspace canvas"
        prefKey={DASH_PREF.workspaceOpen}
        testId="workspace"
        note="Free-layout board — drag + resize widgets. The opt-in power-user view; the designed default lives above."
      >
        <Workspace />
      </Collapsible>
    </>
  );
}
