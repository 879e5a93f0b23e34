// Connections as data: the filters and their matching,
// the grouping suggestion, the core-process test, bulk blocks deduplicated
// against active rules, the CSV export and the saved filter presets. Pure.

import type { RuleRecord } from "../shell/commands";
import { blankRule, blockedDestinations, blockedPaths } from "../shell/rules";
import type { Flow } from "../store/pipeline";
import type { RuleRow } from "../store/uiStore";
import { AI_SERVICE_TABLE, aiServiceOf } from "./aiServices";
import { familyCounts } from "./flowDetail";
import { isPlainObject } from "./guards";
import { SEC_CLASSES, secClassOf, type SecClass } from "./flowTraits";

export const VERDICTS = ["Allow", "Block", "Drop", "RerouteDNS", "RerouteTunnel"] as const;
export const PROTOCOLS = ["Tcp", "Udp", "Icmp", "Unknown"] as const;

export interface ConnFilters {
  search?: string;
  proc?: string;
  procPath?: string;
  verdict?: string;
  protocol?: string;
  l7?: string;
  dest?: string;
  country?: string;
  secClass?: SecClass;
  user?: string;
  ai?: boolean;
}

const FILTER_KEYS = ["search", "proc", "procPath", "verdict", "protocol", "l7", "dest", "country", "secClass", "user"] as const;

/** Filters from storage or a link: unknown keys and wrong types are dropped. */
export function readFilters(v: unknown): ConnFilters {
  if (!isPlainObject(v)) return {};
  const out: ConnFilters = {};
  for (const k of FILTER_KEYS) {
    const x = v[k];
    if (typeof x === "string" && x.length > 0 && x.length <= 512) (out as Record<string, string>)[k] = x;
  }
  if (out.secClass && !(SEC_CLASSES as readonly string[]).includes(out.secClass)) delete out.secClass;
  if (v.ai === true) out.ai = true;
  return out;
}

/** Host names of the known AI services (the shared table in aiServices). */
export const AI_SERVICES: readonly string[] = AI_SERVICE_TABLE.map((s) => s.host);

export function reachesAi(f: Pick<Flow, "domain" | "tls_sni">): boolean {
  return aiServiceOf(f.domain) !== null || aiServiceOf(f.tls_sni) !== null;
}

export function matchFlow(f: Flow, q: ConnFilters, countryOf: (ip: string) => string | null = () => null): boolean {
  if (q.ai && !reachesAi(f)) return false;
  if (q.procPath && f.process_path !== q.procPath) return false;
  if (q.proc && f.process !== q.proc) return false;
  if (q.verdict && f.verdict !== q.verdict) return false;
  if (q.protocol && f.protocol !== q.protocol) return false;
  if (q.dest && f.dst_ip !== q.dest) return false;
  if (q.user && f.user_name !== q.user) return false;
  if (q.l7 && f.l7_protocol.toLowerCase() !== q.l7.toLowerCase()) return false;
  if (q.secClass && secClassOf(f) !== q.secClass) return false;
  if (q.country && (countryOf(f.dst_ip) ?? "").toUpperCase() !== q.country.toUpperCase()) return false;
  if (q.search) {
    const n = q.search.toLowerCase();
    const hay = [f.process, f.process_path, f.src_ip, f.dst_ip, f.domain, f.tls_sni, String(f.src_port ?? ""), String(f.dst_port ?? "")];
    if (!hay.some((h) => h.toLowerCase().includes(n))) return false;
  }
  return true;
}

/** The 50 most frequent application protocols with their flow counts, most frequent first. */
export function l7Counts(flows: readonly Pick<Flow, "l7_protocol">[]): Array<[string, number]> {
  const m = new Map<string, number>();
  for (const f of flows) if (f.l7_protocol) m.set(f.l7_protocol, (m.get(f.l7_protocol) ?? 0) + 1);
  return [...m].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, 50);
}

/** Removable chips: [filter key, text]. */
export function filterChips(q: ConnFilters): Array<[keyof ConnFilters, string]> {
  const out: Array<[keyof ConnFilters, string]> = [];
  if (q.search) out.push(["search", `search: ${q.search}`]);
  if (q.proc) out.push(["proc", `proc: ${q.proc}`]);
  if (q.verdict) out.push(["verdict", `verdict: ${q.verdict}`]);
  if (q.protocol) out.push(["protocol", `proto: ${q.protocol}`]);
  if (q.dest) out.push(["dest", `dest: ${q.dest}`]);
  if (q.country) out.push(["country", `country: ${q.country}`]);
  if (q.l7) out.push(["l7", `app: ${q.l7}`]);
  if (q.secClass) out.push(["secClass", `class: ${q.secClass}`]);
  if (q.ai) out.push(["ai", "AI services"]);
  return out;
}

