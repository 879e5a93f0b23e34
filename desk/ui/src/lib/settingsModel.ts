// What the Settings screen computes, kept apart from its cards so each rule is
// tested on its own: the settings file (export and the checked import), the
// purge threshold, the pipeline's health, the deep-inspection card's title,
// the coexistence override and strip, the local-logging buffer with its CSV,
// and the small texts the Engine tab derives from the shell's records. Pure.

import { csvField } from "./connections";
import { isPlainObject } from "./guards";
import { DENSITIES, PREF, THEME_IDS } from "./prefs";
import { cleanFilters } from "./viewLink";

// ---- settings file ---------------------------------------------------------

export const SETTINGS_FILE_VERSION = 1;
/** A settings file is a handful of short values; anything larger is not one. */
export const SETTINGS_FILE_LIMIT = 256 * 1024;

/** The keys a settings file carries: two preferences and two session filters. */
const SESSION_PREFIX = "session::";
const FILTER_KEYS: Readonly<Record<string, string>> = {
  "session::conn:filters": "connections",
  "session::dns:filters": "dns",
};
const LOCAL_KEYS: Readonly<Record<string, readonly string[]>> = {
  [PREF.theme]: THEME_IDS,
  [PREF.density]: DENSITIES,
};

export interface SettingsReader {
  local(key: string): string | null;
  session(key: string): string | null;
}

/** The export: {version: 1, exported, keys} with the four keys when present. */
export function settingsExport(read: SettingsReader, now: Date): { version: number; exported: string; keys: Record<string, string> } {
  const keys: Record<string, string> = {};
  for (const k of Object.keys(LOCAL_KEYS)) {
    const v = read.local(k);
    if (v !== null) keys[k] = v;
  }
  for (const k of Object.keys(FILTER_KEYS)) {
    const v = read.session(k.slice(SESSION_PREFIX.length));
    if (v !== null) keys[k] = v;
  }
  return { version: SETTINGS_FILE_VERSION, exported: now.toISOString(), keys };
}

export const settingsFileName = (nowMs: number): string => `quarnel-settings-${nowMs}.json`;

export interface SettingsWrite {
  area: "local" | "session";
  key: string;
  value: string;
}

export type ImportPlan = { ok: true; writes: SettingsWrite[]; refused: string[] } | { ok: false; error: string };

/** The filters of a session key, cleaned by the view-link rules; null when nothing usable is left. */
function filtersValue(panel: string, raw: unknown): string | null {
  if (typeof raw !== "string") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isPlainObject(parsed)) return null;
  return JSON.stringify(cleanFilters(panel, parsed).filters);
}

/**
 * What an imported settings file may write: only the keys the export writes,
 * each checked (a listed theme or density, filters through the view-link
 * rules). Every other key is refused and named; nothing else is touched.
 */
export function planImport(text: string): ImportPlan {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (err) {
    return { ok: false, error: err instanceof Error ? err.message : "not JSON" };
  }
  if (!isPlainObject(doc)) return { ok: false, error: "Settings file must be a JSON object" };
  if (doc.version !== SETTINGS_FILE_VERSION) return { ok: false, error: "Unsupported version" };
  const keys = doc.keys;
  if (!isPlainObject(keys)) return { ok: false, error: "Settings file has no keys object" };
  const writes: SettingsWrite[] = [];
  const refused: string[] = [];
  for (const [k, v] of Object.entries(keys)) {
    const allowed = Object.prototype.hasOwnProperty.call(LOCAL_KEYS, k) ? LOCAL_KEYS[k]! : null;
    if (allowed) {
      if (typeof v === "string" && allowed.includes(v)) writes.push({ area: "local", key: k, value: v });
      else refused.push(k);
      continue;
    }
    const panel = Object.prototype.hasOwnProperty.call(FILTER_KEYS, k) ? FILTER_KEYS[k]! : null;
    const value = panel ? filtersValue(panel, v) : null;
    if (value !== null) writes.push({ area: "session", key: k.slice(SESSION_PREFIX.length), value });
    else refused.push(k);
  }
  return { ok: true, writes, refused };
}

export const importedText = (n: number): string => `Imported ${n} setting(s). Reload the window to apply.`;

// ---- storage ---------------------------------------------------------------

export const PURGE_DAYS_DEFAULT = 30;
export const PURGE_DAYS_INVALID = "Enter a valid number of days";
const PURGE_DAYS_MAX = 36_500;

/** A whole number typed by the operator (digits only, spaces around ignored) within min..max, else null. */
function wholeIn(input: string, min: number, max: number): number | null {
  const t = input.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return n >= min && n <= max ? n : null;
}

