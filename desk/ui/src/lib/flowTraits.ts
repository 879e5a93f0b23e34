// What a flow is, read from its own fields: its security class, the text its
// destination and HTTP host show as, and the trend and mean of its byte-rate
// samples. The table's columns, the filters and the detail sheet all read
// these, so they live here rather than in any one of them. Pure.

import type { Flow } from "../store/pipeline";

export const SEC_CLASSES = ["cleartext", "encrypted", "scan", "anonymizer"] as const;
export type SecClass = (typeof SEC_CLASSES)[number];
export const SEC_LABELS: Record<SecClass, string> = { cleartext: "Cleartext", encrypted: "Encrypted", scan: "Scans", anonymizer: "Anonymizers" };

const CLEARTEXT_L7 = new Set(["http", "ftp", "telnet", "smtp", "pop3", "imap", "websocket", "http2"]);
const SCAN_FLAGS = new Set(["nullscan", "xmasscan", "finscan", "ackscan", "rstscan"]);
const ANONYMIZER_L7 = new Set(["tor", "i2p"]);
const ENCRYPTED_L7 = new Set(["tls", "https", "quic", "ssh", "dtls", "wireguard", "openvpn", "ipsec"]);

/** The security class of a flow by its protocol, or null. */
export function secClassOf(f: Pick<Flow, "l7_protocol" | "tcp_flags" | "tls_sni" | "dst_port">): SecClass | null {
  const l7 = f.l7_protocol.toLowerCase();
  if (SCAN_FLAGS.has(f.tcp_flags.toLowerCase())) return "scan";
  if (ANONYMIZER_L7.has(l7) || f.dst_port === 9001 || f.dst_port === 9050) return "anonymizer";
  if (CLEARTEXT_L7.has(l7)) return "cleartext";
  if (ENCRYPTED_L7.has(l7) || f.tls_sni) return "encrypted";
  return null;
}

export type Trend = "rising" | "falling" | "steady";

/** "rising" when the newest sample exceeds the oldest by 15 %, "falling" when 15 % below, else "steady". */
export function rateTrend(samples: readonly number[]): Trend {
  if (samples.length < 2) return "steady";
  const oldest = samples[0]!;
  const newest = samples[samples.length - 1]!;
  if (newest > oldest * 1.15) return "rising";
  if (newest < oldest * 0.85) return "falling";
  return "steady";
}

/** The mean byte rate over the samples kept (24 s when all twelve are there). */
export const meanRate = (samples: readonly number[]): number =>
  samples.length === 0 ? 0 : samples.reduce((a, b) => a + b, 0) / samples.length;

/** Destination text: SNI, else domain, else address; a UDP flow without a remote endpoint is "not observable (UDP)". */
export const destText = (f: Pick<Flow, "tls_sni" | "domain" | "protocol" | "dst_ip">): string =>
  f.tls_sni || f.domain || (f.protocol === "Udp" && !f.dst_ip ? "not observable (UDP)" : f.dst_ip);

export const httpHost = (f: Pick<Flow, "extra">): string => {
  const h = f.extra.http_host ?? f.extra.http2_authority;
  return typeof h === "string" ? h : "";
};
