// Local file logging: while on, every new flow, log row, detection and IOC
// match is buffered and written out every 30 s, or at once when 500 records
// are pending. With a directory the operator picked (its handle kept in
// IndexedDB) each kind is appended to its day's file; without one every
// flush is offered as a browser download. The buffer is bounded either way,
// so a window left without a directory cannot grow without limit.

import { create } from "zustand";
import { downloadText } from "../../lib/download";
import { errorText } from "../../lib/errors";
import { readText, writeText } from "../../lib/prefs";
import {
  FLUSH_AT,
  LOG_KINDS,
  LOGGING_KEY,
  LogBuffer,
  logFileKind,
  logFileName,
  logRecord,
  readLoggingSettings,
  csvColumns,
  recordsCsv,
  recordsNdjson,
  type LogKind,
  type LoggingSettings,
  type LogRecord,
} from "../../lib/settingsModel";
import { useUiStore } from "../../store/uiStore";

export const FLUSH_EVERY_MS = 30_000;

// The File System Access API as far as it is used here (not in every engine's typings).
interface FileWritable {
  seek(n: number): Promise<void>;
  write(s: string): Promise<void>;
  close(): Promise<void>;
}
interface FileHandle {
  getFile(): Promise<File>;
  createWritable(o: { keepExistingData: boolean }): Promise<FileWritable>;
}
export interface DirHandle {
  name: string;
  getFileHandle(name: string, o: { create: boolean }): Promise<FileHandle>;
  queryPermission?(o: { mode: string }): Promise<string>;
  requestPermission?(o: { mode: string }): Promise<string>;
  entries?(): AsyncIterableIterator<[string, unknown]>;
}

interface LocalLogState extends LoggingSettings {
  pending: number;
  dropped: number;
  flushes: number;
  recordsOut: number;
  lastFlush: number | null;
  lastError: string | null;
  dir: DirHandle | null;
}

export const useLocalLog = create<LocalLogState>()(() => ({
  ...readLoggingSettings(readText(LOGGING_KEY)),
  pending: 0,
  dropped: 0,
  flushes: 0,
  recordsOut: 0,
  lastFlush: null,
  lastError: null,
  dir: null,
}));

const buffer = new LogBuffer();
const set = (p: Partial<LocalLogState>) => useLocalLog.setState(p);
const counts = () => set({ pending: buffer.size, dropped: buffer.dropped });

// ---- the directory handle in IndexedDB -------------------------------------

const DB = "quarnel-logging";
const STORE = "handles";
const KEY = "log-dir";

function db(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error("IndexedDB unavailable"));
  });
}

async function idb<T>(mode: IDBTransactionMode, run: (s: IDBObjectStore) => IDBRequest): Promise<T> {
  const d = await db();
  try {
    return await new Promise<T>((resolve, reject) => {
      const req = run(d.transaction(STORE, mode).objectStore(STORE));
      req.onsuccess = () => resolve(req.result as T);
      req.onerror = () => reject(req.error ?? new Error("IndexedDB request failed"));
    });
  } finally {
    d.close();
  }
}

export const directoryPickerAvailable = (): boolean => typeof (window as { showDirectoryPicker?: unknown }).showDirectoryPicker === "function";

export async function pickDirectory(): Promise<void> {
  const pick = (window as { showDirectoryPicker?: (o: { mode: string }) => Promise<DirHandle> }).showDirectoryPicker;
  if (!pick) return;
  const dir = await pick({ mode: "readwrite" });
  set({ dir });
  await idb("readwrite", (s) => s.put(dir, KEY)).catch(() => undefined);
}

export async function forgetDirectory(): Promise<void> {
  set({ dir: null });
  await idb("readwrite", (s) => s.delete(KEY)).catch(() => undefined);
}

async function restoreDirectory(): Promise<void> {
  if (typeof indexedDB === "undefined") return;
  const dir = await idb<DirHandle | undefined>("readonly", (s) => s.get(KEY)).catch(() => undefined);
  if (dir && typeof dir.getFileHandle === "function") set({ dir });
}

async function writable(dir: DirHandle): Promise<boolean> {
  const opts = { mode: "readwrite" };
  if (!dir.queryPermission) return true;
  if ((await dir.queryPermission(opts)) === "granted") return true;
  return dir.requestPermission ? (await dir.requestPermission(opts)) === "granted" : false;
}

/** The files of the directory by kind, and how many are not ours. */
export async function schemaPreview(dir: DirHandle): Promise<{ kinds: Record<LogKind, string[]>; unknown: number }> {
  const kinds = Object.fromEntries(LOG_KINDS.map((k) => [k, [] as string[]])) as Record<LogKind, string[]>;
  let unknown = 0;
  let seen = 0;
  if (!dir.entries) return { kinds, unknown };
  for await (const [name] of dir.entries()) {
    if (++seen > 10_000) break;
    const k = logFileKind(name);
    if (k) kinds[k].push(name);
    else unknown++;
  }
  return { kinds, unknown };
}

