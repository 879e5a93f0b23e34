// @vitest-environment jsdom
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeEach, describe, expect, it } from "vitest";
import { currentDensity, currentTheme, resetLook, setDensity, setTheme } from "../../src/lib/look";
import { DENSITIES, DENSITY_OPTIONS, PREPAINT_THEME_IDS, THEMES, THEME_IDS } from "../../src/lib/themes";
import { useToasts } from "../../src/store/toasts";

const here = dirname(fileURLToPath(import.meta.url));
const css = readFileSync(join(here, "../../src/themes.css"), "utf8");
const indexHtml = readFileSync(join(here, "../../index.html"), "utf8");
const PALETTE_VARS = ["--bg", "--panel", "--panel-2", "--line", "--text", "--muted", "--accent", "--ok", "--warn", "--bad"];

/** Every style sheet of the page but the palettes, by its path under src/. */
function styleSheets(dir = join(here, "../../src")): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, e.name);
    if (e.isDirectory()) out.push(...styleSheets(path));
    else if (e.name.endsWith(".css") && e.name !== "themes.css") out.push([relative(join(here, "../../src"), path), readFileSync(path, "utf8")]);
  }
  return out;
}

interface StyleRule {
  file: string;
  selector: string;
  decls: Map<string, string>;
}

/** The style rules of a sheet, those inside @media and @container included (one level of nesting is all the sheets use). */
function styleRules(file: string, text: string): StyleRule[] {
  const plain = text.replace(/\/\*[\s\S]*?\*\//g, "");
  const rules: StyleRule[] = [];
  for (const m of plain.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const decls = new Map<string, string>();
    for (const d of m[2]!.split(";")) {
      const at = d.indexOf(":");
      if (at > 0) decls.set(d.slice(0, at).trim(), d.slice(at + 1).replace(/!important/, "").trim());
    }
    for (const selector of m[1]!.split(",")) rules.push({ file, selector: selector.trim(), decls });
  }
  return rules;
}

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

  /** A theme's value of a variable: its own block, else the sheet's `:root` defaults. */
  const themeVar = (id: string, name: string): string | null => {
    const own = new RegExp(`${name}:\\s*(#[0-9a-f]{6});`).exec(paletteOf(id)!);
    const root = new RegExp(`:root\\s*\\{[^}]*${name}:\\s*(#[0-9a-f]{6});`).exec(css);
    return own?.[1] ?? root?.[1] ?? null;
  };
  const hex = (v: string): [number, number, number] => {
    const h = v.length === 4 ? `#${v[1]}${v[1]}${v[2]}${v[2]}${v[3]}${v[3]}` : v;
    return [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
  };
  const toHex = (c: number[]) => `#${c.map((x) => Math.round(x).toString(16).padStart(2, "0")).join("")}`;
  /** A solid colour as the theme draws it, or null for what is not one (transparent, a gradient, an alpha colour). */
  const solid = (id: string, value: string): string | null => {
    const v = value.trim();
    if (/^#[0-9a-f]{3}([0-9a-f]{3})?$/i.test(v)) return toHex(hex(v.toLowerCase()));
    const variable = /^var\((--[\w-]+)(?:,\s*(.+))?\)$/.exec(v);
    if (variable) return themeVar(id, variable[1]!) ?? (variable[2] ? solid(id, variable[2]) : null);
    const mix = /^color-mix\(in srgb,\s*(.+?)\s+(\d+)%,\s*(.+)\)$/.exec(v);
    if (mix) {
      const [a, b] = [solid(id, mix[1]!), solid(id, mix[3]!)];
      if (!a || !b) return null;
      const p = Number(mix[2]) / 100;
      return toHex(hex(a).map((x, i) => x * p + hex(b)[i]! * (1 - p)));
    }
    return null;
  };
  const rules = styleSheets().flatMap(([file, text]) => styleRules(file, text));
  /** Boxes with a background of their own that carry no text: bars, dots, dividers, handles. */
  const TEXTLESS = new Set([
    ".split-divider",
    ".col-resize:hover",
    ".col-resize:focus-visible",
    ".split-bar",
    ".split-allowed",
    ".split-blocked",
    ".coex-dot",
    ".coex-dot.coex-standalone",
    ".coex-dot.coex-observe-alongside",
    ".step-dots .dot",
    ".step-dots .dot.on",
    ".dash-bar",
    ".bar-ok",
    ".bar-warn",
    ".bar-bad",
  ]);
  /** A rule's text colour: its own, else that of the rule its compound selector builds on (".badge" for ".badge.bad"), else the page's. */
  const textOf = (r: StyleRule): string => {
    const own = r.decls.get("color");
    if (own && own !== "inherit" && own !== "currentColor") return own;
    const base = /^(\.[\w-]+)\.[\w-]+$/.exec(r.selector)?.[1];
    const inherited = base ? rules.find((b) => b.selector === base && b.decls.has("color")) : undefined;
    return inherited?.decls.get("color") ?? "var(--text)";
  };

  it("finds the coloured boxes of the style sheets that the table below checks", () => {
    const coloured = rules.filter((r) => /var\(--(accent|bad|ok|warn)\)/.test(r.decls.get("background") ?? ""));
    expect(coloured.map((r) => r.selector)).toEqual(expect.arrayContaining([".badge", ".badge.bad", ".skip-link", ".lockdown-chip"]));
    for (const r of rules) expect(r.decls.has("background-color"), `${r.file} ${r.selector}: use the background shorthand`).toBe(false);
  });

  // Every box a style sheet fills with a solid colour, with the text the
  // sheets draw in it; and every text colour a rule sets, on each of the
  // surfaces text lies on (the page, a panel, a raised panel).
  it.each(THEMES.map((t) => [t.id]))("%s draws every text-on-colour pair of the style sheets at 4.5:1 or more", (id) => {
    const low: string[] = [];
    const check = (r: StyleRule, text: string, ground: string, groundName: string) => {
      const [t, g] = [solid(id, text), solid(id, ground)];
      if (!t || !g) return;
      const ratio = contrast(t, g);
      if (ratio < 4.5) low.push(`${r.file} ${r.selector}: ${text} on ${groundName}: ${ratio.toFixed(2)}:1`);
    };
    let pairs = 0;
    for (const r of rules) {
      const background = r.decls.get("background");
      if (background !== undefined && !TEXTLESS.has(r.selector) && solid(id, background)) {
        check(r, textOf(r), background, background);
        pairs++;
      } else if (background === undefined && r.decls.has("color") && textOf(r) !== "var(--text)") {
        for (const ground of ["--bg", "--panel", "--panel-2"]) check(r, textOf(r), `var(${ground})`, ground);
        pairs++;
      }
    }
    expect(pairs).toBeGreaterThan(60);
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