/** The grouping suggestion's text, or null when flows are too few, too slow or too spread. */
export function groupingSuggestion(flows: readonly Pick<Flow, "process">[], rate: number): string | null {
  const processes = new Set(flows.map((f) => f.process)).size;
  if (flows.length < 40 || rate < 50 || processes === 0 || flows.length / processes < 3) return null;
  const ratio = Math.round(flows.length / processes);
  return `${flows.length} flows from ${processes} process(es) at ${rate} new/s — grouping shows ~${ratio}× fewer rows. No flows are hidden: every group expands to its own flows.`;
}

const CORE_NAMES = new Set([
  "system", "registry", "smss.exe", "csrss.exe", "wininit.exe", "winlogon.exe", "services.exe", "lsass.exe", "svchost.exe",
  "taskhostw.exe", "dwm.exe", "fontdrvhost.exe", "sihost.exe", "ctfmon.exe", "explorer.exe", "dnscache", "dns.exe",
  "mdnsresponder.exe", "wuauclt.exe", "usoclient.exe", "mousocoreworker.exe", "trustedinstaller.exe", "wlanext.exe",
  "spoolsv.exe", "quarnel-desk.exe", "quarnel-engine.exe", "quarnel-service.exe", "quarnel.exe", "quarnel-cli.exe",
]);
const CORE_DIRS = ["\\windows\\system32\\", "\\windows\\syswow64\\", "\\windows\\winsxs\\"];

export const fileName = (path: string): string => path.split(/[\\/]/).pop() ?? path;

