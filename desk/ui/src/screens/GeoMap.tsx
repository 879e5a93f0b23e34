// Geo Map: the live flows' destinations on a flat world map or the 3-D globe,
// with a roll-up by country. Places come from the page's one geo cache (the
// shell's GeoIP lookups); a destination without a known place is counted, not
// drawn.

import { Suspense, useMemo, useState } from "react";
import { lazyPart } from "../layout/ErrorBoundary";
import { drillDown } from "../app/links";
import { ScreenFrame } from "../layout/ScreenFrame";
import { isBlockedVerdict } from "../lib/connections";
import { isEstimated } from "../lib/geo";
import { originForZone, ORIGIN_OVERRIDE_KEY, parseOverride, project, type LatLon } from "../lib/origin";
import { readChoice, readText, writeText } from "../lib/prefs";
import { geoCache } from "../store/live";
import { useUi } from "../store/uiStore";
import { wireTextLine } from "../lib/wireText";
import { WireText } from "../widgets/WireText";
import { useGeoVersion } from "./geoVersion";
import { LAND_FILL_RULE, landPath } from "./worldLand";
import type { GlobeMode } from "./dashboard/Globe";

const GlobeView = lazyPart("Globe", () => import("./dashboard/Globe"));

const VIEW_KEY = "quarnel-geo-view";
const MODE_KEY = "quarnel-geo-globe-mode";
const W = 900;
const H = 480;
const MODES = ["auto", "points", "hexbin", "heatmap"] as const;
type Mode = (typeof MODES)[number];
const MODE_TEXT: Record<Mode, string> = {
  auto: "Pick the best mode based on destination count",
  points: "One point per location",
  hexbin: "Hexagonal density bins · 3D altitude = traffic",
  heatmap: "Continuous heatmap (no arcs)",
};
/** Above this many locations the automatic mode bins them. */
const AUTO_HEXBIN_AT = 300;

interface Place {
  lat: number;
  lon: number;
  flows: number;
  blocked: number;
  label: string;
}

interface Country {
  code: string;
  name: string;
  flows: number;
  asns: Map<string, number>;
}

function useGeo() {
  const flows = useUi((s) => s.flows);
  const version = useGeoVersion();
  return useMemo(() => {
    void version;
    const places = new Map<string, Place>();
    const countries = new Map<string, Country>();
    const dests = new Set<string>();
    const located = new Set<string>();
    let estimated = false;
    for (const f of flows) {
      if (!f.dst_ip) continue;
      dests.add(f.dst_ip);
      const r = geoCache.get(f.dst_ip);
      if (!r) continue;
      if (isEstimated(r)) estimated = true;
      if (r.country_code) {
        const c = countries.get(r.country_code) ?? { code: r.country_code, name: r.country ?? r.country_code, flows: 0, asns: new Map() };
        c.flows++;
        if (r.asn !== null) {
          const key = `AS${r.asn} ${r.asn_org ?? ""}`.trim();
          c.asns.set(key, (c.asns.get(key) ?? 0) + 1);
        }
        countries.set(r.country_code, c);
      }
      if (r.lat === null || r.lon === null) continue;
      located.add(f.dst_ip);
      const key = `${r.lat},${r.lon}`;
      const p = places.get(key) ?? { lat: r.lat, lon: r.lon, flows: 0, blocked: 0, label: r.city || r.country || f.dst_ip };
      p.flows++;
      if (isBlockedVerdict(f.verdict)) p.blocked++;
      places.set(key, p);
    }
    return { places: [...places.values()], countries: [...countries.values()].sort((a, b) => b.flows - a.flows), dests: dests.size, located: located.size, estimated, total: flows.length };
  }, [flows, version]);
}

function origin(): LatLon | null {
  return parseOverride(readText(ORIGIN_OVERRIDE_KEY)) ?? originForZone(Intl.DateTimeFormat().resolvedOptions().timeZone ?? "");
}

