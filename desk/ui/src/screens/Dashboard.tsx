// The Dashboard: whether this machine is protected and what its network is
// doing now. This chunk holds the header, the crash notice, the status strip
// (posture, throughput, KPIs), "Right now" and the story; the card grid, the
// timeline correlator, the MITRE heatmap and the workspace canvas are chunks
// of their own, fetched when they are first shown.

import { Suspense, useEffect, useRef, useState } from "react";
import { lazyPart } from "../layout/ErrorBoundary";
import { useEngineView } from "../layout/engineState";
import { ScreenFrame } from "../layout/ScreenFrame";
import {
  DASH_PREF,
  kpiChange,
  measuresBytes,
  newestCrashName,
  pushSample,
  throughputCeiling,
  throughputProvenance,
} from "../lib/dashboard";
import { errorText } from "../lib/errors";
import { featureFlags } from "../lib/features";
import { formatRate } from "../lib/format";
import { log } from "../lib/log";
import { FIRST_RUN_CALLOUT_KEY } from "../lib/guidanceMarks";
import { readChoice, readText, TIME_WINDOWS, writeText, type TimeWindow } from "../lib/prefs";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { navActions } from "../store/nav";
import { notify } from "../store/toasts";
import { useUi, useUiPick } from "../store/uiStore";
import { drillConnections } from "../app/links";
import "./dashboard/dashboard.css";

const LiveBody = lazyPart("Live view", () => import("./dashboard/Live"));
const MitreHeatmap = lazyPart("MITRE heatmap", () => import("./dashboard/Mitre"));
const FirstRunCallout = lazyPart("First-run callout", () => import("./dashboard/FirstRunCallout"));

function Loading() {
  return <p className="muted">Loading…</p>;
}

function CrashNotice() {
  const [name, setName] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(() => readText(DASH_PREF.crashDismissed));
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    call("get_rust_diagnostics").then(
      (d) => live && setName(newestCrashName(d)),
      (err) => log.warn("rpc", `get_rust_diagnostics failed: ${errorText(err)}`),
    );
    return () => {
      live = false;
    };
  }, []);
  if (name === null || name === dismissed) return null;
  return (
    <div className="dash-crash" role="alert" data-testid="crash-notice">
      <div>
        <strong>Quarnel closed unexpectedly last time</strong>
        <p>
          Details were saved on this machine only — nothing has been sent anywhere. If you want to report it, attach a
          support bundle from About → Copy diagnostics.
        </p>
      </div>
      <button
        type="button"
        aria-label="Dismiss crash notice"
        title="Dismiss crash notice"
        onClick={() => {
          writeText(DASH_PREF.crashDismissed, name);
          setDismissed(name);
        }}
      >
        ×
      </button>
    </div>
  );
}

function PostureCardView() {
  const rules = useUi((s) => s.rules.length);
  const { posture: p } = useEngineView();
  const tone = p.word === "PROTECTED" ? "ok" : p.word === "AT RISK" ? "bad" : "warn";
  return (
    <div className={`dash-card dash-posture tone-${tone}`} data-testid="dash-posture" data-rail={p.rail}>
      <h2>
        You’re <span data-testid="posture-word">{p.word}</span>
      </h2>
      <p data-testid="posture-detail">{p.detail}</p>
      <p className="muted">
        {rules} rule(s) active{p.tag && <> · {p.tag}</>}
      </p>
    </div>
  );
}

/** A smooth area line over the samples, as an SVG path. */
export function areaPath(samples: readonly number[], top: number, w: number, h: number): string {
  if (samples.length < 2) return "";
  const pts = samples.map((v, i): [number, number] => [(i / (samples.length - 1)) * w, h - (Math.min(v, top) / top) * h]);
  let d = `M0,${h} L${pts[0]![0].toFixed(1)},${pts[0]![1].toFixed(1)}`;
  for (let i = 1; i < pts.length; i++) {
    const [x0, y0] = pts[i - 1]!;
    const [x1, y1] = pts[i]!;
    const mx = ((x0 + x1) / 2).toFixed(1);
    d += ` C${mx},${y0.toFixed(1)} ${mx},${y1.toFixed(1)} ${x1.toFixed(1)},${y1.toFixed(1)}`;
  }
  return `${d} L${w},${h} Z`;
}