/** A core Windows or product process, whose block needs confirmation. */
export function isCoreProcess(pathOrName: string): boolean {
  const p = pathOrName.toLowerCase().replace(/\//g, "\\");
  if (CORE_NAMES.has(fileName(p))) return true;
  return CORE_DIRS.some((d) => p.includes(d));
}

const rand5 = (random: () => number) =>
  Array.from({ length: 5 }, () => Math.floor(random() * 36).toString(36)).join("");

export function appBlockRule(path: string, now: number, random: () => number = Math.random): RuleRecord {
  const r = blankRule(`app-block-${now}-${rand5(random)}`, `Block ${fileName(path)}`, "Block");
  r.process_path = path;
  return r;
}

export function destBlockRule(ip: string, now: number, random: () => number = Math.random): RuleRecord {
  const r = blankRule(`dst-block-${now}-${rand5(random)}`, `Block ${ip}`, "Block");
  r.dst_ip = ip;
  return r;
}

export type BulkPlan = { rules: RuleRecord[] } | { nothing: string };

/** Block rules for the selection's apps, minus those an active Block rule already targets. */
export function planAppBlocks(sel: readonly Pick<Flow, "process_path">[], rules: readonly RuleRow[], now: number, random?: () => number): BulkPlan {
  const paths = [...new Set(sel.map((f) => f.process_path).filter((p) => p))];
  if (paths.length === 0) return { nothing: `${sel.length} flow(s) have no resolvable process to block.` };
  const blocked = blockedPaths(rules);
  const seen = new Set<string>();
  const fresh = paths.filter((p) => {
    const k = p.toLowerCase();
    if (blocked.has(k) || seen.has(k)) return false;
    seen.add(k);
    return true;
  });
  if (fresh.length === 0) return { nothing: "The app(s) already have active Block rules." };
  return { rules: fresh.map((p) => appBlockRule(p, now, random)) };
}

/** Block rules for the selection's destination addresses not already blocked. */
export function planDestBlocks(sel: readonly Pick<Flow, "dst_ip">[], rules: readonly RuleRow[], now: number, random?: () => number): BulkPlan {
  const blocked = blockedDestinations(rules);
  const fresh = [...new Set(sel.map((f) => f.dst_ip).filter((ip) => ip && !blocked.has(ip.toLowerCase())))];
  if (fresh.length === 0) return { nothing: "The destination(s) already have active Block rules." };
  return { rules: fresh.map((ip) => destBlockRule(ip, now, random)) };
}

/** An active Block rule now matches this accepted flow (by path or destination). */
export function blockPending(f: Pick<Flow, "verdict" | "process_path" | "dst_ip">, paths: ReadonlySet<string>, dests: ReadonlySet<string>): boolean {
  if (f.verdict.toLowerCase() !== "accept" && f.verdict.toLowerCase() !== "allow") return false;
  return (f.process_path !== "" && paths.has(f.process_path.toLowerCase())) || dests.has(f.dst_ip.toLowerCase());
}

export const CSV_COLUMNS = [
  "first_seen", "last_seen", "process", "process_path", "src", "dst", "domain", "protocol", "l7_protocol", "verdict",
  "severity", "direction", "bytes_total", "packets_total",
] as const;

/** One CSV field; a leading formula character is neutralised so a spreadsheet shows the text instead of running it. */
export function csvField(v: string | number): string {
  let s = String(v);
  if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
  return /[",\n\r]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function flowsCsv(flows: readonly Flow[]): string {
  const lines = [CSV_COLUMNS.join(",")];
  for (const f of flows) {
    lines.push(
      [
        new Date(f.firstSeen).toISOString(), new Date(f.lastSeen).toISOString(), f.process, f.process_path, f.src, f.dst,
        f.domain, f.protocol, f.l7_protocol, f.verdict, f.severity?.level ?? "", f.direction, f.bytes, f.packets,
      ].map(csvField).join(","),
    );
  }
  return lines.join("\n") + "\n";
}

export interface Preset {
  name: string;
  filter: ConnFilters;
  createdAt: number;
}
export const PRESET_LIMIT = 20;
export const presetKey = (panel: string) => `quarnel-saved-filters-${panel}`;

/** Stored presets; a malformed value reads as empty. */
export function parsePresets(raw: string | null): Preset[] {
  try {
    const v: unknown = JSON.parse(raw ?? "[]");
    if (!Array.isArray(v)) return [];
    const ok = v.every((p) => isPlainObject(p) && typeof p.name === "string" && typeof p.createdAt === "number" && isPlainObject(p.filter));
    return ok ? (v as Preset[]).map((p) => ({ ...p, filter: readFilters(p.filter) })).slice(0, PRESET_LIMIT) : [];
  } catch {
    return [];
  }
}

/** Saving under an existing name replaces it; newest first, at most 20. */
export function savePreset(list: readonly Preset[], p: Preset): Preset[] {
  return [p, ...list.filter((x) => x.name !== p.name)].slice(0, PRESET_LIMIT);
}

export interface ProcessGroup {
  process: string;
  path: string;
  flows: Flow[];
  active: number;
  blocked: number;
  allowed: number;
  /** Deep-inspection identity families present: [family name, flows carrying it]. */
  families: Array<[string, number]>;
  bytes: number | null;
  topDest: string;
  l7: string[];
  lastSeen: number;
}

export const isBlockedVerdict = (v: string) => /^(block|drop)$/i.test(v);

export function groupByProcess(flows: readonly Flow[], sort: "conns" | "blocked" | "recent", blockedOnly: boolean): ProcessGroup[] {
  const by = new Map<string, Flow[]>();
  for (const f of flows) {
    const list = by.get(f.process) ?? [];
    list.push(f);
    by.set(f.process, list);
  }
  const out: ProcessGroup[] = [];
  for (const [process, list] of by) {
    const dests = new Map<string, number>();
    const l7 = new Map<string, number>();
    let bytes: number | null = null;
    for (const f of list) {
      const d = f.tls_sni || f.domain || f.dst_ip;
      dests.set(d, (dests.get(d) ?? 0) + 1);
      if (f.l7_protocol) l7.set(f.l7_protocol, (l7.get(f.l7_protocol) ?? 0) + 1);
      if (f.bytes > 0) bytes = (bytes ?? 0) + f.bytes;
    }
    const blocked = list.filter((f) => isBlockedVerdict(f.verdict)).length;
    if (blockedOnly && blocked === 0) continue;
    out.push({
      process,
      path: list.find((f) => f.process_path)?.process_path ?? "",
      flows: list,
      active: list.filter((f) => !f.closed).length,
      blocked,
      allowed: list.length - blocked,
      families: familyCounts(list),
      bytes,
      topDest: [...dests].sort((a, b) => b[1] - a[1])[0]?.[0] ?? "",
      l7: [...l7].sort((a, b) => b[1] - a[1]).map(([k]) => k),
      lastSeen: Math.max(...list.map((f) => f.lastSeen)),
    });
  }
  const key = sort === "blocked" ? (g: ProcessGroup) => g.blocked : sort === "recent" ? (g: ProcessGroup) => g.lastSeen : (g: ProcessGroup) => g.flows.length;
  return out.sort((a, b) => key(b) - key(a));
}

/** One line of the grouped view as drawn: a process's header, or one of its flows under an open header. */
export type GroupedRow = { kind: "group"; key: string; group: ProcessGroup } | { kind: "flow"; key: string; group: ProcessGroup; flow: Flow };

/**
 * The grouped view flattened into the lines a scrolling window draws: each header, followed by its flows when the
 * process is open. Keys stay stable while rows move, so measured heights follow their line.
 */
export function groupedRows(groups: readonly ProcessGroup[], open: ReadonlySet<string>): GroupedRow[] {
  const out: GroupedRow[] = [];
  for (const g of groups) {
    out.push({ kind: "group", key: `g:${g.process}`, group: g });
    if (open.has(g.process)) for (const f of g.flows) out.push({ kind: "flow", key: `f:${f.uid}`, group: g, flow: f });
  }
  return out;
}

/** The six accounts with the most flows, then the most recent. */
export function topUsers(flows: readonly Pick<Flow, "user_name" | "lastSeen">[]): Array<[string, number]> {
  const m = new Map<string, { n: number; last: number }>();
  for (const f of flows) {
    if (!f.user_name) continue;
    const e = m.get(f.user_name) ?? { n: 0, last: 0 };
    e.n++;
    e.last = Math.max(e.last, f.lastSeen);
    m.set(f.user_name, e);
  }
  return [...m].sort((a, b) => b[1].n - a[1].n || b[1].last - a[1].last).slice(0, 6).map(([u, e]) => [u, e.n]);
}
