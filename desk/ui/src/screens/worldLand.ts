// The land of the Geo Map's flat world: Natural Earth's 1:110m land outlines
// (public domain, as the world-atlas package ships them in TopoJSON), drawn
// in the map's equirectangular projection. Only the Geo Map imports this, so
// the outlines and the projection code come with its chunk and never with the
// first load.
//
// The outlines are spherical polygons: Chukotka and Antarctica cross the
// ±180° meridian, and a ring drawn from its plain longitudes would jump
// across the whole map and fill a band of sea along the way. d3-geo cuts every
// ring at the antimeridian and closes it along the map's edge.

import { geoPath, geoProjection } from "d3-geo";
import { feature } from "topojson-client";
import land from "world-atlas/land-110m.json";

/** The TopoJSON document the outlines come in, as the client reads it. */
type LandTopology = Parameters<typeof feature>[0];

/** How the map fills the land's rings: the cut rings wind one way round land and the other round lakes. */
export const LAND_FILL_RULE = "nonzero";

let outlines: ReturnType<typeof feature> | null = null;
const paths = new Map<string, string>();

/**
 * The map's projection for a `width` × `height` map, the same as `project`
 * of lib/origin: longitude across the width, latitude down the height, each
 * scaled on its own (a 900 × 480 map is not 2:1).
 */
function projection(width: number, height: number) {
  const stretch = (2 * height) / width;
  return geoProjection((lambda, phi) => [lambda, phi * stretch])
    .scale(width / (2 * Math.PI))
    .translate([width / 2, height / 2])
    .precision(0.2);
}

/** The land as one SVG path for a `width` × `height` map (computed once per size). */
export function landPath(width: number, height: number): string {
  const key = `${width}x${height}`;
  let d = paths.get(key);
  if (d === undefined) {
    const topo = land as unknown as LandTopology;
    outlines ??= feature(topo, topo.objects.land!);
    d = geoPath(projection(width, height)).digits(1)(outlines) ?? "";
    paths.set(key, d);
  }
  return d;
}
