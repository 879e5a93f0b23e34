// Profiles: whole rule sets applied at once. The three built-ins, the
// operator's custom ones (local storage), profile files, the schedules that
// switch profiles by time or Wi-Fi, and the network bindings. Pure functions
// plus the storage readers and writers; applying lives in shell/profiles.

import { isPlainObject } from "./guards";
import { ACTIVE_KEY, BINDINGS_KEY, CUSTOM_KEY, DEFAULT_PROFILE, SCHEDULES_KEY } from "./profileKeys";
import { readText, writeText } from "./prefs";
import { randomB36, tooLarge, type Parsed, type Rule } from "./rules";

export type ProfileMode = "permissive" | "balanced" | "strict";
export const PROFILE_MODES: readonly ProfileMode[] = ["permissive", "balanced", "strict"];

export interface Profile {
  id: string;
  name: string;
  mode: ProfileMode;
  description: string;
  builtin: boolean;
  rules: Rule[];
  created_at: number;
}

export { ACTIVE_KEY, AUTOSWITCH_KEY, BINDINGS_KEY, CUSTOM_KEY, DEFAULT_PROFILE, SCHEDULES_KEY, SIGNALS } from "./profileKeys";

type Port = number | [number, number];
function r(id: string, name: string, type: "Allow" | "Block", priority: number, o: { port?: Port; proto?: string; dir?: "Inbound" | "Outbound" } = {}): Rule {
  const port = o.port === undefined ? null : typeof o.port === "number" ? { min: o.port, max: o.port } : { min: o.port[0], max: o.port[1] };
  return {
    id, name, rule_type: type, domain: "global", active: true, priority, dst_port: port, protocol: o.proto ?? null, direction: o.dir ?? null,
    process_path: null, dst_ip: null, src_ip: null, src_port: null,
  };
}

export const BUILTIN_PROFILES: readonly Profile[] = [
  {
    id: "builtin-permissive", name: "Permissive", mode: "permissive", builtin: true, created_at: 0,
    description: "Lets outbound traffic through; only DNS, web and unsolicited inbound are ruled on.",
    rules: [
      r("bp-dns", "Allow DNS", "Allow", 1, { port: 53, proto: "Udp", dir: "Outbound" }),
      r("bp-https", "Allow HTTPS", "Allow", 2, { port: 443, proto: "Tcp" }),
      r("bp-http", "Allow HTTP", "Allow", 3, { port: 80, proto: "Tcp" }),
      r("bp-blk-in", "Block unsolicited inbound", "Block", 10, { dir: "Inbound" }),
    ],
  },
  {
    id: "builtin-balanced", name: "Balanced", mode: "balanced", builtin: true, created_at: 0,
    description: "Everyday posture: the common services out, mail relay and all inbound blocked, other outbound allowed.",
    rules: [
      r("bb-dns", "Allow DNS", "Allow", 1, { port: 53 }),
      r("bb-https", "Allow HTTPS", "Allow", 2, { port: 443 }),
      r("bb-http", "Allow HTTP", "Allow", 3, { port: 80 }),
      r("bb-ssh", "Allow SSH", "Allow", 4, { port: 22 }),
      r("bb-smtp", "Block SMTP (prevent spam relay)", "Block", 5, { port: 25 }),
      r("bb-blk-in", "Block all inbound", "Block", 6, { dir: "Inbound" }),
      r("bb-allow-out", "Allow remaining outbound", "Allow", 100, { dir: "Outbound" }),
    ],
  },
  {
    id: "builtin-strict", name: "Strict", mode: "strict", builtin: true, created_at: 0,
    description: "Locked down: DNS, HTTPS and outbound SSH only; plain HTTP, inbound and everything else blocked.",
    rules: [
      r("bs-dns", "Allow DNS", "Allow", 1, { port: 53 }),
      r("bs-https", "Allow HTTPS only", "Allow", 2, { port: 443 }),
      r("bs-ssh", "Allow SSH outbound", "Allow", 3, { port: 22 }),
      r("bs-blk-in", "Block all inbound", "Block", 10, { dir: "Inbound" }),
      r("bs-blk-http", "Block plain HTTP (enforce HTTPS)", "Block", 11, { port: 80 }),
      r("bs-blk-all", "Block everything else", "Block", 1000),
    ],
  },
];

