// The SIEM destinations and webhook slots as the page shows them: defaults,
// how a reply is read, the health line and the CSV export. Outside the shell
// each screen keeps its configuration in local storage, but never a token or
// an auth header: those stay in this page's memory only.

import { csvField } from "./connections";
import { isPlainObject } from "./guards";
import { readText, writeText } from "./prefs";

export type SiemId = "cef" | "splunk_hec" | "elastic_ecs";

export interface SiemDestination {
  id: SiemId;
  name: string;
  vendor: string;
  format: string;
  channelLabel: string;
  defaultEndpoint: string;
}

export const SIEM_DESTINATIONS: readonly SiemDestination[] = [
  { id: "cef", name: "CEF Syslog", vendor: "ArcSight / RSA / IBM QRadar", format: "Common Event Format over TCP/UDP/TLS", channelLabel: "Facility", defaultEndpoint: "tcp://siem.example.internal:514" },
  { id: "splunk_hec", name: "Splunk HEC", vendor: "HTTP Event Collector", format: "POSTs to /services/collector with a HEC token", channelLabel: "Index", defaultEndpoint: "https://splunk.example.internal:8088" },
  { id: "elastic_ecs", name: "Elastic ECS", vendor: "Elasticsearch + ECS", format: "Bulk POSTs to /_bulk with an API key", channelLabel: "Pipeline", defaultEndpoint: "https://elastic.example.internal:9200" },
];

export interface SiemConfig {
  enabled: boolean;
  endpoint: string;
  auth_token: string;
  channel: string;
  batch_size: number;
}

export interface SiemStats {
  forwarded: number;
  dropped: number;
  last_ok: number | null;
  last_err: string | null;
  retries: number;
  queue_depth: number;
  consecutive_failures: number;
  /** Lines cut to fit one UDP datagram (also forwarded). */
  truncated: number;
  /** The forwarder's: events lost at its full channel before any destination saw them. */
  channel_full: number;
}

export const siemDefault = (d: SiemDestination): SiemConfig => ({ enabled: false, endpoint: d.defaultEndpoint, auth_token: "", channel: "", batch_size: 100 });

const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const txt = (v: unknown) => (typeof v === "string" ? v : "");

/** A configuration reply; one without an endpoint counts as the default. */
export function readSiemConfig(d: SiemDestination, reply: unknown): SiemConfig {
  if (!isPlainObject(reply) || !txt(reply.endpoint)) return siemDefault(d);
  return {
    enabled: reply.enabled === true,
    endpoint: txt(reply.endpoint),
    auth_token: txt(reply.auth_token),
    channel: txt(reply.channel),
    batch_size: num(reply.batch_size, 100) || 100,
  };
}

export function readSiemStats(reply: unknown): SiemStats {
  const r = isPlainObject(reply) ? reply : {};
  return {
    forwarded: num(r.forwarded, 0),
    dropped: num(r.dropped, 0),
    last_ok: typeof r.last_ok === "number" ? r.last_ok : null,
    last_err: typeof r.last_err === "string" && r.last_err ? r.last_err : null,
    retries: num(r.retries, num(r.retried, 0)),
    queue_depth: num(r.queue_depth, num(r.queued, 0)),
    consecutive_failures: num(r.consecutive_failures, 0),
    truncated: num(r.truncated, 0),
    channel_full: num(r.channel_full, 0),
  };
}

/** The health line; nothing flushed yet is not called healthy. */
export function siemHealth(s: SiemStats): { ok: boolean | null; text: string } {
  if (s.consecutive_failures > 0) return { ok: false, text: `${s.consecutive_failures} consecutive failed flush(es) — ${s.last_err ?? "unknown error"}` };
  if (s.last_ok !== null) return { ok: true, text: "Healthy — last flush succeeded" };
  return { ok: null, text: "No flush yet" };
}