function ThroughputCard() {
  const { bps, running, source, packets } = useUiPick((s) => ({
    bps: s.throughputBps,
    running: s.engineStatus.engine_running === true,
    source: s.engineStatus.data_source ?? "",
    packets: s.engineStats.packets_total ?? 0,
  }));
  const latest = useRef(bps);
  latest.current = bps;
  const [samples, setSamples] = useState<number[]>(() => pushSample([], bps));
  const [hover, setHover] = useState<number | null>(null);
  useEffect(() => {
    const id = window.setInterval(() => setSamples((s) => pushSample(s, latest.current)), 1000);
    return () => window.clearInterval(id);
  }, []);
  const measured = measuresBytes(running, source);
  const top = throughputCeiling(samples);
  const peak = Math.max(...samples);
  const avg = samples.reduce((a, b) => a + b, 0) / samples.length;
  const W = 240;
  const H = 56;
  return (
    <div className="dash-card dash-throughput" data-testid="throughput">
      <h3>Throughput</h3>
      {measured ? (
        <p className="dash-big" data-testid="throughput-value">
          {formatRate(samples[samples.length - 1] ?? 0)}
          <span className="muted">
            {" "}
            peak {formatRate(peak)} · avg {formatRate(avg)}
          </span>
        </p>
      ) : (
        <p className="dash-big" title="This source polls the OS connection table, which has no byte counters.">
          —<span className="muted"> This source polls the OS connection table, which has no byte counters.</span>
        </p>
      )}
      <svg
        viewBox={`0 0 ${W} ${H}`}
        className="dash-spark"
        role="img"
        aria-label="Throughput, last 60 seconds"
        onMouseMove={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          setHover(Math.round(((e.clientX - r.left) / r.width) * (samples.length - 1)));
        }}
        onMouseLeave={() => setHover(null)}
      >
        <path d={areaPath(samples, top, W, H)} className="dash-area" />
        {hover !== null && samples[hover] !== undefined && (
          <title>{`${formatRate(samples[hover]!)} · ${samples.length - 1 - hover}s ago`}</title>
        )}
      </svg>
      <p className="muted dash-foot">
        {throughputProvenance(running, source)} · total {packets} events
      </p>
    </div>
  );
}

const KPI_SAMPLE_MS = 5000;
const KPI_WINDOW = 12;

function Kpi({ label, value, bad, onOpen }: { label: string; value: number; bad: boolean; onOpen?: () => void }) {
  const latest = useRef(value);
  latest.current = value;
  const [samples, setSamples] = useState<number[]>([value]);
  useEffect(() => {
    const id = window.setInterval(() => setSamples((s) => [...s, latest.current].slice(-KPI_WINDOW)), KPI_SAMPLE_MS);
    return () => window.clearInterval(id);
  }, []);
  const change = kpiChange([...samples, value]);
  const body = (
    <>
      <span className="dash-kpi-label">{label}</span>
      <span className="dash-kpi-value" data-testid={`kpi-${label.toLowerCase()}`}>
        {value}
      </span>
      {change !== 0 && (
        <span className={`dash-arrow ${change > 0 && bad ? "bad" : ""}`}>
          {change > 0 ? `▲ up ${change} recently` : `▼ down ${-change} recently`}
        </span>
      )}
    </>
  );
  return onOpen ? (
    <button type="button" className="dash-kpi" onClick={onOpen}>
      {body}
    </button>
  ) : (
    <div className="dash-kpi">{body}</div>
  );
}

function KpiCluster() {
  const { flows, blocked, allowed, threats } = useUiPick((s) => ({
    flows: s.flows.length,
    blocked: s.flowStats.blocked,
    allowed: s.flowStats.allowed,
    threats: s.detections.length,
  }));
  return (
    <div className="dash-card dash-kpis" data-testid="kpis">
      <Kpi label="Flows" value={flows} bad={false} />
      <Kpi label="Blocked" value={blocked} bad onOpen={() => drillConnections({ verdict: "Block" }, "Blocked")} />
      <Kpi label="Threats" value={threats} bad onOpen={() => navActions().open("threats")} />
      <Kpi label="Allowed" value={allowed} bad={false} />
    </div>
  );
}

