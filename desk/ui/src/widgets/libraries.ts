// The packages the screens draw with, each behind a dynamic import so that it
// is fetched only when first needed. `check` loads one and exercises it a
// little; the developer overlay runs these to show that every chunk (and the
// SQL engine's WebAssembly) loads under the page's security policy.

/**
 * Each named export must be there with the expected kind; a missing one fails
 * the check with its name, however much of the package did load.
 */
export function requireExports(pkg: string, mod: Record<string, unknown>, wanted: Record<string, "function" | "object" | "any">): void {
  const missing = Object.entries(wanted)
    .filter(([name, kind]) => {
      const v = mod[name];
      if (v === undefined || v === null) return true;
      if (kind === "any") return false;
      // Components may be functions or objects (memo, forwardRef).
      return kind === "object" ? typeof v !== "object" && typeof v !== "function" : typeof v !== "function";
    })
    .map(([name]) => name);
  if (missing.length > 0) throw new Error(`${pkg}: missing export ${missing.join(", ")}`);
}

export interface Library {
  kind: string;
  pkg: string;
  check(): Promise<string>;
}

export const LIBRARIES: readonly Library[] = [
  {
    kind: "component kit",
    pkg: "@radix-ui (dialog, dropdown-menu, select, tabs, tooltip)",
    async check() {
      const parts = await Promise.all([
        import("@radix-ui/react-dropdown-menu"),
        import("@radix-ui/react-select"),
        import("@radix-ui/react-tabs"),
        import("@radix-ui/react-tooltip"),
      ]);
      const names = ["@radix-ui/react-dropdown-menu", "@radix-ui/react-select", "@radix-ui/react-tabs", "@radix-ui/react-tooltip"];
      parts.forEach((m, i) => requireExports(names[i]!, m, { Root: "object" }));
      return "loaded";
    },
  },
  {
    kind: "HTML sanitiser",
    pkg: "dompurify",
    async check() {
      const { sanitizeHtml } = await import("./SafeHtml");
      // No event-handler attribute here: the browser reports one as a (blocked)
      // policy violation while the sanitiser parses it, which would hide real ones.
      return sanitizeHtml('<b>ok</b><a href="javascript:alert(1)">x</a><script>alert(2)</script>');
    },
  },
  {
    kind: "CSV parser",
    pkg: "papaparse",
    async check() {
      const Papa = (await import("papaparse")).default;
      requireExports("papaparse", Papa as unknown as Record<string, unknown>, { parse: "function" });
      const r = Papa.parse<string[]>('a,b\n1,"x,y"\n', { skipEmptyLines: true });
      return JSON.stringify(r.data);
    },
  },
  {
    kind: "math typesetter",
    pkg: "katex",
    async check() {
      const katex = (await import("katex")).default;
      requireExports("katex", katex as unknown as Record<string, unknown>, { renderToString: "function" });
      if (!katex.renderToString("\\frac{a}{b}", { output: "mathml" }).includes("<mfrac>")) throw new Error("katex: no <mfrac> in its output");
      return "mfrac";
    },
  },
  {
    kind: "in-browser SQL engine",
    pkg: "@duckdb/duckdb-wasm (two builds, in workers)",
    async check() {
      const { openSqlEngine, SqlCancelledError } = await import("./sqlEngine");
      const sql = await openSqlEngine();
      const answer = (await sql.query("select 6 * 7 as answer")).rows[0]?.[0];
      // A table made twice over, as the analytics screens rebuild theirs.
      await sql.query("create or replace table lib_check as select range as n from range(5)");
      await sql.query("create or replace table lib_check as select range as n from range(3)");
      const rows = (await sql.query("select count(*) from lib_check")).rows[0]?.[0];
      await sql.query("drop table lib_check");
      // A query that would run for minutes, cancelled once it is under way.
      const long = sql.query("select count(*) from range(100000) a, range(100000) b");
      const pause = (ms: number) => new Promise((r) => window.setTimeout(r, ms));
      while (!sql.busy) await pause(20);
      await pause(200);
      sql.cancel();
      const outcome = await long.then(
        () => "long query finished",
        (err: unknown) => (err instanceof SqlCancelledError ? "long query cancelled" : `long query failed: ${String(err)}`),
      );
      // DuckDB gave the query up by itself, or its worker had to be ended.
      const stoppedBy = sql.alive ? "engine kept" : "worker ended";
      const csv = new TextDecoder().decode(await (await openSqlEngine()).exportCsv("select 42 as answer")).trim().replace(/\r?\n/g, "|");
      return `${String(answer)}; replaced table has ${String(rows)} rows; ${outcome} (${stoppedBy}); csv ${csv}`;
    },
  },
  {
    kind: "code editor",
    pkg: "codemirror + @codemirror/lang-sql",
    async check() {
      const [cmState, cmSql] = await Promise.all([import("@codemirror/state"), import("@codemirror/lang-sql")]);
      requireExports("@codemirror/state", cmState, { EditorState: "function" });
      requireExports("@codemirror/lang-sql", cmSql, { sql: "function" });
      const { EditorState } = cmState;
      const { sql } = cmSql;
      const state = EditorState.create({ doc: "select 1", extensions: [sql()] });
      return `${state.doc.length} chars`;
    },
  },
  {
    kind: "general charts",
    pkg: "chart.js",
    async check() {
      const m = await import("chart.js");
      requireExports("chart.js", m, { Chart: "function", registerables: "object" });
      m.Chart.register(...m.registerables);
      if (!m.Chart.registry.getController("line")) throw new Error("chart.js: no line controller");
      return "line chart ready";
    },
  },
  {
    kind: "time-series band chart",
    pkg: "uplot",
    async check() {
      requireExports("uplot", await import("uplot"), { default: "function" });
      return "loaded";
    },
  },
  {
    kind: "3-D globe",
    pkg: "globe.gl + three",
    async check() {
      const [Globe, THREE] = await Promise.all([import("globe.gl"), import("three")]);
      requireExports("globe.gl", Globe, { default: "function" });
      requireExports("three", THREE, { WebGLRenderer: "function" });
      return "loaded";
    },
  },
  {
    kind: "diagrams and layout",
    pkg: "@xyflow/react + @dagrejs/dagre",
    async check() {
      const [flow, dagre] = await Promise.all([import("@xyflow/react"), import("@dagrejs/dagre")]);
      requireExports("@xyflow/react", flow, { ReactFlow: "object" });
      requireExports("@dagrejs/dagre", dagre, { graphlib: "object", layout: "function" });
      const g = new dagre.graphlib.Graph();
      g.setGraph({});
      g.setDefaultEdgeLabel(() => ({}));
      g.setNode("a", { width: 10, height: 10 });
      g.setNode("b", { width: 10, height: 10 });
      g.setEdge("a", "b");
      dagre.layout(g);
      return `b at y=${g.node("b").y}`;
    },
  },
  {
    kind: "timeline",
    pkg: "vis-timeline",
    async check() {
      requireExports("vis-timeline", await import("vis-timeline/standalone"), { Timeline: "function" });
      return "loaded";
    },
  },
  {
    kind: "virtualised table",
    pkg: "@tanstack/react-table + @tanstack/react-virtual",
    async check() {
      const [table, virtual] = await Promise.all([import("@tanstack/react-table"), import("@tanstack/react-virtual")]);
      requireExports("@tanstack/react-table", table, { getCoreRowModel: "function" });
      requireExports("@tanstack/react-virtual", virtual, { useVirtualizer: "function" });
      return "loaded";
    },
  },
  {
    kind: "drag-and-drop sorter",
    pkg: "@dnd-kit/core + @dnd-kit/sortable",
    async check() {
      const [core, sortable] = await Promise.all([import("@dnd-kit/core"), import("@dnd-kit/sortable")]);
      requireExports("@dnd-kit/core", core, { DndContext: "object" });
      requireExports("@dnd-kit/sortable", sortable, { arrayMove: "function", SortableContext: "object" });
      return JSON.stringify(sortable.arrayMove([1, 2, 3], 0, 2));
    },
  },
];