/** The purge threshold typed by the operator: a whole number of days above zero, else null. */
export const purgeDays = (input: string): number | null => wholeIn(input, 1, PURGE_DAYS_MAX);

export const MIB = 1024 * 1024;
/** The caps the retention store takes as they are; the shell clamps anything outside them. */
export const RETENTION_DAYS_MIN = 1;
export const RETENTION_DAYS_MAX = 365;
export const RETENTION_MIB_MIN = 256;
export const RETENTION_MIB_MAX = 16 * 1024;
export const RETENTION_DAYS_INVALID = `Enter a whole number of days from ${RETENTION_DAYS_MIN} to ${RETENTION_DAYS_MAX}`;
export const RETENTION_SIZE_INVALID = `Enter a whole number of MiB from ${RETENTION_MIB_MIN} to ${RETENTION_MIB_MAX} (16 GiB)`;

export type RetentionCapsCheck =
  | { ok: true; days: number; bytes: number }
  | { ok: false; errors: Partial<Record<"days" | "size", string>> };

/**
 * The retention caps typed by the operator: days and a disk cap in MiB, each
 * a whole number inside what the store keeps unchanged, so what is saved is
 * what was typed (the shell would otherwise clamp it silently).
 */
export function retentionCaps(daysInput: string, mibInput: string): RetentionCapsCheck {
  const days = wholeIn(daysInput, RETENTION_DAYS_MIN, RETENTION_DAYS_MAX);
  const mib = wholeIn(mibInput, RETENTION_MIB_MIN, RETENTION_MIB_MAX);
  if (days !== null && mib !== null) return { ok: true, days, bytes: mib * MIB };
  const errors: Partial<Record<"days" | "size", string>> = {};
  if (days === null) errors.days = RETENTION_DAYS_INVALID;
  if (mib === null) errors.size = RETENTION_SIZE_INVALID;
  return { ok: false, errors };
}

/** A byte cap as the MiB the form shows, rounded down. */
export const capMib = (bytes: number): number => Math.floor(bytes / MIB);

// ---- engine tab ------------------------------------------------------------

export type PipelineHealth = "Healthy" | "Idle" | "Stale — no heartbeat" | "No data yet";
export const STALE_HEARTBEAT_MS = 10_000;
export const IDLE_RATE = 0.05;

/** The event pipeline's state from its counters: no data, a heartbeat older than 10 s, under 0.05 events/s, else healthy. */
export function pipelineHealth(p: { drained: number; rate: number; heartbeatMs: number | null; now: number }): PipelineHealth {
  if (p.drained <= 0 && !p.heartbeatMs) return "No data yet";
  if (p.heartbeatMs && p.now - p.heartbeatMs > STALE_HEARTBEAT_MS) return "Stale — no heartbeat";
  if (p.rate < IDLE_RATE) return "Idle";
  return "Healthy";
}

export interface DeepInspectionFacts {
  dll_loadable?: boolean;
  process_is_admin?: boolean;
  driver_service?: string;
}

/** The deep-inspection card's title; null when the card is hidden (no driver service to speak of and no loadable library). */
export function deepInspectionTitle(s: DeepInspectionFacts): string | null {
  const loadable = s.dll_loadable === true;
  if (s.driver_service === "n/a" && !loadable) return null;
  if (!loadable) return "Deep inspection not loaded";
  if (s.process_is_admin !== true) return "Deep inspection needs admin";
  return s.driver_service === "running" ? "Deep inspection ready" : "Deep inspection pending install";
}

/** "<unseen> of <os> OS flows unseen", or "all <os> OS flows seen". */
export function completenessText(c: { os_flows?: number; unseen_flows?: number }): string {
  const os = c.os_flows ?? 0;
  const unseen = c.unseen_flows ?? 0;
  return unseen > 0 ? `${unseen} of ${os} OS flows unseen` : `all ${os} OS flows seen`;
}

/** Received packets per second between two polls, rounded; null until two polls with time between them. */
export function packetsPerSecond(prev: { at: number; received: number } | null, cur: { at: number; received: number }): number | null {
  if (!prev || cur.at <= prev.at || cur.received < prev.received) return null;
  return Math.round(((cur.received - prev.received) * 1000) / (cur.at - prev.at));
}

/** A long key shown by its first 16 and last 8 characters. */
export function shortKey(b64: string): string {
  return b64.length <= 28 ? b64 : `${b64.slice(0, 16)}…${b64.slice(-8)}`;
}

/** A secret as shown until "Show": one dot per character, at most 32. */
export const maskedSecret = (secret: string): string => "•".repeat(Math.min(secret.length, 32));

