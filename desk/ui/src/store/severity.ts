// A flow's severity: the highest of the findings about it.

export const SEVERITY_ORDER = ["info", "low", "medium", "high", "critical"] as const;
export type Severity = (typeof SEVERITY_ORDER)[number];

export interface Finding {
  level: Severity;
  text: string;
  mitre?: string;
}

export interface FlowSeverity {
  level: Severity;
  findings: Finding[];
}

export interface Judgement {
  severity: FlowSeverity | null;
  /** Checks that could not be made because their data is not there: the flow may still be bad. */
  unchecked: string[];
}

export function severityRank(level: Severity | null | undefined): number {
  return level ? SEVERITY_ORDER.indexOf(level) : -1;
}

/**
 * Judgements that other screens bring: the domain-name heuristics and the
 * known-bad JA4 fingerprints. `ja4KnownBad` answers null when it cannot tell
 * (no indicator list is loaded): that is "unknown", never "not bad".
 */
export interface SeverityJudges {
  domainRisk(name: string): "high" | "unusual" | null;
  ja4KnownBad(ja4: string): boolean | null;
}

export const NO_JUDGES: SeverityJudges = {
  domainRisk: () => null,
  ja4KnownBad: () => null,
};

export const JA4_UNKNOWN = "JA4 fingerprint not checked: no known-bad list is loaded";

export interface SeverityInput {
  verdict: string;
  matched_rule?: string | null;
  src_is_bogon?: boolean | null;
  dst_is_bogon?: boolean | null;
  dst_port?: number | null;
  l7_protocol?: string | null;
  tcp_flags?: string | null;
  source?: string | null;
  domain?: string | null;
  tls_sni?: string | null;
  ja4?: string | null;
}

export const SENSITIVE_PORTS: ReadonlySet<number> = new Set([23, 445, 3389, 5900, 6667, 1433, 4444, 31337]);
const CLEARTEXT_L7: ReadonlySet<string> = new Set(["Http", "Ftp", "Telnet", "Smtp", "Pop3", "Imap", "WebSocket", "Http2"]);
const SCAN_NAMES: Readonly<Record<string, string>> = {
  NullScan: "NULL scan",
  XmasScan: "XMAS scan",
  FinScan: "FIN scan",
  AckScan: "ACK scan",
  RstScan: "RST scan",
};

export function isBlockedVerdict(verdict: string | null | undefined): boolean {
  const v = (verdict ?? "").toLowerCase();
  return v === "block" || v === "drop";
}

export function flowSeverity(f: SeverityInput, judges: SeverityJudges = NO_JUDGES): FlowSeverity | null {
  return judgeFlow(f, judges).severity;
}

/** The flow's severity and the checks that could not be made. */
export function judgeFlow(f: SeverityInput, judges: SeverityJudges = NO_JUDGES): Judgement {
  const findings: Finding[] = [];
  if (isBlockedVerdict(f.verdict)) {
    findings.push(
      f.matched_rule
        ? { level: "high", text: `blocked by rule ${f.matched_rule}` }
        : { level: "medium", text: "blocked by policy" },
    );
  }
  if (f.dst_is_bogon || f.src_is_bogon) findings.push({ level: "medium", text: "bogon or reserved address" });
  if (f.dst_port != null && SENSITIVE_PORTS.has(f.dst_port)) {
    findings.push({ level: "medium", text: `sensitive destination port ${f.dst_port}`, mitre: "T1571" });
  }
  if (f.l7_protocol && CLEARTEXT_L7.has(f.l7_protocol) && (f.source === "engine" || f.source === "pipe")) {
    findings.push({ level: "low", text: `cleartext ${f.l7_protocol}` });
  }
  for (const cls of [f.tcp_flags, f.l7_protocol]) {
    const scan = cls ? SCAN_NAMES[cls] : undefined;
    if (scan) {
      findings.push({ level: "medium", text: `${scan} detected`, mitre: "T1046" });
      break;
    }
  }
  for (const name of [f.tls_sni, f.domain]) {
    if (!name) continue;
    const risk = judges.domainRisk(name);
    if (risk === "high") findings.push({ level: "high", text: `high-risk name ${name}`, mitre: "T1568" });
    else if (risk === "unusual") findings.push({ level: "low", text: `unusual name ${name}` });
    if (risk) break;
  }
  const unchecked: string[] = [];
  if (f.ja4) {
    const bad = judges.ja4KnownBad(f.ja4);
    if (bad === true) findings.push({ level: "high", text: `JA4 fingerprint ${f.ja4} is known bad`, mitre: "T1071" });
    else if (bad === null) unchecked.push(JA4_UNKNOWN);
  }
  if (findings.length === 0) return { severity: null, unchecked };
  const level = findings.reduce<Severity>((m, x) => (severityRank(x.level) > severityRank(m) ? x.level : m), "info");
  return { severity: { level, findings }, unchecked };
}
