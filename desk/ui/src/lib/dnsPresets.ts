// The secure-DNS provider presets the Preferences tab offers, each with its
// encrypted endpoints, and the ranking of a provider comparison. Pure.

import { isPlainObject } from "./guards";

export interface DnsPreset {
  id: string;
  name: string;
  blurb: string;
  dot: string[];
  doq: string[];
  doh: string[];
}

export const DNS_PRESETS: readonly DnsPreset[] = [
  { id: "cloudflare", name: "Cloudflare", blurb: "Fastest in most regions. No logs.", dot: ["1.1.1.1:853", "1.0.0.1:853"], doq: [], doh: ["https://cloudflare-dns.com/dns-query"] },
  { id: "cloudflare-security", name: "Cloudflare Security", blurb: "Blocks malware. Same speed as Cloudflare.", dot: ["1.1.1.2:853", "1.0.0.2:853"], doq: [], doh: ["https://security.cloudflare-dns.com/dns-query"] },
  { id: "cloudflare-family", name: "Cloudflare Family", blurb: "Blocks malware + adult content.", dot: ["1.1.1.3:853", "1.0.0.3:853"], doq: [], doh: ["https://family.cloudflare-dns.com/dns-query"] },
  { id: "quad9", name: "Quad9", blurb: "Threat blocking. No logs. Switzerland.", dot: ["9.9.9.9:853", "149.112.112.112:853"], doq: [], doh: ["https://dns.quad9.net/dns-query"] },
  { id: "quad9-unfiltered", name: "Quad9 Unfiltered", blurb: "No filtering, no logs.", dot: ["9.9.9.10:853", "149.112.112.10:853"], doq: [], doh: ["https://dns10.quad9.net/dns-query"] },
  { id: "google", name: "Google Public DNS", blurb: "Reliable, widely deployed.", dot: ["8.8.8.8:853", "8.8.4.4:853"], doq: [], doh: ["https://dns.google/dns-query"] },
  { id: "adguard", name: "AdGuard DNS", blurb: "Blocks ads + trackers.", dot: ["94.140.14.14:853", "94.140.15.15:853"], doq: ["quic://dns.adguard-dns.com:853"], doh: ["https://dns.adguard-dns.com/dns-query"] },
  { id: "mullvad", name: "Mullvad DNS", blurb: "No logs. Sweden.", dot: ["194.242.2.2:853"], doq: [], doh: ["https://dns.mullvad.net/dns-query"] },
  { id: "opendns", name: "OpenDNS", blurb: "Cisco. Parental-control friendly.", dot: [], doq: [], doh: ["https://doh.opendns.com/dns-query"] },
  { id: "nextdns", name: "NextDNS", blurb: "Customisable. Requires a config id.", dot: ["45.90.28.0:853", "45.90.30.0:853"], doq: ["quic://dns.nextdns.io:853"], doh: ["https://dns.nextdns.io/dns-query"] },
  { id: "system", name: "System resolver", blurb: "Use whatever DNS the OS is configured for.", dot: [], doq: [], doh: [] },
  { id: "custom", name: "Custom", blurb: "Enter your own DoT / DoQ / DoH endpoints.", dot: [], doq: [], doh: [] },
];

export type Transport = "system" | "dot" | "doh" | "doq";

/** The transport a profile is sent with: DoH where the preset has it (it passes where port 853 is filtered), else DoT, else DoQ. */
export function bestTransport(p: { dot: readonly string[]; doq: readonly string[]; doh: readonly string[] }): Transport {
  if (p.doh.length) return "doh";
  if (p.dot.length) return "dot";
  if (p.doq.length) return "doq";
  return "system";
}

/** The `set_dns_profile` arguments for a preset (or the custom lists). */
export function profileArgs(p: { id: string; dot: readonly string[]; doq: readonly string[]; doh: readonly string[] }) {
  return { profile_id: p.id, dot_servers: [...p.dot], doq_servers: [...p.doq], doh_servers: [...p.doh], transport: bestTransport(p) };
}

/** The endpoint a comparison races: the preset's first encrypted endpoint, with its transport; null for system and custom without one. */
export function raceTarget(p: DnsPreset): { transport: Transport; target: string } | null {
  const t = bestTransport(p);
  if (t === "system") return null;
  const target = t === "doh" ? p.doh[0]! : t === "dot" ? p.dot[0]! : p.doq[0]!;
  return { transport: t, target };
}

export interface CompareRow {
  id: string;
  name: string;
  latency_ms: number | null;
  error: string | null;
}

export const COMPARE_KEY = "quarnel-dns-provider-compare";

/** Rows by latency, reachable ones first; ties keep their order. */
export const rankCompare = (rows: readonly CompareRow[]): CompareRow[] =>
  rows
    .map((r, i) => [r, i] as const)
    .sort(([a, i], [b, j]) => (a.latency_ms ?? Infinity) - (b.latency_ms ?? Infinity) || i - j)
    .map(([r]) => r);

/** The stored comparison {rows}, read defensively and bounded; malformed rows are skipped. */
export function readCompare(raw: string | null): CompareRow[] {
  try {
    const v: unknown = raw === null ? null : JSON.parse(raw);
    if (!isPlainObject(v) || !Array.isArray(v.rows)) return [];
    return v.rows.slice(0, DNS_PRESETS.length).flatMap((r) =>
      isPlainObject(r) && typeof r.id === "string" && DNS_PRESETS.some((p) => p.id === r.id)
        ? [{
          id: r.id,
          name: DNS_PRESETS.find((p) => p.id === r.id)!.name,
          latency_ms: typeof r.latency_ms === "number" && Number.isFinite(r.latency_ms) && r.latency_ms >= 0 ? r.latency_ms : null,
          error: typeof r.error === "string" ? r.error.slice(0, 200) : null,
        }]
        : [],
    );
  } catch {
    return [];
  }
}
