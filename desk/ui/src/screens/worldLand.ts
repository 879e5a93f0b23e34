// The land of the Geo Map's flat world: Natural Earth's 1:110m land outlines
// (public domain, as the world-atlas package ships them in TopoJSON), drawn
// in the map's equirectangular projection. Only the Geo Map imports this, so
// the outlines come with its chunk and never with the first load.

import type { MultiPolygon, Polygon } from "geojson";
import { feature } from "topojson-client";
import land from "world-atlas/land-110m.json";
import { project } from "../lib/origin";

type Ring = ReadonlyArray<readonly number[]>;
/** The TopoJSON document the outlines come in, as the client reads it. */
type LandTopology = Parameters<typeof feature>[0];

/** The polygons' outer and inner rings, in longitude and latitude. */
function rings(): Ring[] {
  const topo = land as unknown as LandTopology;
  const out: Ring[] = [];
  const found = feature(topo, topo.objects.land!);
  for (const f of "features" in found ? found.features : [found]) {
    const g = f.geometry as Polygon | MultiPolygon;
    if (g.type === "Polygon") out.push(...g.coordinates);
    else if (g.type === "MultiPolygon") for (const p of g.coordinates) out.push(...p);
  }
  return out;
}

const paths = new Map<string, string>();

/**
 * The land as one SVG path for a `width` × `height` map (computed once per
 * size). The outlines are cut at the antimeridian already, so no ring
 * crosses the map's edge.
 */
export function landPath(width: number, height: number): string {
  const key = `${width}x${height}`;
  let d = paths.get(key);
  if (d === undefined) {
    d = rings()
      .map((ring) =>
        ring
          .map(([lon, lat], i) => {
            const { x, y } = project({ lat: lat!, lon: lon! }, width, height);
            return `${i === 0 ? "M" : "L"}${x.toFixed(1)},${y.toFixed(1)}`;
          })
          .join("") + "Z",
      )
      .join("");
    paths.set(key, d);
  }
  return d;
}