// ---- flushing --------------------------------------------------------------

async function append(dir: DirHandle, name: string, body: (head: string | null) => string): Promise<void> {
  const fh = await dir.getFileHandle(name, { create: true });
  const file = await fh.getFile();
  const size = file.size;
  // An existing file's first line (its CSV header) decides the columns of what is appended.
  const head = size === 0 ? null : ((await file.slice(0, 64 * 1024).text()).split("\n")[0] ?? "");
  const w = await fh.createWritable({ keepExistingData: true });
  await w.seek(size);
  await w.write(body(head));
  await w.close();
}

let flushing = false;

/** Writes out what is pending; answers how many records left. */
export async function flushNow(): Promise<number> {
  if (flushing || buffer.size === 0) return 0;
  flushing = true;
  const records = buffer.take();
  counts();
  const { format, dir } = useLocalLog.getState();
  const day = new Date();
  const byKind = new Map<LogKind, LogRecord[]>();
  for (const r of records) {
    const list = byKind.get(r.kind) ?? [];
    list.push(r);
    byKind.set(r.kind, list);
  }
  try {
    const toDir = dir !== null && (await writable(dir));
    for (const [kind, rs] of byKind) {
      const name = logFileName(kind, format, day);
      const body = (head: string | null) => (format === "ndjson" ? recordsNdjson(rs) : recordsCsv(rs, head === null ? null : csvColumns(head)));
      if (toDir) await append(dir, name, body);
      else downloadText(name, body(null), format === "csv" ? "text/csv" : "application/x-ndjson");
    }
    const s = useLocalLog.getState();
    set({ flushes: s.flushes + 1, recordsOut: s.recordsOut + records.length, lastFlush: Date.now(), lastError: null });
    return records.length;
  } catch (err) {
    buffer.restore(records);
    set({ lastError: errorText(err) || "write failed" });
    return 0;
  } finally {
    flushing = false;
    counts();
  }
}

function add(r: LogRecord): void {
  buffer.push(r);
  counts();
  if (buffer.size >= FLUSH_AT) void flushNow();
}

// ---- feeding from the live store -------------------------------------------

let stop: (() => void) | null = null;

function feed(): () => void {
  const st = useUiStore.getState();
  let headRow = st.liveConnections[0] ?? null;
  const known = {
    flows: new Set(st.flows.map((f) => f.uid)),
    detections: new Set(st.detections.map((d) => d.id)),
    intel: new Set(st.intelMatches.map((m) => m.id)),
  };
  const fresh = <T>(list: readonly T[], id: (x: T) => string, seen: Set<string>, kind: LogKind) => {
    for (const x of list) {
      const k = id(x);
      if (seen.has(k)) continue;
      seen.add(k);
      add(logRecord(kind, x as Record<string, unknown>));
    }
    // The sets follow the store's own bounds; an id that left the store is not coming back.
    if (seen.size > 4 * 2000) for (const k of [...seen].slice(0, seen.size - 2000)) seen.delete(k);
  };
  const unsub = useUiStore.subscribe((s, prev) => {
    if (s.liveConnections !== prev.liveConnections) {
      const at = headRow ? s.liveConnections.indexOf(headRow) : -1;
      const news = at === -1 ? s.liveConnections : s.liveConnections.slice(0, at);
      for (let i = news.length - 1; i >= 0; i--) add(logRecord("log", news[i] as Record<string, unknown>));
      headRow = s.liveConnections[0] ?? null;
    }
    if (s.flows !== prev.flows) fresh(s.flows, (f) => f.uid, known.flows, "flows");
    if (s.detections !== prev.detections) fresh(s.detections, (d) => d.id, known.detections, "detections");
    if (s.intelMatches !== prev.intelMatches) fresh(s.intelMatches, (m) => m.id, known.intel, "intel");
  });
  const timer = setInterval(() => void flushNow(), FLUSH_EVERY_MS);
  return () => {
    unsub();
    clearInterval(timer);
  };
}

/** Stores the settings and starts or stops the logger to match. */
export function setLogging(next: LoggingSettings): void {
  writeText(LOGGING_KEY, JSON.stringify(next));
  set(next);
  if (next.enabled && !stop) stop = feed();
  if (!next.enabled && stop) {
    stop();
    stop = null;
  }
}

/** At start: the stored settings and directory; the logger runs when it was left on. */
export function startLocalLogging(): void {
  void restoreDirectory();
  setLogging(readLoggingSettings(readText(LOGGING_KEY)));
}
