// Small pieces of the Inspector that are worth testing on their own: the DNS
// lookup that preceded a flow, the flow's snapshot for the AI explanation and
// the tab choice.

import type { Flow, LogRow } from "../store/pipeline";

export const INSPECTOR_TABS = ["overview", "related", "sankey", "security", "lineage", "why", "protocol", "raw"] as const;
export type InspectorTab = (typeof INSPECTOR_TABS)[number];
export const INSPECTOR_TAB_KEY = "quarnel-inspector-tab";
export const TAB_LABELS: Record<InspectorTab, string> = {
  overview: "Overview",
  related: "Related",
  sankey: "Port flow",
  security: "Security",
  lineage: "Lineage",
  why: "Why?",
  protocol: "Protocol",
  raw: "Raw",
};

/** How far before the connection a DNS answer still counts as its lookup. */
export const DNS_LOOKBACK_MS = 30_000;

/** The newest DNS row for the flow's domain at most DNS_LOOKBACK_MS before it (a little after counts as the same time). */
export function precedingDns(flow: Pick<Flow, "domain" | "firstSeen">, dns: readonly Pick<LogRow, "domain" | "ts">[]): Pick<LogRow, "domain" | "ts"> | null {
  if (!flow.domain) return null;
  const name = flow.domain.toLowerCase();
  let best: Pick<LogRow, "domain" | "ts"> | null = null;
  for (const r of dns) {
    if (r.domain.toLowerCase() !== name) continue;
    const gap = flow.firstSeen - r.ts;
    if (gap < -1000 || gap > DNS_LOOKBACK_MS) continue;
    if (!best || r.ts > best.ts) best = r;
  }
  return best;
}

/** "~same time" within 50 ms, "<n> ms before" under a second, else "<s> s before" (one decimal). */
export function dnsGapText(gapMs: number): string {
  if (Math.abs(gapMs) < 50) return "~same time";
  if (gapMs < 1000) return `${Math.round(gapMs)} ms before`;
  return `${(gapMs / 1000).toFixed(1)} s before`;
}

/** What the AI explanation is told about the flow: its fields, not the page's bookkeeping. */
export function flowSnapshot(f: Flow): Record<string, unknown> {
  return {
    uid: f.uid, process: f.process, process_path: f.process_path, pid: f.pid, src: f.src, dst: f.dst, dst_ip: f.dst_ip,
    dst_port: f.dst_port, protocol: f.protocol, direction: f.direction, verdict: f.verdict, matched_rule: f.matched_rule,
    domain: f.domain, tls_sni: f.tls_sni, ja4: f.ja4, l7_protocol: f.l7_protocol, tcp_flags: f.tcp_flags, source: f.source,
    bytes: f.bytes, packets: f.packets, first_seen: f.firstSeen, last_seen: f.lastSeen, closed: f.closed,
    src_is_bogon: f.src_is_bogon, dst_is_bogon: f.dst_is_bogon, severity: f.severity?.level ?? null,
  };
}
