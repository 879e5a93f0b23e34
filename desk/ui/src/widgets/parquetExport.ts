// A query's result as a Parquet file, written in the page (the SQL engine's
// own Parquet support is an extension it would download, and the page fetches
// nothing from outside). Each column's type follows its values: all booleans
// → BOOLEAN, all whole numbers → INT64, all numbers → DOUBLE, else text;
// missing values stay null.

import { parquetWriteBuffer } from "hyparquet-writer";
import type { ColumnSource } from "hyparquet-writer";

const isWhole = (v: number) => Number.isInteger(v) && Number.isSafeInteger(v);

function columnOf(name: string, values: unknown[]): ColumnSource {
  const present = values.filter((v) => v !== null && v !== undefined);
  if (present.length > 0 && present.every((v) => typeof v === "boolean")) {
    return { name, type: "BOOLEAN", data: values.map((v) => (typeof v === "boolean" ? v : null)) };
  }
  if (present.length > 0 && present.every((v) => typeof v === "number" && isWhole(v))) {
    return { name, type: "INT64", data: values.map((v) => (typeof v === "number" ? BigInt(v) : null)) };
  }
  if (present.length > 0 && present.every((v) => typeof v === "number")) {
    return { name, type: "DOUBLE", data: values.map((v) => (typeof v === "number" ? v : null)) };
  }
  const text = (v: unknown): string | null =>
    v === null || v === undefined ? null : typeof v === "string" ? v : typeof v === "object" ? JSON.stringify(v, (_, x: unknown) => (typeof x === "bigint" ? x.toString() : x)) : String(v);
  return { name, type: "STRING", data: values.map(text) };
}

export function resultParquet(columns: readonly string[], rows: readonly unknown[][]): Uint8Array {
  const data = columns.map((name, i) => columnOf(name, rows.map((r) => r[i])));
  return new Uint8Array(parquetWriteBuffer({ columnData: data }));
}
