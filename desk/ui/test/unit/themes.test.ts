// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeEach, describe, expect, it } from "vitest";
import { currentDensity, currentTheme, resetLook, setDensity, setTheme } from "../../src/lib/look";
import { DENSITIES, DENSITY_OPTIONS, PREPAINT_THEME_IDS, THEMES, THEME_IDS } from "../../src/lib/themes";
import { useToasts } from "../../src/store/toasts";

const here = dirname(fileURLToPath(import.meta.url));
const css = readFileSync(join(here, "../../src/themes.css"), "utf8");
const indexHtml = readFileSync(join(here, "../../index.html"), "utf8");
const PALETTE_VARS = ["--bg", "--panel", "--panel-2", "--line", "--text", "--muted", "--accent", "--ok", "--warn", "--bad"];

/** The declarations of one theme's block in themes.css. */
function paletteOf(id: string): string | null {
  const m = new RegExp(`:root\\[data-theme="${id}"\\]\\s*\\{([^}]*)\\}`).exec(css);
  return m ? m[1]! : null;
}

describe("theme catalogue", () => {
  it("lists 25 distinct themes with labels, quarnel-dark first", () => {
    expect(THEMES).toHaveLength(25);
    expect(new Set(THEME_IDS).size).toBe(25);
    expect(THEME_IDS[0]).toBe("quarnel-dark");
    expect(THEMES.map((t) => t.id)).toEqual([...THEME_IDS]);
    expect(DENSITY_OPTIONS.map((d) => d.id)).toEqual([...DENSITIES]);
    for (const t of THEMES) expect(t.label.length).toBeGreaterThan(0);
  });

  it.each(THEMES.map((t) => [t.id]))("%s has a whole palette of its own", (id) => {
    const block = paletteOf(id);
    expect(block, `no palette for ${id}`).not.toBeNull();
    for (const v of PALETTE_VARS) expect(block).toMatch(new RegExp(`${v}:\\s*#[0-9a-f]{6};`));
    expect(block).toMatch(/color-scheme: (light|dark);/);
  });

  /** WCAG 2 contrast ratio of two "#rrggbb" colours. */
  const contrast = (a: string, b: string): number => {
    const lum = (hex: string) => {
      const [r, g, bl] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r! + 0.7152 * g! + 0.0722 * bl!;
    };
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi! + 0.05) / (lo! + 0.05);
  };

  it("contrast of the reference pair is what WCAG gives it", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#767676", "#ffffff")).toBeCloseTo(4.54, 2);
  });

  it.each(THEMES.map((t) => [t.id]))("%s draws every text colour at 4.5:1 or more on each of its panels", (id) => {
    const block = paletteOf(id)!;
    const colour = (v: string) => new RegExp(`${v}:\\s*(#[0-9a-f]{6});`).exec(block)![1]!;
    const low: string[] = [];
    for (const text of ["--text", "--muted", "--accent", "--ok", "--warn", "--bad"]) {
      for (const panel of ["--bg", "--panel", "--panel-2"]) {
        const r = contrast(colour(text), colour(panel));
        if (r < 4.5) low.push(`${text} on ${panel}: ${r.toFixed(2)}:1`);
      }
    }
    expect(low).toEqual([]);
  });

  it("no two themes share a palette", () => {
    const blocks = THEMES.map((t) => paletteOf(t.id));
    expect(new Set(blocks).size).toBe(THEMES.length);
  });

  it("the pre-paint script accepts exactly the first twelve themes", () => {
    const listed = /var themes = \[([^\]]*)\]/.exec(indexHtml)?.[1] ?? "";
    expect([...listed.matchAll(/"([^"]+)"/g)].map((m) => m[1])).toEqual([...PREPAINT_THEME_IDS]);
    expect(PREPAINT_THEME_IDS).toHaveLength(12);
  });

  it("offers three densities, comfortable described as the default", () => {
    expect(DENSITY_OPTIONS.map((d) => d.id)).toEqual(["compact", "comfortable", "spacious"]);
    expect(DENSITY_OPTIONS[1].description).toBe("Default — readable without sprawling");
  });
});

describe("switching the look", () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute("data-theme");
    document.documentElement.removeAttribute("data-density");
  });

  it("a listed theme is applied, stored and announced", () => {
    expect(setTheme("rose-pine")).toBe(true);
    expect(document.documentElement.dataset.theme).toBe("rose-pine");
    expect(localStorage.getItem("quarnel-theme")).toBe("rose-pine");
    expect(useToasts.getState().announcement?.text).toBe("Theme set to Rosé Pine");
    expect(currentTheme()).toBe("rose-pine");
  });

  it.each([["not-a-theme"], [""], ["QUARNEL-DARK"], ["__proto__"]])("%j is refused and changes nothing", (id) => {
    localStorage.setItem("quarnel-theme", "nord");
    expect(setTheme(id)).toBe(false);
    expect(localStorage.getItem("quarnel-theme")).toBe("nord");
    expect(document.documentElement.dataset.theme).toBeUndefined();
  });

  it("a malformed stored theme or density reads as the default", () => {
    localStorage.setItem("quarnel-theme", "<script>");
    localStorage.setItem("quarnel-density", "huge");
    expect(currentTheme()).toBe("quarnel-dark");
    expect(currentDensity()).toBe("comfortable");
  });

  it("density: listed ones apply, others are refused; reset forgets both", () => {
    expect(setDensity("spacious")).toBe(true);
    expect(document.documentElement.dataset.density).toBe("spacious");
    expect(setDensity("console")).toBe(false);
    expect(currentDensity()).toBe("spacious");
    setTheme("nord");
    resetLook();
    expect(localStorage.getItem("quarnel-theme")).toBeNull();
    expect(localStorage.getItem("quarnel-density")).toBeNull();
  });
});
