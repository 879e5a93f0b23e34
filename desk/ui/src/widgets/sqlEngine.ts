// The in-browser SQL engine: DuckDB compiled to WebAssembly, running in a
// worker so that a long query never blocks the page. Two builds ship, each
// with its worker: one for engines with WebAssembly exceptions (faster) and
// one without; the first that the browser supports is chosen. Both images and
// workers are served from the page's own assets (the policy admits
// WebAssembly compilation but no outside origin), and this module is only
// reached through a dynamic import, so none of it is part of the first load.
//
// Results export as CSV (DuckDB's own writer) and Parquet (written in the
// page from the result, see parquetExport: DuckDB's Parquet support is an
// extension it would download). Tables are loaded from the page's values
// through prepared statements, so no value is ever spliced into SQL text.
// (Building Arrow vectors in the page would need code generation, which the
// page's policy forbids.)
//
// Queries run one at a time on one connection. Every query stops after 30 s
// (or when the caller cancels): the engine asks DuckDB to cancel and, if the
// worker does not answer within a grace period, ends the worker; the next
// query then starts a fresh engine.

import * as duckdb from "@duckdb/duckdb-wasm";
import ehWorker from "@duckdb/duckdb-wasm/dist/duckdb-browser-eh.worker.js?url";
import mvpWorker from "@duckdb/duckdb-wasm/dist/duckdb-browser-mvp.worker.js?url";
import ehWasm from "@duckdb/duckdb-wasm/dist/duckdb-eh.wasm?url";
import mvpWasm from "@duckdb/duckdb-wasm/dist/duckdb-mvp.wasm?url";
import type { Column, SqlType } from "../lib/analytics";
import { resultParquet } from "./parquetExport";

export const QUERY_TIMEOUT_MS = 30_000;
/** How long a cancelled query may take to stop before its worker is ended. */
export const CANCEL_GRACE_MS = 2_000;
/** Rows a query hands back at most; the rest are counted, not kept. */
export const MAX_RESULT_ROWS = 100_000;

const BUNDLES: duckdb.DuckDBBundles = {
  mvp: { mainModule: mvpWasm, mainWorker: mvpWorker },
  eh: { mainModule: ehWasm, mainWorker: ehWorker },
};

export class SqlCancelledError extends Error {
  constructor(readonly reason: "cancelled" | "timeout") {
    super(reason === "timeout" ? `Query stopped after ${QUERY_TIMEOUT_MS / 1000} s` : "Query cancelled");
    this.name = "SqlCancelledError";
  }
}

export interface SqlResult {
  columns: string[];
  rows: unknown[][];
  /** Rows the query produced, including any beyond MAX_RESULT_ROWS. */
  rowCount: number;
}

/** Numbers beyond JavaScript's safe range stay exact as text. */
function plain(v: unknown): unknown {
  if (typeof v === "bigint") return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v.toString();
  return v;
}

/** Values bound per INSERT statement at most. */
const INSERT_PARAMS = 2_000;

/** A value as its column's type takes it; anything else is null. */
function boundValue(t: SqlType, v: unknown): string | number | boolean | null {
  if (v === null || v === undefined) return null;
  switch (t) {
    case "TEXT":
      return typeof v === "string" ? v : String(v);
    case "INTEGER":
      return typeof v === "number" && Number.isInteger(v) && Math.abs(v) <= 2 ** 31 - 1 ? v : null;
    case "BIGINT":
      return typeof v === "number" && Number.isSafeInteger(v) ? v : null;
    case "BOOLEAN":
      return typeof v === "boolean" ? v : null;
    case "REAL":
      return typeof v === "number" && Number.isFinite(v) ? v : null;
  }
}

interface Running {
  cancel(reason: "cancelled" | "timeout"): void;
}

export class SqlEngine {
  private queue: Promise<unknown> = Promise.resolve();
  private running: Running | null = null;
  private dead = false;

  private constructor(
    private readonly db: duckdb.AsyncDuckDB,
    private readonly worker: Worker,
    private readonly conn: duckdb.AsyncDuckDBConnection,
    /** Which build runs: "eh" or "mvp". */
    readonly build: string,
  ) {}

  static async start(): Promise<SqlEngine> {
    const bundle = await duckdb.selectBundle(BUNDLES);
    const worker = new Worker(bundle.mainWorker!);
    try {
      const db = new duckdb.AsyncDuckDB(new duckdb.VoidLogger(), worker);
      await db.instantiate(bundle.mainModule, bundle.pthreadWorker);
      // Nothing from outside: no extension downloads, no remote files.
      await db.open({ query: { castBigIntToDouble: false }, allowUnsignedExtensions: false, autoLoadExtensions: false } as duckdb.DuckDBConfig);
      const conn = await db.connect();
      return new SqlEngine(db, worker, conn, bundle.mainModule === ehWasm ? "eh" : "mvp");
    } catch (err) {
      worker.terminate();
      throw err;
    }
  }

  /** False once the worker was ended (a query that would not stop); open a new engine then. */
  get alive(): boolean {
    return !this.dead;
  }

  /**
   * Runs one statement (after any queued before it). It stops after
   * `timeoutMs`, or when `signal` aborts, with a SqlCancelledError.
   */
  query(sql: string, opts: { timeoutMs?: number; signal?: AbortSignal } = {}): Promise<SqlResult> {
    const run = () => this.runNow(sql, opts.timeoutMs ?? QUERY_TIMEOUT_MS, opts.signal);
    const next = this.queue.then(run, run);
    this.queue = next.catch(() => {});
    return next;
  }

  /** True while a query runs. */
  get busy(): boolean {
    return this.running !== null;
  }

