// The packages the screens draw with, each behind a dynamic import so that it
// is fetched only when first needed. `check` loads one and exercises it a
// little; the developer overlay runs these to show that every chunk (and the
// SQL engine's WebAssembly) loads under the page's security policy.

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
      return parts.every((m) => m.Root !== undefined) ? "loaded" : "missing";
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
      const r = Papa.parse<string[]>('a,b\n1,"x,y"\n', { skipEmptyLines: true });
      return JSON.stringify(r.data);
    },
  },
  {
    kind: "math typesetter",
    pkg: "katex",
    async check() {
      const katex = (await import("katex")).default;
      return katex.renderToString("\\frac{a}{b}", { output: "mathml" }).includes("<mfrac>") ? "mfrac" : "unexpected output";
    },
  },
  {
    kind: "in-browser SQL engine",
    pkg: "sql.js",
    async check() {
      const { openSqlEngine } = await import("./sqlEngine");
      const SQL = await openSqlEngine();
      const db = new SQL.Database();
      try {
        const [res] = db.exec("select 6 * 7 as answer");
        return String(res?.values[0]?.[0]);
      } finally {
        db.close();
      }
    },
  },
  {
    kind: "code editor",
    pkg: "codemirror + @codemirror/lang-sql",
    async check() {
      const [{ EditorState }, { sql }] = await Promise.all([import("@codemirror/state"), import("@codemirror/lang-sql")]);
      const state = EditorState.create({ doc: "select 1", extensions: [sql()] });
      return `${state.doc.length} chars`;
    },
  },
  {
    kind: "general charts",
    pkg: "chart.js",
    async check() {
      const { Chart, registerables } = await import("chart.js");
      Chart.register(...registerables);
      return Chart.registry.getController("line") ? "line chart ready" : "missing";
    },
  },
  {
    kind: "time-series band chart",
    pkg: "uplot",
    async check() {
      const uPlot = (await import("uplot")).default;
      return typeof uPlot === "function" ? "loaded" : "missing";
    },
  },
  {
    kind: "3-D globe",
    pkg: "globe.gl + three",
    async check() {
      const [Globe, THREE] = await Promise.all([import("globe.gl"), import("three")]);
      return typeof Globe.default === "function" && typeof THREE.WebGLRenderer === "function" ? "loaded" : "missing";
    },
  },
  {
    kind: "diagrams and layout",
    pkg: "@xyflow/react + @dagrejs/dagre",
    async check() {
      const [flow, dagre] = await Promise.all([import("@xyflow/react"), import("@dagrejs/dagre")]);
      const g = new dagre.graphlib.Graph();
      g.setGraph({});
      g.setDefaultEdgeLabel(() => ({}));
      g.setNode("a", { width: 10, height: 10 });
      g.setNode("b", { width: 10, height: 10 });
      g.setEdge("a", "b");
      dagre.layout(g);
      return typeof flow.ReactFlow === "object" || typeof flow.ReactFlow === "function" ? `b at y=${g.node("b").y}` : "missing";
    },
  },
  {
    kind: "timeline",
    pkg: "vis-timeline",
    async check() {
      const m = await import("vis-timeline/standalone");
      return typeof m.Timeline === "function" ? "loaded" : "missing";
    },
  },
  {
    kind: "virtualised table",
    pkg: "@tanstack/react-table + @tanstack/react-virtual",
    async check() {
      const [table, virtual] = await Promise.all([import("@tanstack/react-table"), import("@tanstack/react-virtual")]);
      return typeof table.getCoreRowModel === "function" && typeof virtual.useVirtualizer === "function" ? "loaded" : "missing";
    },
  },
  {
    kind: "drag-and-drop sorter",
    pkg: "@dnd-kit/core + @dnd-kit/sortable",
    async check() {
      const [core, sortable] = await Promise.all([import("@dnd-kit/core"), import("@dnd-kit/sortable")]);
      return typeof core.DndContext === "function" && typeof sortable.arrayMove === "function"
        ? JSON.stringify(sortable.arrayMove([1, 2, 3], 0, 2))
        : "missing";
    },
  },
];
