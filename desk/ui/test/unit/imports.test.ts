import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

// Modules that import one another in a circle load in an order that depends on
// which one is reached first, and a value read at load time can still be
// undefined. Type-only imports vanish in the build and do not count.

const SRC = resolve(__dirname, "../../src");

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.tsx?$/.test(e.name) && !e.name.endsWith(".d.ts") ? [p] : [];
  });
}

function resolveLocal(from: string, spec: string, files: ReadonlySet<string>): string | null {
  if (!spec.startsWith(".")) return null;
  const base = resolve(dirname(from), spec);
  for (const c of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) if (files.has(c)) return c;
  return null;
}

/** The modules each module loads at run time: static value imports and re-exports, not `import type`. */
export function runtimeImports(text: string): string[] {
  const out: string[] = [];
  const re = /^\s*(import|export)\s+(type\s+)?([^;]*?)\s*from\s*["']([^"']+)["']/gms;
  for (const m of text.matchAll(re)) {
    if (m[2]) continue;
    const names = m[3]!;
    // `import { type A, type B } from` loads nothing either.
    const inner = /^\{([^}]*)\}$/.exec(names.trim());
    if (inner && inner[1]!.split(",").map((s) => s.trim()).filter(Boolean).every((s) => s.startsWith("type "))) continue;
    out.push(m[4]!);
  }
  for (const m of text.matchAll(/^\s*import\s+["']([^"']+)["']/gm)) out.push(m[1]!);
  return out;
}

function importGraph(files: readonly string[]): Map<string, string[]> {
  const set = new Set(files);
  return new Map(files.map((f) => [relative(SRC, f), runtimeImports(readFileSync(f, "utf8")).flatMap((s) => resolveLocal(f, s, set) ?? []).map((p) => relative(SRC, p))]));
}

/** Every circle in the graph, each as the modules along it back to the first. */
function circles(edges: ReadonlyMap<string, readonly string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (f: string) => {
    state.set(f, "open");
    stack.push(f);
    for (const g of edges.get(f) ?? []) {
      if (state.get(g) === "open") found.push([...stack.slice(stack.indexOf(g)), g]);
      else if (!state.has(g)) visit(g);
    }
    stack.pop();
    state.set(f, "done");
  };
  for (const f of edges.keys()) if (!state.has(f)) visit(f);
  return found;
}

describe("module imports", () => {
  it("reads value imports and skips type-only ones", () => {
    const text = [
      'import { a } from "./a";',
      'import type { B } from "./b";',
      'import { type C, type D } from "./c";',
      'import { type E, f } from "./e";',
      'export { g } from "./g";',
      'import "./side.css";',
      'import {\n  h,\n  i,\n} from "./h";',
    ].join("\n");
    expect(runtimeImports(text)).toEqual(["./a", "./e", "./g", "./h", "./side.css"]);
  });

  it.each([
    ["none", { a: ["b"], b: ["c"], c: [] }, []],
    ["three modules", { a: ["b"], b: ["c"], c: ["a"] }, [["a", "b", "c", "a"]]],
    ["a module and itself", { a: ["a"] }, [["a", "a"]]],
    ["a shared leaf is no circle", { a: ["b", "c"], b: ["c"], c: [] }, []],
  ])("finds circles: %s", (_name, graph, want) => {
    expect(circles(new Map(Object.entries(graph)))).toEqual(want);
  });

  it("the page's modules import one another in no circle", () => {
    const graph = importGraph(sources(SRC));
    expect(graph.get("lib/columns.ts")).toContain("lib/guards.ts");
    expect(circles(graph)).toEqual([]);
  });
});
