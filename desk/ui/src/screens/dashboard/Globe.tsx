// The destinations of the live flows on the 3-D globe. The globe package is
// fetched when the first globe is shown; each point is a destination whose
// place the page's geo cache knows, sized by its flow count.

import { useEffect, useMemo, useRef, useState } from "react";
import type { GlobeInstance } from "globe.gl";
import { useLiveUi, useUi } from "../../store/uiStore";
import { geoCache } from "../../store/live";
import { wireTextHtml } from "../../lib/html";
import { errorText } from "../../lib/errors";
import { useGeoVersion } from "../geoVersion";

export interface GlobePoint {
  lat: number;
  lng: number;
  count: number;
  blocked: boolean;
  label: string;
}

export function useGlobePoints(): GlobePoint[] {
  const dests = useUi((s) => s.topDests);
  const flows = useLiveUi((s) => s.flows);
  const geo = useGeoVersion();
  return useMemo(() => {
    void geo;
    const by = new Map<string, GlobePoint>();
    const add = (ip: string, label: string, count: number, blocked: boolean) => {
      const r = geoCache.get(ip);
      if (!r || r.lat === null || r.lon === null) return;
      const key = `${r.lat},${r.lon}`;
      const p = by.get(key) ?? { lat: r.lat, lng: r.lon, count: 0, blocked: false, label };
      p.count += count;
      p.blocked ||= blocked;
      by.set(key, p);
    };
    for (const f of flows) add(f.dst_ip, f.domain || f.dst_ip, 1, /^(block|drop)$/i.test(f.verdict));
    for (const d of dests) if (!flows.some((f) => f.dst_ip === d.ip)) add(d.ip, d.domain || d.ip, d.count, d.blocked > 0);
    return [...by.values()];
  }, [dests, flows, geo]);
}

/** How the globe draws density: one point per place, hexagonal bins (altitude = traffic), or a heatmap. */
export type GlobeMode = "points" | "hexbin" | "heatmap";

/** The globe's box for a host `width` px wide: `height` tall, or as tall as `aspect` (width / height) makes it. */
export function globeBox(width: number, height: number, aspect?: number): { width: number; height: number } {
  const w = Math.max(1, Math.round(width));
  return { width: w, height: aspect ? Math.max(1, Math.round(w / aspect)) : height };
}

export default function GlobeView({
  height = 320,
  aspect,
  onOpen,
  mode = "points",
  onPoint,
}: {
  height?: number;
  /** When given, the globe keeps this width / height ratio as its host widens or narrows. */
  aspect?: number;
  onOpen?: () => void;
  mode?: GlobeMode;
  onPoint?: (p: GlobePoint) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const globe = useRef<GlobeInstance | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  const [boxHeight, setBoxHeight] = useState(height);
  const points = useGlobePoints();
  const latest = useRef(points);
  latest.current = points;

  useEffect(() => {
    let gone = false;
    const el = host.current;
    if (!el) return;
    import("globe.gl").then(
      ({ default: Globe }) => {
        if (gone) return;
        try {
          const box = globeBox(el.clientWidth || 400, height, aspect);
          const g = new Globe(el, { animateIn: false })
            .width(box.width)
            .height(box.height)
            .backgroundColor("rgba(0,0,0,0)")
            .globeImageUrl("/textures/earth-night.jpg")
            .bumpImageUrl("/textures/earth-topology.png")
            .pointLat("lat")
            .pointLng("lng")
            .pointAltitude((p: object) => Math.min(0.4, 0.02 + Math.log10(1 + (p as GlobePoint).count) / 10))
            .pointRadius(0.4)
            .pointColor((p: object) => ((p as GlobePoint).blocked ? "#f85149" : "#58a6ff"))
            // The package draws labels as HTML: the wire's text goes in escaped, isolated and marked.
            .pointLabel((p: object) => wireTextHtml((p as GlobePoint).label))
            .pointsData(latest.current);
          if (onOpen) g.onGlobeClick(() => onOpen());
          if (onPoint) g.onPointClick((p: object) => onPoint(p as GlobePoint));
          globe.current = g;
          setReady(true);
        } catch (err) {
          setFailed(errorText(err));
        }
      },
      (err) => !gone && setFailed(errorText(err)),
    );
    return () => {
      gone = true;
      globe.current?._destructor();
      globe.current = null;
      el.replaceChildren();
    };
    // The globe is made once per mount; its data and size follow below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [height]);

  // The canvas follows its host's width (rails opened or closed, the window resized).
  useEffect(() => {
    const el = host.current;
    if (!el || !ready || typeof ResizeObserver === "undefined") return;
    const fit = () => {
      const box = globeBox(el.clientWidth, height, aspect);
      globe.current?.width(box.width).height(box.height);
      setBoxHeight(box.height);
    };
    const watch = new ResizeObserver(fit);
    watch.observe(el);
    fit();
    return () => watch.disconnect();
  }, [ready, height, aspect]);

  useEffect(() => {
    const g = globe.current;
    if (!g) return;
    g.pointsData(mode === "points" ? points : []);
    g.hexBinPointsData(mode === "hexbin" ? points : [])
      .hexBinPointLat("lat")
      .hexBinPointLng("lng")
      .hexBinPointWeight("count")
      .hexAltitude((d: { sumWeight: number }) => Math.min(0.5, Math.log10(1 + d.sumWeight) / 8));
    g.heatmapsData(mode === "heatmap" ? [points] : [])
      .heatmapPointLat("lat")
      .heatmapPointLng("lng")
      .heatmapPointWeight("count");
  }, [points, mode, ready]);

  return (
    <div className={aspect ? "dash-globe geo-globe" : "dash-globe"} data-testid="globe" data-points={points.length} data-mode={mode}>
      {failed !== null ? <p className="muted">The globe could not be drawn: {failed}</p> : <div ref={host} style={{ height: boxHeight }} />}
      {points.length === 0 && <p className="muted dash-globe-note">No destination has a known place yet.</p>}
    </div>
  );
}