function FlatMap({ places, arcs }: { places: Place[]; arcs: boolean }) {
  const max = Math.max(1, ...places.map((p) => p.flows));
  const from = arcs ? origin() : null;
  const o = from ? project(from, W, H) : null;
  return (
    // Drawn in the map's own 900 × 480 units and scaled to the width the screen gives it (see .geo-map).
    <svg className="geo-map" viewBox={`0 0 ${W} ${H}`} role="img" aria-label="World map of destinations" data-testid="geo-map" data-dots={places.length}>
      <path d={landPath(W, H)} className="geo-land" data-testid="geo-land" fill="currentColor" fillOpacity={0.16} stroke="currentColor" strokeOpacity={0.35} strokeWidth={0.5} fillRule={LAND_FILL_RULE} />
      {[-60, -30, 0, 30, 60].map((lat) => (
        <line key={lat} x1={0} x2={W} y1={project({ lat, lon: 0 }, W, H).y} y2={project({ lat, lon: 0 }, W, H).y} stroke="currentColor" strokeOpacity={0.1} />
      ))}
      {[-120, -60, 0, 60, 120].map((lon) => (
        <line key={lon} y1={0} y2={H} x1={project({ lat: 0, lon }, W, H).x} x2={project({ lat: 0, lon }, W, H).x} stroke="currentColor" strokeOpacity={0.1} />
      ))}
      {o &&
        places.map((p, i) => {
          const d = project(p, W, H);
          return <line key={`a${i}`} className="geo-arc" x1={o.x} y1={o.y} x2={d.x} y2={d.y} stroke="#58a6ff" strokeOpacity={0.35} />;
        })}
      {places.map((p, i) => {
        const d = project(p, W, H);
        const r = 3 + 9 * Math.sqrt(p.flows / max);
        return (
          <g key={i} className="geo-dot" data-flows={p.flows}>
            <circle cx={d.x} cy={d.y} r={r} fill={p.blocked > 0 ? "#f85149" : "#58a6ff"} fillOpacity={0.35 + 0.5 * (1 - p.blocked / p.flows)} />
            <title>{wireTextLine(`${p.label} · ${p.flows} flow(s) · ${Math.round((100 * p.blocked) / p.flows)}% blocked`)}</title>
          </g>
        );
      })}
      {o && <circle cx={o.x} cy={o.y} r={5} fill="#3fb950" data-testid="geo-origin" />}
    </svg>
  );
}

export default function GeoMapScreen() {
  const [view, setView] = useState<"map" | "globe">(() => readChoice(VIEW_KEY, ["map", "globe"] as const, "map"));
  const [mode, setMode] = useState<Mode>(() => readChoice(MODE_KEY, MODES, "auto"));
  const [arcs, setArcs] = useState(false);
  const g = useGeo();
  const globeMode: GlobeMode = mode === "auto" ? (g.places.length > AUTO_HEXBIN_AT ? "hexbin" : "points") : mode;
  const choose = (v: "map" | "globe") => {
    writeText(VIEW_KEY, v);
    setView(v);
  };
  const byCountry = (c: Country) => drillDown({ tab: "connections", storageKey: "conn:filters", filters: { country: c.code }, label: c.name });
  return (
    <ScreenFrame panel="geomap">
      <p className="not-built-title">Where geographically am I talking to?</p>
      <p className="muted">Destinations plotted on an equirectangular world projection · dot size = flow count</p>
      <div role="tablist" aria-label="Geo view">
        <button type="button" role="tab" aria-selected={view === "map"} onClick={() => choose("map")}>
          Map
        </button>
        <button type="button" role="tab" aria-selected={view === "globe"} onClick={() => choose("globe")}>
          Globe
        </button>
        {view === "map" ? (
          <label>
            <input type="checkbox" checked={arcs} onChange={(e) => setArcs(e.target.checked)} /> Arcs
          </label>
        ) : (
          <label>
            Density{" "}
            <select
              value={mode}
              onChange={(e) => {
                writeText(MODE_KEY, e.target.value);
                setMode(e.target.value as Mode);
              }}
            >
              {MODES.map((m) => (
                <option key={m} value={m} title={MODE_TEXT[m]}>
                  {m}
                </option>
              ))}
            </select>{" "}
            <span className="muted">{MODE_TEXT[mode]}</span>
          </label>
        )}
      </div>
      <p data-testid="geo-count">
        {g.places.length} location(s) · {g.located} of {g.dests} destinations geolocated
      </p>
      {(g.estimated || (g.dests > 0 && g.located === 0)) && (
        <p className="muted" data-testid="geo-note">
          Without a GeoIP database only a small built-in table of well-known addresses is available; add a GeoLite2 database in Settings to place every destination.
        </p>
      )}
      {view === "map" ? (
        <FlatMap places={g.places} arcs={arcs} />
      ) : (
        <>
          <p className="muted">Drag to rotate · scroll to zoom · click any point to drill to Connections</p>
          <Suspense fallback={<p className="muted">Loading…</p>}>
            <GlobeView height={H} aspect={W / H} mode={globeMode} onPoint={() => drillDown({ tab: "connections", label: "Globe" })} />
          </Suspense>
        </>
      )}
      <section data-testid="geo-countries">
        <h3>By country</h3>
        {g.countries.length === 0 ? (
          <p className="muted">No destination has a known country yet.</p>
        ) : (
          <ul className="plain-list">
            {g.countries.map((c) => {
              const top = [...c.asns].sort((a, b) => b[1] - a[1])[0];
              return (
                <li key={c.code}>
                  <button type="button" className="ghost" onClick={() => byCountry(c)}>
                    <WireText text={`${c.name} (${c.code})`} max={60} />
                  </button>{" "}
                  {c.flows} flows · {Math.round((100 * c.flows) / Math.max(1, g.total))}%
                  {top && (
                    <span className="muted">
                      {" "}
                      · <WireText text={`Dominant network: ${top[0]} · ${top[1]} flows`} max={160} />
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </ScreenFrame>
  );
}
