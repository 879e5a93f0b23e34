import { describe, expect, it } from "vitest";
import { LAND_FILL_RULE, landPath } from "../../src/screens/worldLand";
import { project } from "../../src/lib/origin";

const W = 900;
const H = 480;

/** The path's rings as point lists. */
function rings(d: string): Array<Array<[number, number]>> {
  return d
    .split("M")
    .filter(Boolean)
    .map((r) => r.replace(/Z$/, "").split("L").map((p) => p.split(",").map(Number) as [number, number]));
}

/** The non-zero winding rule over all rings, as the map fills them. */
function onLand(all: ReturnType<typeof rings>, lat: number, lon: number): boolean {
  const { x, y } = project({ lat, lon }, W, H);
  let winding = 0;
  for (const ring of all) {
    for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
      const [xi, yi] = ring[i]!;
      const [xj, yj] = ring[j]!;
      if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) winding += yj > yi ? 1 : -1;
    }
  }
  return winding !== 0;
}

describe("the Geo Map's land", () => {
  const d = landPath(W, H);
  const all = rings(d);

  it("is a path of closed rings inside the map", () => {
    expect(all.length).toBeGreaterThan(100);
    for (const ring of all) {
      expect(ring.length).toBeGreaterThanOrEqual(3);
      for (const [x, y] of ring) {
        expect(x).toBeGreaterThanOrEqual(0);
        expect(x).toBeLessThanOrEqual(W);
        expect(y).toBeGreaterThanOrEqual(0);
        expect(y).toBeLessThanOrEqual(H);
      }
    }
    expect(landPath(W, H)).toBe(d);
    expect(LAND_FILL_RULE).toBe("nonzero");
  });

  // A ring that crosses ±180° drawn from its plain longitudes jumps across the
  // whole map; only the cut's closing runs along the map's top or bottom edge.
  it("has no edge that runs across the map except along its top and bottom", () => {
    const across: string[] = [];
    for (const ring of all) {
      for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
        const [xi, yi] = ring[i]!;
        const [xj, yj] = ring[j]!;
        const onEdge = (yi <= 0.5 && yj <= 0.5) || (yi >= H - 0.5 && yj >= H - 0.5);
        if (Math.abs(xi - xj) > W / 4 && !onEdge) across.push(`(${xj},${yj})→(${xi},${yi})`);
      }
    }
    expect(across).toEqual([]);
  });

  it.each<[string, number, number, boolean]>([
    ["Kansas", 38.5, -98, true],
    ["the Sahara", 23, 12, true],
    ["Siberia", 62, 100, true],
    ["the middle of Australia", -25, 134, true],
    ["the Amazon", -5, -62, true],
    ["the North Atlantic", 35, -40, false],
    ["the middle of the Pacific", 0, -150, false],
    ["the Indian Ocean", -20, 75, false],
    ["the Caspian Sea (a hole in the land)", 42, 50.5, false],
    ["Greenland", 75, -40, true],
    ["Chukotka, east of 180°", 66, -174, true],
    ["Chukotka, west of 180°", 67, 175, true],
    ["Antarctica", -80, 0, true],
    ["Antarctica by the antimeridian", -85, 179.5, true],
    ["Antarctica by the antimeridian, west", -85, -179.5, true],
    ["the Davis Strait", 67, -58, false],
    ["the Norwegian Sea", 67, 0, false],
    ["the Bering Sea", 58, -175, false],
    ["the South Atlantic at 16.5°S", -16.5, -20, false],
    ["the Pacific at 16.5°S", -16.5, -120, false],
    ["the Pacific at 16.5°S, east of Fiji", -16.5, -165, false],
    ["Fiji's Vanua Levu, on 180°", -16.5, 179.9, true],
    ["the Southern Ocean", -60, 0, false],
  ])("%s is where the map says it is", (_, lat, lon, land) => {
    expect(onLand(all, lat, lon)).toBe(land);
  });
});
