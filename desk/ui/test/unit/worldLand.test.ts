import { describe, expect, it } from "vitest";
import { landPath } from "../../src/screens/worldLand";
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

/** Even-odd rule over all rings, as the map fills them. */
function onLand(all: ReturnType<typeof rings>, lat: number, lon: number): boolean {
  const { x, y } = project({ lat, lon }, W, H);
  let inside = false;
  for (const ring of all) {
    for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
      const [xi, yi] = ring[i]!;
      const [xj, yj] = ring[j]!;
      if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
    }
  }
  return inside;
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
  ])("%s is where the map says it is", (_, lat, lon, land) => {
    expect(onLand(all, lat, lon)).toBe(land);
  });
});
