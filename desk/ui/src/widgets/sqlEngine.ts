// The in-browser SQL engine: SQLite compiled to WebAssembly, its binary served
// from the page's own assets (the policy admits WebAssembly compilation but no
// outside origin).

import initSqlJs, { type SqlJsStatic } from "sql.js";
import wasmUrl from "sql.js/dist/sql-wasm.wasm?url";

let engine: Promise<SqlJsStatic> | null = null;

export function openSqlEngine(): Promise<SqlJsStatic> {
  engine ??= initSqlJs({ locateFile: () => wasmUrl });
  engine.catch(() => {
    engine = null;
  });
  return engine;
}