  /** Cancels the query that runs now, if any. */
  cancel(): void {
    this.running?.cancel("cancelled");
  }

  /** The result of `select` as a CSV file with a header line. */
  async exportCsv(select: string): Promise<Uint8Array> {
    const name = `export-${Date.now()}-${Math.random().toString(36).slice(2)}.csv`;
    await this.query(`COPY (${select}) TO '${name}' (FORMAT CSV, HEADER)`);
    try {
      return await this.db.copyFileToBuffer(name);
    } finally {
      await this.db.dropFile(name).catch(() => {});
    }
  }

  /** The result of `select` as a Parquet file (written in the page). */
  async exportParquet(select: string): Promise<Uint8Array> {
    const r = await this.query(select);
    return resultParquet(r.columns, r.rows);
  }

  /**
   * Replaces table `name` (a name of the page's own, never wire text) with
   * `rows`: CREATE OR REPLACE TABLE with the column types, then the values
   * bound to prepared multi-row INSERTs. Queued like a query.
   */
  loadTable(name: string, columns: readonly Column[], rows: readonly (readonly unknown[])[]): Promise<void> {
    if (!/^[a-z_][a-z0-9_]*$/.test(name) || !columns.every(([c]) => /^[a-z_][a-z0-9_]*$/.test(c))) {
      return Promise.reject(new Error(`Not a table or column name of the page: ${name}`));
    }
    const run = async () => {
      if (this.dead) throw new Error("The SQL engine was stopped; open it again.");
      await this.conn.query(`CREATE OR REPLACE TABLE ${name} (${columns.map(([c, t]) => `"${c}" ${t}`).join(", ")})`);
      if (rows.length === 0) return;
      const width = columns.length;
      const rowsPer = Math.max(1, Math.floor(INSERT_PARAMS / width));
      const placeholders = (n: number) => `INSERT INTO ${name} VALUES ${Array.from({ length: n }, () => `(${Array(width).fill("?").join(", ")})`).join(", ")}`;
      const full = await this.conn.prepare(placeholders(Math.min(rowsPer, rows.length)));
      try {
        for (let at = 0; at < rows.length; at += rowsPer) {
          const chunk = rows.slice(at, at + rowsPer);
          const params = chunk.flatMap((r) => columns.map(([, t], i) => boundValue(t, r[i])));
          if (chunk.length === Math.min(rowsPer, rows.length)) await full.query(...params);
          else {
            const tail = await this.conn.prepare(placeholders(chunk.length));
            try {
              await tail.query(...params);
            } finally {
              await tail.close();
            }
          }
        }
      } finally {
        await full.close();
      }
    };
    const next = this.queue.then(run, run);
    this.queue = next.catch(() => {});
    return next;
  }

  async close(): Promise<void> {
    if (this.dead) return;
    this.dead = true;
    try {
      await this.conn.close();
      await this.db.terminate();
    } catch {
      this.worker.terminate();
    }
  }

  private async runNow(sql: string, timeoutMs: number, signal?: AbortSignal): Promise<SqlResult> {
    if (this.dead) throw new Error("The SQL engine was stopped; open it again.");
    if (signal?.aborted) throw new SqlCancelledError("cancelled");
    let stop: ((e: SqlCancelledError) => void) | null = null;
    const stopped = new Promise<never>((_, reject) => (stop = reject));
    let cancelled: SqlCancelledError | null = null;
    const cancel = (reason: "cancelled" | "timeout") => {
      if (cancelled) return;
      cancelled = new SqlCancelledError(reason);
      void this.conn.cancelSent().catch(() => false);
      // A worker that does not give the query up in time is ended.
      graceTimer = window.setTimeout(() => {
        this.dead = true;
        this.worker.terminate();
        stop?.(cancelled!);
      }, CANCEL_GRACE_MS);
    };
    let graceTimer: number | undefined;
    const timer = window.setTimeout(() => cancel("timeout"), timeoutMs);
    const onAbort = () => cancel("cancelled");
    signal?.addEventListener("abort", onAbort);
    this.running = { cancel };
    try {
      return await Promise.race([this.collect(sql), stopped]);
    } catch (err) {
      if (cancelled) throw cancelled;
      throw err;
    } finally {
      window.clearTimeout(timer);
      window.clearTimeout(graceTimer);
      signal?.removeEventListener("abort", onAbort);
      this.running = null;
    }
  }

  private async collect(sql: string): Promise<SqlResult> {
    const reader = await this.conn.send(sql, true);
    let columns: string[] = [];
    const rows: unknown[][] = [];
    let rowCount = 0;
    for await (const batch of reader) {
      if (columns.length === 0) columns = batch.schema.fields.map((f) => f.name);
      for (let i = 0; i < batch.numRows; i++) {
        rowCount++;
        if (rows.length >= MAX_RESULT_ROWS) continue;
        const row = batch.get(i);
        rows.push(columns.map((c) => plain(row?.[c])));
      }
    }
    if (columns.length === 0) columns = reader.schema?.fields.map((f) => f.name) ?? [];
    return { columns, rows, rowCount };
  }
}

let engine: Promise<SqlEngine> | null = null;

/** The page's one engine, started on first use (and again after a worker had to be ended). */
export function openSqlEngine(): Promise<SqlEngine> {
  const current = engine;
  if (current) {
    return current.then((e) => {
      if (e.alive) return e;
      if (engine === current) engine = null;
      return openSqlEngine();
    });
  }
  const started = SqlEngine.start();
  engine = started;
  started.catch(() => {
    if (engine === started) engine = null;
  });
  return started;
}