export function siemCsv(rows: ReadonlyArray<{ d: SiemDestination; config: SiemConfig; stats: SiemStats }>): string {
  const lines = ["name,format,endpoint,enabled,forwarded,dropped,last_ok,last_err"];
  for (const { d, config, stats } of rows) {
    lines.push(
      [d.name, d.format, config.endpoint, String(config.enabled), stats.forwarded, stats.dropped, stats.last_ok === null ? "" : new Date(stats.last_ok).toISOString(), stats.last_err ?? ""]
        .map(csvField)
        .join(","),
    );
  }
  return lines.join("\n") + "\n";
}

export type WebhookId = "webhook-1" | "webhook-2" | "webhook-3";
export const WEBHOOK_IDS: readonly WebhookId[] = ["webhook-1", "webhook-2", "webhook-3"];
export const webhookLabel = (id: WebhookId) => `Webhook ${id.slice(-1)}`;

export interface WebhookConfig {
  enabled: boolean;
  url: string;
  auth_header: string;
  event_filter: "all" | "blocks";
  batch_size: number;
}

export interface WebhookStats {
  sent: number;
  dropped: number;
  last_ok: number | null;
  last_err: string | null;
  /** The forwarder's: events lost at its full channel before any destination saw them. */
  channel_full: number;
}

export const WEBHOOK_DEFAULT: WebhookConfig = { enabled: false, url: "", auth_header: "", event_filter: "all", batch_size: 50 };

/** A reply with neither url nor batch size is unconfigured; an empty filter reads "all", a zero batch 50. */
export function readWebhookConfig(reply: unknown): WebhookConfig {
  if (!isPlainObject(reply) || (!txt(reply.url) && typeof reply.batch_size !== "number")) return { ...WEBHOOK_DEFAULT };
  return {
    enabled: reply.enabled === true,
    url: txt(reply.url),
    auth_header: txt(reply.auth_header),
    event_filter: reply.event_filter === "blocks" ? "blocks" : "all",
    batch_size: num(reply.batch_size, 50) || 50,
  };
}

export function readWebhookStats(reply: unknown): WebhookStats {
  const r = isPlainObject(reply) ? reply : {};
  return {
    sent: num(r.sent, 0),
    dropped: num(r.dropped, 0),
    last_ok: typeof r.last_ok === "number" ? r.last_ok : null,
    last_err: typeof r.last_err === "string" && r.last_err ? r.last_err : null,
    channel_full: num(r.channel_full, 0),
  };
}

/** The browser demo's test of an endpoint (no network is touched). */
export const browserSiemReachable = (endpoint: string) => endpoint.includes("://");
export const browserWebhookReachable = (url: string) => /^https?:\/\//i.test(url.trim());

// ---- the browser demo's copies ----

const secrets = new Map<string, string>();

/** Local storage without the secret field; the secret lives in memory. */
function storeCopy(key: string, value: Record<string, unknown>, secretField: string): void {
  const { [secretField]: secret, ...rest } = value;
  secrets.set(key, typeof secret === "string" ? secret : "");
  writeText(key, JSON.stringify(rest));
}

function readCopy(key: string, secretField: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(readText(key) ?? "null");
    return isPlainObject(v) ? { ...v, [secretField]: secrets.get(key) ?? "" } : null;
  } catch {
    return null;
  }
}

export const siemKey = (id: SiemId) => `quarnel-siem-${id}`;
export const webhookKey = (id: WebhookId) => `quarnel-webhook-${id}`;

export const browserSiem = {
  read: (d: SiemDestination): SiemConfig => readSiemConfig(d, readCopy(siemKey(d.id), "auth_token")),
  write: (id: SiemId, c: SiemConfig) => storeCopy(siemKey(id), { ...c }, "auth_token"),
  stats: (id: SiemId): SiemStats => {
    try {
      return readSiemStats(JSON.parse(readText(`${siemKey(id)}-stats`) ?? "null"));
    } catch {
      return readSiemStats(null);
    }
  },
};

export const browserWebhook = {
  read: (id: WebhookId): WebhookConfig => readWebhookConfig(readCopy(webhookKey(id), "auth_header")),
  write: (id: WebhookId, c: WebhookConfig) => storeCopy(webhookKey(id), { ...c }, "auth_header"),
};