const isMode = (v: unknown): v is ProfileMode => typeof v === "string" && (PROFILE_MODES as readonly string[]).includes(v);

/** One stored custom profile; a malformed entry reads as "Untitled profile" in balanced mode. */
function readCustom(v: unknown, i: number): Profile {
  const o = isPlainObject(v) ? v : {};
  return {
    id: typeof o.id === "string" && o.id ? o.id : `custom-invalid-${i}`,
    name: typeof o.name === "string" && o.name.trim() ? o.name : "Untitled profile",
    mode: isMode(o.mode) ? o.mode : "balanced",
    description: typeof o.description === "string" ? o.description : "",
    builtin: false,
    rules: Array.isArray(o.rules) ? (o.rules.filter(isPlainObject) as Rule[]) : [],
    created_at: typeof o.created_at === "number" ? o.created_at : 0,
  };
}

export function readCustomProfiles(): Profile[] {
  try {
    const v: unknown = JSON.parse(readText(CUSTOM_KEY) ?? "[]");
    return Array.isArray(v) ? v.map(readCustom) : [];
  } catch {
    return [];
  }
}

export function writeCustomProfiles(list: readonly Profile[]): void {
  writeText(CUSTOM_KEY, JSON.stringify(list));
}

export const allProfiles = (): Profile[] => [...BUILTIN_PROFILES, ...readCustomProfiles()];

export const readActiveProfileId = (): string => readText(ACTIVE_KEY) || DEFAULT_PROFILE;

// ---- profile files ----

export const PROFILE_FILE_LIMIT = 4 * 1024 * 1024;

/** The profile's name with every character outside letters, digits, "_" and "-" made "_". */
export function profileFileName(name: string): string {
  return `${name.replace(/[^A-Za-z0-9_-]/g, "_")}.quarnelprofile`;
}

export function profileFileText(p: Profile, now: number): string {
  const { id, name, mode, description, rules, created_at } = p;
  return JSON.stringify({ v: 1, exported_at: now, profile: { id, name, mode, description, rules, created_at } }, null, 2);
}

/** A `.quarnelprofile` file; the imported profile gets a new custom id. */
export function parseProfileFile(text: string, now: number): Parsed<Profile> {
  const big = tooLarge(text, PROFILE_FILE_LIMIT);
  if (big) return { ok: false, error: big };
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return { ok: false, error: "File is not valid JSON." };
  }
  if (!isPlainObject(doc)) return { ok: false, error: "File must be a JSON object." };
  if (doc.v !== 1) return { ok: false, error: `Unsupported .quarnelprofile version ${JSON.stringify(doc.v ?? null)}. Expected v1.` };
  const p = doc.profile;
  if (!isPlainObject(p)) return { ok: false, error: 'Missing "profile" object in .quarnelprofile file.' };
  if (typeof p.name !== "string" || !p.name.trim()) return { ok: false, error: 'Profile "name" must be a non-empty string.' };
  if (!isMode(p.mode)) return { ok: false, error: 'Profile "mode" must be "permissive", "balanced", or "strict".' };
  if (!Array.isArray(p.rules)) return { ok: false, error: 'Profile "rules" must be an array.' };
  return {
    ok: true,
    value: {
      id: `custom-${now}`,
      name: p.name,
      mode: p.mode,
      description: typeof p.description === "string" ? p.description : "",
      builtin: false,
      rules: p.rules.filter(isPlainObject) as Rule[],
      created_at: typeof p.created_at === "number" ? p.created_at : 0,
    },
  };
}

// ---- schedules ----

export interface Schedule {
  id: string;
  profileId: string;
  enabled: boolean;
  days: number[];
  start: string;
  end: string;
  ssid?: string;
  ssidUnknown?: boolean;
}

