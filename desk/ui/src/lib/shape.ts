// Small runtime checks for values that arrive from outside the page's own
// code (command replies, event payloads). A check either answers the value,
// typed, or throws a ShapeError that names the path of the first bad part, so
// a malformed reply becomes an error a screen can show instead of a cast that
// fails somewhere later.

import { isPlainObject } from "./guards";

export class ShapeError extends Error {
  constructor(
    readonly path: string,
    readonly expected: string,
    readonly got: unknown,
  ) {
    super(`${path} must be ${expected} (got ${describe(got)})`);
    this.name = "ShapeError";
  }
}

export type Check<T> = (value: unknown, path: string) => T;

function describe(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "a list";
  if (typeof v === "string") return v.length > 24 ? `a text of ${v.length} characters` : JSON.stringify(v);
  if (typeof v === "object") return "an object";
  return `${typeof v} ${String(v)}`;
}

export const anything: Check<unknown> = (v) => v;

export const text: Check<string> = (v, path) => {
  if (typeof v !== "string") throw new ShapeError(path, "a text", v);
  return v;
};

export const number: Check<number> = (v, path) => {
  if (typeof v !== "number" || !Number.isFinite(v)) throw new ShapeError(path, "a number", v);
  return v;
};

export const boolean: Check<boolean> = (v, path) => {
  if (typeof v !== "boolean") throw new ShapeError(path, "true or false", v);
  return v;
};

export function nullable<T>(check: Check<T>): Check<T | null> {
  return (v, path) => (v === null ? null : check(v, path));
}

/** Absent (undefined) is accepted; present, it must pass. */
export function optional<T>(check: Check<T>): Check<T | undefined> {
  return (v, path) => (v === undefined ? undefined : check(v, path));
}

export function listOf<T>(item: Check<T>, max = 1_000_000): Check<T[]> {
  return (v, path) => {
    if (!Array.isArray(v)) throw new ShapeError(path, "a list", v);
    if (v.length > max) throw new ShapeError(path, `a list of at most ${max} items`, v);
    return v.map((x, i) => item(x, `${path}[${i}]`));
  };
}

/** An object whose every value passes `value` (a map keyed by text). */
export function mapOf<T>(value: Check<T>): Check<Record<string, T>> {
  return (v, path) => {
    if (!isPlainObject(v)) throw new ShapeError(path, "an object", v);
    const out: Record<string, T> = {};
    for (const [k, x] of Object.entries(v)) out[k] = value(x, `${path}.${k}`);
    return out;
  };
}

type Fields = Record<string, Check<unknown>>;
type Shaped<F extends Fields> = {
  [K in keyof F as undefined extends ReturnType<F[K]> ? never : K]: ReturnType<F[K]>;
} & {
  [K in keyof F as undefined extends ReturnType<F[K]> ? K : never]?: ReturnType<F[K]>;
};

/**
 * An object with the named fields; other keys pass through untouched (a newer
 * shell may send more than this page reads).
 */
export function record<F extends Fields>(fields: F): Check<Shaped<F> & Record<string, unknown>> {
  return (v, path) => {
    if (!isPlainObject(v)) throw new ShapeError(path, "an object", v);
    const out: Record<string, unknown> = { ...v };
    for (const [k, check] of Object.entries(fields)) {
      const x = check(v[k], `${path}.${k}`);
      if (x === undefined) delete out[k];
      else out[k] = x;
    }
    return out as Shaped<F> & Record<string, unknown>;
  };
}

/** Runs a check at the root of a value. */
export function conform<T>(check: Check<T>, value: unknown, root = "reply"): T {
  return check(value, root);
}