function EmptyState() {
  const { restartOffered } = useEngineView();
  const [restarting, setRestarting] = useState(false);
  const restart = async () => {
    setRestarting(true);
    try {
      await call("relaunch_elevated");
    } catch (err) {
      notify({ intent: "error", title: "Could not restart elevated", description: errorText(err) || "Unknown error.", durationMs: 5000 });
    } finally {
      setRestarting(false);
    }
  };
  return restartOffered ? (
    <div className="dash-empty" data-testid="dash-empty">
      <h2>Enforcement &amp; detection need administrator</h2>
      <p>You're seeing real traffic, but blocking and threat detection stay off until Quarnel runs as administrator.</p>
      <button type="button" onClick={() => void restart()} disabled={restarting}>
        {restarting ? "Restarting…" : "Restart as administrator"}
      </button>
    </div>
  ) : (
    <div className="dash-empty" data-testid="dash-empty">
      <h2>Waiting for live data</h2>
      <p>No packet events yet — waiting for live traffic from the active source.</p>
    </div>
  );
}

function resetLayout(): void {
  for (const k of [DASH_PREF.canvas, DASH_PREF.globeOpen, DASH_PREF.workspaceOpen]) writeText(k, null);
  window.location.reload();
}

function Header({ window: tw, setWindow }: { window: TimeWindow; setWindow(w: TimeWindow): void }) {
  const { running, anyFlows } = useUiPick((s) => ({ running: s.engineStatus.engine_running === true, anyFlows: s.flows.length > 0 }));
  const [menu, setMenu] = useState(false);
  const state = running ? "real engine" : anyFlows ? "live data" : "waiting for data";
  return (
    <div className="dash-head">
      <p className="muted" data-testid="dash-description">
        Live overview · {state}
      </p>
      <label>
        <span className="sr-only">Time window</span>
        <select aria-label="Time window" value={tw} onChange={(e) => setWindow(e.target.value as TimeWindow)}>
          {TIME_WINDOWS.map((w) => (
            <option key={w} value={w}>
              {w}
            </option>
          ))}
        </select>
      </label>
      <div className="dash-menu">
        <button type="button" className="ghost" aria-label="More actions" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          ⋯
        </button>
        {menu && (
          <div role="menu" className="dash-menu-list">
            <button type="button" role="menuitem" onClick={resetLayout}>
              Reset layout
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

export default function DashboardScreen() {
  const live = useUi((s) => s.flows.length > 0 || s.engineStatus.engine_running === true);
  const [tw, setTw] = useState<TimeWindow>(() => readChoice(DASH_PREF.timeWindow, TIME_WINDOWS, "15m"));
  const setWindow = (w: TimeWindow) => {
    writeText(DASH_PREF.timeWindow, w);
    setTw(w);
  };
  const mitre = featureFlags().mitre;
  // The strip paints first; the live part's chunk is asked for in the next frame.
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    const id = window.requestAnimationFrame(() => setPainted(true));
    return () => window.cancelAnimationFrame(id);
  }, []);
  return (
    <ScreenFrame panel="dashboard">
      <Header window={tw} setWindow={setWindow} />
      <CrashNotice />
      {readText(FIRST_RUN_CALLOUT_KEY) !== "1" && (
        <Suspense fallback={null}>
          <FirstRunCallout />
        </Suspense>
      )}
      <div className="dash-strip" aria-label="Firewall status overview" role="group">
        <PostureCardView />
        <ThroughputCard />
        <KpiCluster />
      </div>
      {live ? (
        painted && (
          <Suspense fallback={<Loading />}>
            <LiveBody timeWindow={tw} mitre={mitre} />
          </Suspense>
        )
      ) : (
        <>
          <EmptyState />
          {mitre && (
            <Suspense fallback={<Loading />}>
              <MitreHeatmap />
            </Suspense>
          )}
        </>
      )}
    </ScreenFrame>
  );
}
