// The Intel screen's model: indicator matches read defensively, search, the
// CSV, the custom-indicator classifier with its warnings, the add-feed form's
// checks and the stored custom indicators.

import { csvField } from "./connections";
import { isPlainObject } from "./guards";

export interface IntelMatch {
  id: string;
  feed: string;
  threat_type: string;
  malware: string;
  /** As stored (0–255); shown capped at 100. */
  confidence: number;
  dst_ip: string;
  dst_port: number | null;
  process_path: string;
  matched_on: string;
  matched_value: string;
  first_seen: number;
  last_seen: number;
  created_at: number;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The shell sends `created_at` and `matched_value`; older senders' `timestamp` and `indicator` are read as those. */
export function readMatch(v: unknown): IntelMatch | null {
  if (!isPlainObject(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    feed: str(v.feed),
    threat_type: str(v.threat_type),
    malware: str(v.malware),
    confidence: num(v.confidence),
    dst_ip: str(v.dst_ip),
    dst_port: typeof v.dst_port === "number" ? v.dst_port : null,
    process_path: str(v.process_path),
    matched_on: str(v.matched_on),
    matched_value: str(v.matched_value) || str(v.indicator) || str(v.domain) || str(v.dst_ip),
    first_seen: num(v.first_seen),
    last_seen: num(v.last_seen),
    created_at: num(v.created_at) || num(v.timestamp),
  };
}

export const shownConfidence = (c: number): number => Math.min(100, Math.max(0, Math.round(c)));

export function matchSearch(m: IntelMatch, q: string): boolean {
  const s = q.trim().toLowerCase();
  if (s === "") return true;
  return [m.feed, m.threat_type, m.dst_ip, m.malware, m.process_path, m.matched_value].some((f) => f.toLowerCase().includes(s));
}

/** Threat types with a tone of their own; others read neutral. */
export function threatTone(type: string): "danger" | "warn" | "neutral" {
  const t = type.toLowerCase();
  if (t.includes("malware") || t.includes("ransom") || t.includes("c2") || t.includes("botnet_cc")) return "danger";
  if (t.includes("botnet") || t.includes("phish") || t.includes("payload")) return "warn";
  return "neutral";
}

const isoOrEmpty = (ms: number): string => (ms > 0 ? new Date(ms).toISOString() : "");

export function matchesCsv(list: readonly IntelMatch[]): string {
  const lines = ["indicator_ip,indicator_port,confidence,threat_type,malware,feed,first_seen,last_seen"];
  for (const m of list) {
    lines.push(
      [m.dst_ip, m.dst_port ?? "", shownConfidence(m.confidence), m.threat_type, m.malware, m.feed, isoOrEmpty(m.first_seen), isoOrEmpty(m.last_seen)]
        .map(csvField)
        .join(","),
    );
  }
  return lines.join("\n") + "\n";
}

// --- custom indicators ---------------------------------------------------

export type IndicatorKind = "ip" | "domain" | "ja4" | "hash";

export interface Indicator {
  text: string;
  kind: IndicatorKind;
  warning: string | null;
}

/** The text area's cap: what is pasted beyond it is not read. */
export const INDICATOR_INPUT_LIMIT = 64 * 1024;
export const INDICATOR_LIST_LIMIT = 5000;
export const INDICATOR_LENGTH_LIMIT = 512;

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
const JA4 = /^[tqd][a-z0-9]{9}_[0-9a-f]{12}_[0-9a-f]{12}$/;

export function classifyIndicator(text: string): Indicator {
  const v4 = IPV4.exec(text);
  if (v4 && v4.slice(1).every((p) => Number(p) <= 255)) return { text, kind: "ip", warning: null };
  if (/^[0-9a-fA-F:]+$/.test(text) && text.includes(":") && text.split("::").length <= 2) return { text, kind: "ip", warning: null };
  if (/^[0-9a-fA-F]{64}$/.test(text)) return { text, kind: "hash", warning: null };
  const parts = text.split("_");
  if (parts.length === 3) {
    if (/^[tqd]/.test(text)) {
      return {
        text,
        kind: "ja4",
        warning: JA4.test(text) ? null : "JA4 shape looks off (expected a 10-char prefix + two 12-hex hashes) — it may never match a flow",
      };
    }
    return {
      text,
      kind: "domain",
      warning: "looks like a JA4 fingerprint but is missing the t/q/d transport prefix — will be treated as a domain, not matched by fingerprint",
    };
  }
  if (/\s/.test(text)) return { text, kind: "domain", warning: "contains whitespace — likely a paste error; will be treated as a literal domain" };
  return { text, kind: "domain", warning: null };
}

/** Entries of the text area: one per line or comma-separated, trimmed, empty ones skipped. */
export function parseIndicators(input: string): Indicator[] {
  return input
    .slice(0, INDICATOR_INPUT_LIMIT)
    .split(/[\n,]/)
    .map((s) => s.trim())
    .filter((s) => s.length > 0)
    .map(classifyIndicator);
}

export function indicatorSummary(list: readonly Indicator[]): string {
  const n = (k: IndicatorKind) => list.filter((i) => i.kind === k).length;
  const parts = [`${n("ip")} IP`, `${n("domain")} domain`, `${n("ja4")} JA4`];
  if (n("hash") > 0) parts.push(`${n("hash")} hash`);
  return `${list.length} indicator(s): ${parts.join(" · ")}`;
}

export const CUSTOM_INDICATORS_KEY = "quarnel-intel-custom-list";

/** The stored list: texts only, each bounded, the whole list bounded; anything else reads as empty. */
export function parseCustomList(raw: string | null): string[] {
  try {
    const v: unknown = raw === null ? [] : JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    const texts = v.filter((x): x is string => typeof x === "string" && x.length > 0 && x.length <= INDICATOR_LENGTH_LIMIT);
    return [...new Set(texts)].slice(0, INDICATOR_LIST_LIMIT);
  } catch {
    return [];
  }
}

/** The new entries of `input` not yet in `list`, and the list with them, within its bound. */
export function addIndicators(list: readonly string[], input: readonly Indicator[]): { added: string[]; list: string[] } {
  const have = new Set(list);
  const added: string[] = [];
  for (const i of input) {
    if (i.text.length > INDICATOR_LENGTH_LIMIT || have.has(i.text) || have.size >= INDICATOR_LIST_LIMIT) continue;
    have.add(i.text);
    added.push(i.text);
  }
  return { added, list: [...list, ...added] };
}

// --- the add-feed form ---------------------------------------------------

export const FEED_FORMATS: ReadonlyArray<[string, string]> = [
  ["feodo_csv", "Feodo CSV"],
  ["threatfox_json", "ThreatFox JSON"],
  ["ip_list", "Plain IP list"],
  ["domain_list", "Plain domain list"],
  ["misp_json", "MISP JSON export"],
];

export const FORMAT_LABELS: Record<string, string> = {
  feodo_csv: "Feodo CSV",
  threatfox_json: "ThreatFox JSON",
  ip_list: "IP list",
  domain_list: "Domain list",
  misp_json: "MISP JSON",
};

export const TLP_CHOICES: ReadonlyArray<[string, string]> = [
  ["", "Any (no filter)"],
  ["white", "TLP:WHITE and up"],
  ["green", "TLP:GREEN and up"],
  ["amber", "TLP:AMBER and up"],
  ["red", "TLP:RED only"],
];

export interface FeedForm {
  name: string;
  url: string;
  format: string;
  apiKey: string;
  tlp: string;
  ttlHours: string;
  tlsSkipVerify: boolean;
  pushSightings: boolean;
}

export interface RegisterFeedArgs {
  name: string;
  url: string;
  format: string;
  auth_token?: string;
  tls_skip_verify?: boolean;
  misp_tlp_gte?: string | null;
  ttl_secs?: number | null;
  misp_push_sightings?: boolean;
}

/** The `register_feed` arguments, or the first check that fails (in the form's order). */
export function feedArgs(f: FeedForm): { args: RegisterFeedArgs } | { error: string } {
  const name = f.name.trim();
  const url = f.url.trim();
  if (name === "") return { error: "Name is required" };
  if (!/^(https?|file):\/\/./i.test(url)) return { error: "URL must be http(s):// or file://" };
  if (f.format !== "misp_json") return { args: { name, url, format: f.format } };
  if (f.apiKey.trim() === "") return { error: "MISP feeds require an API key" };
  let ttl: number | null = null;
  if (f.ttlHours.trim() !== "") {
    const h = Number(f.ttlHours.trim());
    if (!Number.isFinite(h) || h <= 0) return { error: "TTL must be a positive number of hours" };
    ttl = Math.round(h * 3600);
  }
  return {
    args: {
      name,
      url,
      format: f.format,
      auth_token: f.apiKey,
      tls_skip_verify: f.tlsSkipVerify,
      misp_tlp_gte: f.tlp === "" ? null : f.tlp,
      ttl_secs: ttl,
      misp_push_sightings: f.pushSightings,
    },
  };
}