export type StoreBadge = "VERIFIED" | "MISMATCH" | "UNSIGNED" | "UNAVAILABLE";

/** A store's signature state as its badge; anything unknown is UNAVAILABLE. */
export function storeBadge(state: string | null | undefined): StoreBadge {
  switch ((state ?? "").toLowerCase()) {
    case "verified":
      return "VERIFIED";
    case "mismatch":
      return "MISMATCH";
    case "unsigned":
      return "UNSIGNED";
    default:
      return "UNAVAILABLE";
  }
}

/** The current network as the trusted-networks card names it. */
export function networkLabel(n: { available?: boolean; category?: string | null; trusted?: boolean }): string {
  if (!n.available) return "Unknown";
  switch (n.category) {
    case "public":
      return "Public · untrusted";
    case "private":
      return "Private · trusted";
    case "domain":
      return "Domain · trusted";
    default:
      return "Unknown";
  }
}

export const BLOCKLIST_URL_ERROR = "URL must start with http(s):// and include a path.";

/** A blocklist source: http(s) with a host and a path beyond "/". */
export function blocklistUrlOk(url: string): boolean {
  const t = url.trim();
  if (t.length > 2048) return false;
  const m = /^https?:\/\/([^/?#\s]+)(\/[^\s]*)$/i.exec(t);
  return m !== null && m[2]!.length > 1;
}

// ---- local logging ---------------------------------------------------------

export const LOGGING_KEY = "quarnel:logging-settings";
export type LogFormat = "csv" | "ndjson";
export interface LoggingSettings {
  enabled: boolean;
  format: LogFormat;
}

/** The stored logging settings; anything malformed reads as off, CSV. */
export function readLoggingSettings(raw: string | null): LoggingSettings {
  try {
    const v: unknown = raw === null ? null : JSON.parse(raw);
    if (isPlainObject(v)) return { enabled: v.enabled === true, format: v.format === "ndjson" ? "ndjson" : "csv" };
  } catch {
    /* the default */
  }
  return { enabled: false, format: "csv" };
}

export const LOG_KINDS = ["flows", "log", "detections", "intel"] as const;
export type LogKind = (typeof LOG_KINDS)[number];
export const LOG_KIND_LABELS: Record<LogKind, string> = { flows: "Flows", log: "Log entries", detections: "Detections", intel: "Intel hits" };

export interface LogRecord {
  kind: LogKind;
  fields: Record<string, string | number | boolean | null>;
}

/** Pending records at which a flush runs at once. */
export const FLUSH_AT = 500;
/** Records kept while nothing is written out (no directory, downloads refused): the oldest go first, counted. */
export const BUFFER_LIMIT = 20_000;

/** The records waiting to be written, bounded: past the limit the oldest are dropped and counted. */
export class LogBuffer {
  private items: LogRecord[] = [];
  dropped = 0;
  constructor(readonly limit = BUFFER_LIMIT) {}
  get size(): number {
    return this.items.length;
  }
  push(r: LogRecord): void {
    this.items.push(r);
    const over = this.items.length - this.limit;
    if (over > 0) {
      this.items.splice(0, over);
      this.dropped += over;
    }
  }
  /** Hands over everything pending and empties the buffer. */
  take(): LogRecord[] {
    const out = this.items;
    this.items = [];
    return out;
  }
  /** Puts records that could not be written back in front, within the bound. */
  restore(rs: readonly LogRecord[]): void {
    const merged = [...rs, ...this.items];
    const over = merged.length - this.limit;
    if (over > 0) this.dropped += over;
    this.items = over > 0 ? merged.slice(over) : merged;
  }
}

/** The file a kind is written to for a day. */
export function logFileName(kind: LogKind, format: LogFormat, day: Date): string {
  return `quarnel-${kind}-${day.toISOString().slice(0, 10)}.${format === "csv" ? "csv" : "ndjson"}`;
}

/** A file of the log directory by its kind, or null when it is none of ours. */
export function logFileKind(name: string): LogKind | null {
  const m = /^quarnel-(flows|log|detections|intel)-\d{4}-\d{2}-\d{2}\.(csv|ndjson)$/.exec(name);
  return m ? (m[1] as LogKind) : null;
}

/**
 * Records of one kind as CSV, each cell through `csvField`. A new file gets a
 * header of every field seen; rows appended to an existing file follow that
 * file's columns (`columns`), so a later flush never shifts them.
 */
export function recordsCsv(rs: readonly LogRecord[], columns: readonly string[] | null = null): string {
  const cols: string[] = columns ? [...columns] : [];
  if (!columns) {
    const seen = new Set<string>();
    for (const r of rs) {
      for (const k of Object.keys(r.fields)) {
        if (seen.has(k)) continue;
        seen.add(k);
        cols.push(k);
      }
    }
  }
  const lines = columns ? [] : [cols.map(csvField).join(",")];
  for (const r of rs) lines.push(cols.map((c) => csvField(cellText(r.fields[c]))).join(","));
  return lines.join("\n") + "\n";
}

/** The columns of a CSV file we wrote, from its first line. */
export const csvColumns = (firstLine: string): string[] => firstLine.replace(/\r$/, "").split(",").filter((c) => /^[A-Za-z0-9_]+$/.test(c));

const cellText = (v: string | number | boolean | null | undefined): string | number =>
  v === null || v === undefined ? "" : typeof v === "boolean" ? String(v) : v;

export const recordsNdjson = (rs: readonly LogRecord[]): string => rs.map((r) => JSON.stringify(r.fields)).join("\n") + (rs.length ? "\n" : "");

/** One record from a row of a flow or log, keeping only flat values (bounded text). */
export function logRecord(kind: LogKind, row: Record<string, unknown>): LogRecord {
  const fields: LogRecord["fields"] = {};
  let n = 0;
  for (const [k, v] of Object.entries(row)) {
    if (n >= 64) break;
    if (typeof v === "string") fields[k] = v.length > 2048 ? v.slice(0, 2048) : v;
    else if (typeof v === "number" || typeof v === "boolean" || v === null) fields[k] = v;
    else continue;
    n++;
  }
  return { kind, fields };
}

// ---- log import ------------------------------------------------------------

/** A file a replay reads at most; larger ones are refused before reading. */
export const LOG_IMPORT_LIMIT = 8 * 1024 * 1024;
/** Records a replay keeps at most; the live store holds 2,000 rows anyway. */
export const LOG_IMPORT_ROWS = 50_000;

const str = (v: unknown, max = 1024): string => (typeof v === "string" ? v.slice(0, max) : typeof v === "number" ? String(v) : "");
const port = (v: unknown): number | null => {
  const n = typeof v === "number" ? v : typeof v === "string" && /^[0-9]{1,5}$/.test(v.trim()) ? Number(v) : NaN;
  return Number.isInteger(n) && n >= 0 && n <= 65_535 ? n : null;
};

/** A replayed record as a live log row, or null when it names no destination (not a flow). */
export function importedRow(r: Record<string, unknown>): (Record<string, unknown> & { timestamp: string; ts: number; dst_ip: string }) | null {
  const dst = str(r.dst_ip ?? r.dst, 256);
  if (dst === "") return null;
  const tsText = str(r.timestamp ?? r.last_seen ?? r.first_seen, 64);
  const parsed = Date.parse(tsText);
  const ts = Number.isNaN(parsed) ? 0 : parsed;
  const path = str(r.process_path);
  return {
    timestamp: ts ? new Date(ts).toISOString() : tsText,
    ts,
    src_ip: str(r.src_ip ?? r.src, 256),
    src_port: port(r.src_port),
    dst_ip: dst,
    dst_port: port(r.dst_port),
    protocol: str(r.protocol, 32) || "Unknown",
    direction: str(r.direction, 32),
    source: "import",
    verdict: str(r.verdict, 32) || "Accept",
    process_path: path,
    process_name: str(r.process_name ?? r.process, 260) || path.split(/[\\/]/).pop() || "",
    user_name: str(r.user_name, 256),
    domain: str(r.domain, 256),
    matched_rule: str(r.matched_rule, 256),
    l7_protocol: str(r.l7_protocol, 64),
    tcp_flags: str(r.tcp_flags, 32),
    icmp_type: null,
    tls_sni: str(r.tls_sni, 256),
    ja4: str(r.ja4, 64),
    src_is_bogon: false,
    dst_is_bogon: false,
  };
}

/** NDJSON (or JSON lines) records; the first bad line stops the read with its number. */
export function parseNdjson(text: string, limit = LOG_IMPORT_ROWS): { ok: true; records: Record<string, unknown>[] } | { ok: false; error: string } {
  const records: Record<string, unknown>[] = [];
  const lines = text.split(/\r?\n/);
  for (let i = 0; i < lines.length && records.length < limit; i++) {
    const line = lines[i]!.trim();
    if (line === "") continue;
    let v: unknown;
    try {
      v = JSON.parse(line);
    } catch (err) {
      return { ok: false, error: `line ${i + 1}: ${err instanceof Error ? err.message : "not JSON"}` };
    }
    if (!isPlainObject(v)) return { ok: false, error: `line ${i + 1}: not an object` };
    records.push(v);
  }
  return { ok: true, records };
}