export const newScheduleId = (now: number, random?: () => number) => `sched-${now}-${randomB36(5, random)}`;

export function newSchedule(profileId: string, now: number, random?: () => number): Schedule {
  return { id: newScheduleId(now, random), profileId, enabled: true, days: [1, 2, 3, 4, 5], start: "09:00", end: "17:00" };
}

const HHMM = /^\d{1,2}:\d{2}$/;

function isSchedule(v: unknown): v is Schedule {
  return (
    isPlainObject(v) && typeof v.id === "string" && typeof v.profileId === "string" && typeof v.enabled === "boolean" &&
    Array.isArray(v.days) && v.days.every((d) => Number.isInteger(d) && d >= 0 && d <= 6) &&
    typeof v.start === "string" && HHMM.test(v.start) && typeof v.end === "string" && HHMM.test(v.end) &&
    (v.ssid === undefined || typeof v.ssid === "string") && (v.ssidUnknown === undefined || typeof v.ssidUnknown === "boolean")
  );
}

/** The stored schedules; entries of any other shape are ignored. */
export function readSchedules(): Schedule[] {
  try {
    const v: unknown = JSON.parse(readText(SCHEDULES_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter(isSchedule) : [];
  } catch {
    return [];
  }
}

/** "HH:MM" to minutes, clamped to 0…1439. */
export function clockMinutes(text: string): number {
  const [h, m] = text.split(":").map(Number);
  return Math.min(1439, Math.max(0, (h ?? 0) * 60 + (m ?? 0)));
}

/** start < end: [start, end); start > end wraps midnight; start = end never matches. */
export function windowContains(start: string, end: string, minute: number): boolean {
  const s = clockMinutes(start);
  const e = clockMinutes(end);
  if (s < e) return minute >= s && minute < e;
  if (s > e) return minute >= s || minute < e;
  return false;
}

const isTimeSchedule = (s: Schedule) => !s.ssid && !s.ssidUnknown;

/**
 * The schedule that applies now: on a Wi-Fi network, the first enabled one
 * naming it, else the first enabled "Unknown Wi-Fi" one; otherwise the enabled
 * time schedule covering this day and minute with the latest start (a tie goes
 * to the later one in the list).
 */
export function pickSchedule(list: readonly Schedule[], at: { day: number; minute: number }, network: string | null): Schedule | null {
  const on = list.filter((s) => s.enabled);
  if (network) {
    const named = on.find((s) => s.ssid && s.ssid === network);
    if (named) return named;
    const unknown = on.find((s) => s.ssidUnknown);
    if (unknown) return unknown;
  }
  let best: Schedule | null = null;
  for (const s of on) {
    if (!isTimeSchedule(s) || !s.days.includes(at.day) || !windowContains(s.start, s.end, at.minute)) continue;
    if (!best || clockMinutes(s.start) >= clockMinutes(best.start)) best = s;
  }
  return best;
}

/** True when some enabled schedule needs the Wi-Fi name. */
export const needsNetworkName = (list: readonly Schedule[]) => list.some((s) => s.enabled && (!!s.ssid || !!s.ssidUnknown));

// ---- network bindings ----

export interface NetworkIdentity {
  available: boolean;
  name: string;
  category: string;
}

export function readBindings(): Record<string, string> {
  try {
    const v: unknown = JSON.parse(readText(BINDINGS_KEY) ?? "{}");
    if (!isPlainObject(v)) return {};
    return Object.fromEntries(Object.entries(v).filter((e): e is [string, string] => typeof e[1] === "string"));
  } catch {
    return {};
  }
}

export const networkKey = (n: NetworkIdentity) => (n.name ? `name:${n.name}` : `category:${n.category || "unknown"}`);

/** The profile bound to this network, else to its category. */
export function boundProfile(bindings: Record<string, string>, n: NetworkIdentity): string | null {
  return bindings[networkKey(n)] ?? bindings[`category:${n.category || "unknown"}`] ?? null;
}
