// Analytics: SQL over snapshots of the live store in the in-page SQL engine
// (DuckDB in a worker). The snapshot tables are rebuilt at open and every
// 30 s from bound values; the operator's queries run in the worker under the
// 30 s limit, with Cancel.

import { useCallback, useEffect, useRef, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { useSharedNow } from "../layout/sharedClock";
import {
  builderSql,
  checkColdCap,
  COLD_DEFAULT_ROWS,
  COLD_TABLE,
  connectionCells,
  csvFileName,
  DASHBOARD_QUERY_KEY,
  HISTORY_KEY,
  isSavedList,
  parquetFileName,
  pushHistory,
  resultCsv,
  SAVED_KEY,
  SAVED_LIMIT,
  snapshotRows,
  snapshotSources,
  changedTables,
  SNAPSHOT_EVERY_MS,
  TABLES,
  TEMPLATES,
  type BuilderSpec,
  type FilterOp,
  type SavedQuery,
} from "../lib/analytics";
import { httpHost } from "../lib/flowTraits";
import { errorText, isNotAvailable } from "../lib/errors";
import { ageText } from "../lib/format";
import { lastDays } from "../lib/forensics";
import { isStringList } from "../lib/guards";
import { readJson, readSession, readText, writeText } from "../lib/prefs";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { geoCache } from "../store/live";
import { notify } from "../store/toasts";
import { useUiStore } from "../store/uiStore";
import { WireInput, WireOption } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import type { SqlEngine, SqlResult } from "../widgets/sqlEngine";

const QUERY_LIMIT_MS = 30_000;
/**
 * A session may only shorten the query limit (tests use it to reach the
 * limit quickly); it can never lengthen it.
 */
export const LIMIT_OVERRIDE_KEY = "quarnel-analytics-timeout-ms";
function queryLimit(): number {
  const v = Number(readSession(LIMIT_OVERRIDE_KEY));
  return Number.isFinite(v) && v >= 100 && v < QUERY_LIMIT_MS ? v : QUERY_LIMIT_MS;
}

const engineModule = () => import("../widgets/sqlEngine");

// What the address-to-country cache has learnt: the flows table names countries.
let geoLearnt = 0;
geoCache.subscribe(() => geoLearnt++);

/** Per engine, when its snapshot was last rebuilt, for the screen opened again. */
const builtAt = new WeakMap<SqlEngine, number>();

/** Per engine, the sources each table was last loaded from. */
const loadedFrom = new WeakMap<SqlEngine, Map<string, readonly unknown[]>>();

/**
 * Loads the snapshot tables whose sources changed since their last load: a
 * rebuild costs what changed (the live rows most of the time), not the whole
 * store every time the screen opens or the period comes round.
 */
async function rebuildSnapshot(sql: SqlEngine): Promise<void> {
  const s = useUiStore.getState();
  const loaded = loadedFrom.get(sql) ?? new Map<string, readonly unknown[]>();
  loadedFrom.set(sql, loaded);
  const sources = snapshotSources(s, geoLearnt);
  const due = changedTables(sources, loaded);
  if (due.size === 0) return;
  const rows = snapshotRows(s, (ip) => geoCache.get(ip)?.country_code ?? null, httpHost, due);
  for (const t of TABLES) {
    if (!due.has(t.name)) continue;
    loaded.delete(t.name);
    await sql.loadTable(t.name, t.columns, rows[t.name] ?? []);
    loaded.set(t.name, sources[t.name]!);
  }
}

/** The snapshot's age, the one part of the screen the clock draws again. */
function Freshness({ at }: { at: number | null }) {
  const now = useSharedNow(1000);
  return (
    <span className="muted" data-testid="freshness">
      Snapshot freshness: {at === null ? "not built yet" : ageText(now - at)}
    </span>
  );
}

type Outcome = { kind: "idle" } | { kind: "running" } | { kind: "done"; result: SqlResult; ms: number; sql: string } | { kind: "error"; text: string };

function useStoredList<T>(key: string, check: (v: unknown) => v is T[]): [T[], (next: T[]) => void] {
  const [list, setList] = useState<T[]>(() => readJson(key, [] as T[], check));
  return [
    list,
    (next) => {
      writeText(key, JSON.stringify(next));
      setList(next);
    },
  ];
}

const isTextList = (v: unknown): v is string[] => isStringList(v);

function ResultView({ result, ms }: { result: SqlResult; ms: number }) {
  const [view, setView] = useState<"table" | "chart">("table");
  const numeric = result.columns.findIndex((_, i) => result.rows.length > 0 && result.rows.every((r) => typeof r[i] === "number"));
  const label = numeric === 0 ? 1 : 0;
  const shown = result.rows.slice(0, 500);
  return (
    <section data-testid="analytics-result">
      <p className="muted" data-testid="result-meta">
        {result.rowCount} row(s) · {result.columns.length} columns · {Math.round(ms)} ms
      </p>
      <div role="tablist">
        <button type="button" role="tab" aria-selected={view === "table"} onClick={() => setView("table")}>
          Table
        </button>
        <button type="button" role="tab" aria-selected={view === "chart"} disabled={numeric < 0} onClick={() => setView("chart")}>
          Chart
        </button>
      </div>
      {view === "table" || numeric < 0 ? (
        <div style={{ overflow: "auto", maxHeight: 420 }}>
          <table className="data-table">
            <thead>
              <tr>
                {result.columns.map((c, i) => (
                  <th key={i}>
                    <WireText text={c} max={60} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {shown.map((r, i) => (
                <tr key={i}>
                  {r.map((v, j) => (
                    <td key={j} data-null={v === null ? "" : undefined}>
                      {v === null ? <span className="muted">NULL</span> : <WireText text={typeof v === "object" ? JSON.stringify(v) : String(v)} max={300} />}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
          {result.rows.length > shown.length && <p className="muted">Showing the first {shown.length}; the exports carry every row.</p>}
        </div>
      ) : (
        <BarChart labels={shown.slice(0, 40).map((r) => String(r[label] ?? ""))} values={shown.slice(0, 40).map((r) => r[numeric] as number)} />
      )}
    </section>
  );
}

function BarChart({ labels, values }: { labels: string[]; values: number[] }) {
  const max = Math.max(1, ...values.map(Math.abs));
  return (
    <ul className="plain-list bar-chart" data-testid="analytics-chart">
      {labels.map((l, i) => (
        <li key={i} style={{ display: "flex", gap: 8, alignItems: "center" }}>
          <span style={{ width: 200, overflow: "hidden" }}>
            <WireText text={l} max={40} />
          </span>
          <span style={{ display: "inline-block", height: 10, width: `${(Math.abs(values[i]!) / max) * 300}px`, background: "var(--accent, #58a6ff)" }} />
          <span>{values[i]}</span>
        </li>
      ))}
    </ul>
  );
}

const OPS: FilterOp[] = ["=", "!=", ">", "<", "contains"];

function Builder({ onUse }: { onUse(sql: string): void }) {
  const [b, setB] = useState<BuilderSpec>({ table: "connections", groupBy: "process_name", aggregate: "count", column: "", filters: [] });
  const cols = TABLES.concat(COLD_TABLE).find((t) => t.name === b.table)?.columns.map(([c]) => c) ?? [];
  const sql = builderSql(b);
  return (
    <details data-testid="builder">
      <summary>Build query (no SQL)</summary>
      <label>
        Table{" "}
        <select value={b.table} onChange={(e) => setB({ ...b, table: e.target.value, groupBy: "", column: "", filters: [] })}>
          {TABLES.concat(COLD_TABLE).map((t) => (
            <option key={t.name}>{t.name}</option>
          ))}
        </select>
      </label>{" "}
      <label>
        Group by{" "}
        <select value={b.groupBy} onChange={(e) => setB({ ...b, groupBy: e.target.value })}>
          <option value="">(none)</option>
          {cols.map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </label>{" "}
      <label>
        Aggregate{" "}
        <select value={b.aggregate} onChange={(e) => setB({ ...b, aggregate: e.target.value as BuilderSpec["aggregate"] })}>
          {["count", "sum", "avg", "min", "max"].map((a) => (
            <option key={a}>{a}</option>
          ))}
        </select>
      </label>{" "}
      {b.aggregate !== "count" && (
        <label>
          Column{" "}
          <select value={b.column} onChange={(e) => setB({ ...b, column: e.target.value })}>
            <option value="">(choose)</option>
            {cols.map((c) => (
              <option key={c}>{c}</option>
            ))}
          </select>
        </label>
      )}
      {b.filters.map((f, i) => (
        <div key={i}>
          <select aria-label="Filter column" value={f.column} onChange={(e) => setB({ ...b, filters: b.filters.map((x, j) => (j === i ? { ...x, column: e.target.value } : x)) })}>
            {cols.map((c) => (
              <option key={c}>{c}</option>
            ))}
          </select>
          <select aria-label="Operator" value={f.op} onChange={(e) => setB({ ...b, filters: b.filters.map((x, j) => (j === i ? { ...x, op: e.target.value as FilterOp } : x)) })}>
            {OPS.map((o) => (
              <option key={o}>{o}</option>
            ))}
          </select>
          <WireInput aria-label="Value" value={f.value} onValue={(v) => setB({ ...b, filters: b.filters.map((x, j) => (j === i ? { ...x, value: v } : x)) })} />
          <button type="button" className="ghost" onClick={() => setB({ ...b, filters: b.filters.filter((_, j) => j !== i) })}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="ghost" disabled={cols.length === 0} onClick={() => setB({ ...b, filters: [...b.filters, { column: cols[0]!, op: "=", value: "" }] })}>
        Add filter
      </button>{" "}
      <button type="button" disabled={sql === null} onClick={() => sql && onUse(sql)}>
        Use query
      </button>
    </details>
  );
}

function ColdRange({ engine }: { engine: () => Promise<SqlEngine> }) {
  const [range, setRange] = useState(() => lastDays(new Date(), 30));
  const [cap, setCap] = useState(String(COLD_DEFAULT_ROWS));
  const [note, setNote] = useState<string | null>(null);
  const apply = async () => {
    const n = Number(cap);
    const bad = checkColdCap(n);
    if (bad) {
      setNote(bad);
      return;
    }
    if (!inShell()) {
      setNote("The retained archive is read by the desktop app; the browser has none.");
      return;
    }
    setNote("Loading…");
    try {
      const entries = await call("read_log_range", { from_date: range.from, to_date: range.to, max_events: n });
      const kept = entries.slice(0, n);
      await (await engine()).loadTable(COLD_TABLE.name, COLD_TABLE.columns, kept.map((e) => connectionCells(e)));
      setNote(`connections_cold holds ${kept.length} row(s).`);
    } catch (err) {
      setNote(isNotAvailable(err) ? "Cold range: not available yet in this build." : `Cold load failed: ${errorText(err)}`);
    }
  };
  return (
    <section data-testid="cold-range">
      <h3>Cold range (connections_cold)</h3>
      <label>
        Start <input type="date" value={range.from} onChange={(e) => setRange({ ...range, from: e.target.value })} />
      </label>{" "}
      <label>
        End <input type="date" value={range.to} onChange={(e) => setRange({ ...range, to: e.target.value })} />
      </label>{" "}
      <label>
        Row cap <input inputMode="numeric" value={cap} onChange={(e) => setCap(e.target.value)} aria-label="Row cap" />
      </label>{" "}
      <button type="button" onClick={() => void apply()}>
        Apply
      </button>
      {note && (
        <p className="muted" data-testid="cold-note">
          <WireText text={note} wrap max={400} />
        </p>
      )}
    </section>
  );
}

function download(name: string, bytes: Uint8Array | string, type: string) {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export default function AnalyticsScreen() {
  const [engineError, setEngineError] = useState<string | null>(null);
  const [snapshotAt, setSnapshotAt] = useState<number | null>(null);
  const [text, setText] = useState(() => "SELECT verdict, COUNT(*) AS n FROM connections GROUP BY verdict ORDER BY n DESC;");
  const [outcome, setOutcome] = useState<Outcome>({ kind: "idle" });
  const [saved, setSaved] = useStoredList<SavedQuery>(SAVED_KEY, isSavedList);
  const [recent, setRecent] = useStoredList<string>(HISTORY_KEY, isTextList);
  const [dashQuery, setDashQuery] = useState(() => readText(DASHBOARD_QUERY_KEY));
  const controller = useRef<AbortController | null>(null);

  const engine = useCallback(async () => (await engineModule()).openSqlEngine(), []);

  useEffect(() => {
    let live = true;
    let timer = 0;
    const rebuild = async () => {
      try {
        const sql = await engine();
        // A snapshot of this engine younger than the period stands: opening
        // the screen again within it costs no rebuild; the next comes when due.
        const at = builtAt.get(sql);
        const age = at === undefined ? Infinity : Date.now() - at;
        if (age >= SNAPSHOT_EVERY_MS) {
          await rebuildSnapshot(sql);
          builtAt.set(sql, Date.now());
        }
        if (live) {
          setSnapshotAt(builtAt.get(sql) ?? null);
          setEngineError(null);
        }
        if (live) timer = window.setTimeout(() => void rebuild(), age >= SNAPSHOT_EVERY_MS ? SNAPSHOT_EVERY_MS : SNAPSHOT_EVERY_MS - age);
      } catch (err) {
        if (live) {
          setEngineError(errorText(err));
          timer = window.setTimeout(() => void rebuild(), SNAPSHOT_EVERY_MS);
        }
      }
    };
    void rebuild();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [engine]);

  const run = async (sqlText: string) => {
    const q = sqlText.trim();
    if (!q || outcome.kind === "running") return;
    setRecent(pushHistory(recent, q));
    const ctl = new AbortController();
    controller.current = ctl;
    setOutcome({ kind: "running" });
    const started = performance.now();
    try {
      const { SqlCancelledError } = await engineModule();
      try {
        const result = await (await engine()).query(q, { timeoutMs: queryLimit(), signal: ctl.signal });
        setOutcome({ kind: "done", result, ms: performance.now() - started, sql: q });
      } catch (err) {
        if (err instanceof SqlCancelledError && err.reason === "timeout") {
          setOutcome({ kind: "error", text: "Query exceeded 30s timeout — cancelled" });
          notify({ intent: "warn", title: "Query timed out", description: "Cap is 30s." });
        } else if (err instanceof SqlCancelledError) {
          setOutcome({ kind: "error", text: "Query cancelled" });
        } else setOutcome({ kind: "error", text: errorText(err) });
      }
    } catch (err) {
      setOutcome({ kind: "error", text: errorText(err) });
    } finally {
      controller.current = null;
    }
  };

  const exportAs = async (kind: "csv" | "parquet") => {
    if (outcome.kind !== "done") return;
    const at = new Date();
    try {
      if (kind === "csv") download(csvFileName(at), resultCsv(outcome.result.columns, outcome.result.rows), "text/csv");
      else {
        const { resultParquet } = await import("../widgets/parquetExport");
        download(parquetFileName(at), resultParquet(outcome.result.columns, outcome.result.rows), "application/vnd.apache.parquet");
      }
    } catch (err) {
      notify({ intent: "error", title: "Export failed", description: errorText(err) });
    }
  };

  const [naming, setNaming] = useState<string | null>(null);
  const saveAs = (raw: string) => {
    const name = raw.trim();
    if (!name) return;
    setSaved([...saved.filter((s) => s.name !== name), { name, sql: text }].slice(-SAVED_LIMIT));
    setNaming(null);
  };

  return (
    <ScreenFrame panel="analytics">
      <p className="not-built-title">What patterns are in my connection logs that the live dashboard can't show?</p>
      <p className="muted">
        SQL in the page's own DuckDB (WebAssembly, in a worker) over {TABLES.length} tables · snapshot refreshes every 30s
      </p>
      {engineError && (
        <p className="warn" data-testid="engine-error">
          <WireText text={`The SQL engine could not start: ${engineError}`} wrap max={400} />
        </p>
      )}
      <div className="analytics-grid">
        <aside>
          <h3>Tables</h3>
          <ul className="plain-list" data-testid="table-list">
            {TABLES.concat(COLD_TABLE).map((t) => (
              <li key={t.name}>
                <button type="button" className="ghost" onClick={() => setText(`SELECT * FROM ${t.name} LIMIT 50;`)}>
                  {t.name}
                </button>
              </li>
            ))}
          </ul>
          <h3>Templates</h3>
          {[...new Set(TEMPLATES.map((t) => t.category))].map((c) => (
            <div key={c}>
              <h4>{c}</h4>
              <ul className="plain-list">
                {TEMPLATES.filter((t) => t.category === c).map((t) => (
                  <li key={t.name}>
                    <button type="button" className="ghost" onClick={() => setText(t.sql)}>
                      {t.name}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </aside>
        <div>
          <textarea
            aria-label="SQL"
            data-testid="sql-editor"
            value={text}
            rows={6}
            spellCheck={false}
            style={{ width: "100%", fontFamily: "monospace" }}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                void run(text);
              }
            }}
          />
          <div className="row-actions">
            <button type="button" disabled={outcome.kind === "running"} onClick={() => void run(text)}>
              Run (Ctrl+Enter)
            </button>
            <button type="button" disabled={outcome.kind !== "running"} onClick={() => controller.current?.abort()}>
              Cancel
            </button>
            <button type="button" onClick={() => setNaming("")}>
              Save as…
            </button>
            <button type="button" disabled={outcome.kind !== "done"} onClick={() => void exportAs("csv")}>
              CSV
            </button>
            <button type="button" disabled={outcome.kind !== "done"} onClick={() => void exportAs("parquet")}>
              Parquet
            </button>
            <Freshness at={snapshotAt} />
          </div>
          {naming !== null && (
            <form
              data-testid="save-form"
              onSubmit={(e) => {
                e.preventDefault();
                saveAs(naming);
              }}
            >
              <label>
                Name <input autoFocus maxLength={100} value={naming} onChange={(e) => setNaming(e.target.value)} aria-label="Query name" />
              </label>{" "}
              <button type="submit" disabled={!naming.trim()}>
                Save
              </button>
              <button type="button" className="ghost" onClick={() => setNaming(null)}>
                Cancel
              </button>
            </form>
          )}
          <Builder onUse={setText} />
          {outcome.kind === "running" && <p className="muted">Running…</p>}
          {outcome.kind === "error" && (
            <p className="warn" data-testid="query-error">
              <WireText text={outcome.text} wrap max={1000} />
            </p>
          )}
          {outcome.kind === "done" && <ResultView result={outcome.result} ms={outcome.ms} />}
          <section>
            <h3>Saved queries</h3>
            {saved.length === 0 && <p className="muted">None saved yet.</p>}
            <ul className="plain-list" data-testid="saved-queries">
              {saved.map((s) => (
                <li key={s.name}>
                  <button type="button" className="ghost" onClick={() => setText(s.sql)}>
                    <WireText text={s.name} max={80} />
                  </button>
                  <button
                    type="button"
                    className="ghost"
                    aria-pressed={dashQuery === s.name}
                    onClick={() => {
                      writeText(DASHBOARD_QUERY_KEY, s.name);
                      setDashQuery(s.name);
                    }}
                  >
                    Show on dashboard
                  </button>
                  <button type="button" className="ghost" aria-label={`Delete ${s.name}`} onClick={() => setSaved(saved.filter((x) => x.name !== s.name))}>
                    Delete
                  </button>
                </li>
              ))}
            </ul>
            <h3>Recent queries</h3>
            <select aria-label="Recent queries" value="" onChange={(e) => e.target.value && setText(e.target.value)}>
              <option value="">(choose)</option>
              {recent.map((q) => (
                <WireOption key={q} value={q} max={100} />
              ))}
            </select>
          </section>
          <ColdRange engine={engine} />
        </div>
      </div>
    </ScreenFrame>
  );
}
