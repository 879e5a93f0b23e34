// The Inspector's "Why?": a deterministic explanation of one flow's verdict,
// computed in the page from the flow, the rules, the detections and the
// indicator matches. Same inputs, same signals in the same order, so two
// operators looking at one flow read the same story.

import type { Flow } from "../store/pipeline";
import { SENSITIVE_PORTS } from "../store/severity";
import { isPlainObject } from "./guards";

export type WhySeverity = "critical" | "high" | "medium" | "low" | "info";
export type NormalVerdict = "Allow" | "Block" | "Drop" | "RerouteDNS" | "RerouteTunnel" | "Prompt";

export interface WhySignal {
  severity: WhySeverity;
  title: string;
  detail: string;
  technique?: string;
}

/** "Accept" and "Allow" read as Allow; the other known verdicts as themselves; anything else as Allow. */
export function normaliseVerdict(v: string): NormalVerdict {
  switch (v) {
    case "Block":
    case "Drop":
    case "RerouteDNS":
    case "RerouteTunnel":
    case "Prompt":
      return v;
    default:
      return "Allow";
  }
}

const blocked = (v: NormalVerdict) => v === "Block" || v === "Drop";

export type WhyFlow = Pick<
  Flow,
  | "uid" | "process" | "process_path" | "src" | "dst" | "src_ip" | "dst_ip" | "dst_port" | "protocol" | "verdict" | "direction"
  | "domain" | "tls_sni" | "l7_protocol" | "tcp_flags" | "source" | "matched_rule" | "dst_is_bogon"
>;

type Rec = Record<string, unknown>;

const str = (r: Rec, k: string): string => (typeof r[k] === "string" ? (r[k] as string) : "");
const num = (r: Rec, k: string): number | null => (typeof r[k] === "number" && Number.isFinite(r[k]) ? (r[k] as number) : null);

/** The set of L7 protocols sent in the clear (as the dashboard and Connections read them). */
const CLEARTEXT_L7 = new Set(["http", "ftp", "telnet", "smtp", "pop3", "imap", "websocket", "http2"]);
const SCAN_NAMES: Readonly<Record<string, string>> = {
  nullscan: "NULL scan",
  xmasscan: "XMAS scan",
  finscan: "FIN scan",
  ackscan: "ACK scan",
  rstscan: "RST scan",
};
export const SYSTEM_PROCESSES: readonly string[] = [
  "svchost.exe", "lsass.exe", "explorer.exe", "csrss.exe", "winlogon.exe", "smss.exe", "wininit.exe", "services.exe",
  "spoolsv.exe", "dwm.exe",
];

const SEVERITIES: readonly WhySeverity[] = ["critical", "high", "medium", "low", "info"];
function severityOf(v: unknown): WhySeverity {
  const s = typeof v === "string" ? v.toLowerCase() : "";
  return (SEVERITIES as readonly string[]).includes(s) ? (s as WhySeverity) : "info";
}

/** The conditions a rule matches on, as one line. */
export function ruleEnvelope(rule: Rec): string {
  const parts: string[] = [];
  if (str(rule, "process_path")) parts.push(`process_path contains "${str(rule, "process_path")}"`);
  if (str(rule, "dst_ip")) parts.push(`dst_ip starts with "${str(rule, "dst_ip")}"`);
  const port = rule.dst_port;
  if (isPlainObject(port) && typeof port.min === "number" && typeof port.max === "number") {
    parts.push(`dst_port ∈ [${port.min}, ${port.max}]`);
  }
  if (str(rule, "protocol")) parts.push(`protocol = ${str(rule, "protocol")}`);
  if (str(rule, "direction")) parts.push(`direction = ${str(rule, "direction")}`);
  return parts.join(", ");
}

export interface WhyContext {
  rules: readonly Rec[];
  detections: readonly Rec[];
  intelMatches: readonly Rec[];
}

const deepSource = (f: WhyFlow) => f.source === "engine" || f.source === "pipe";

export function matchedRule(flow: WhyFlow, rules: readonly Rec[]): Rec | null {
  if (!flow.matched_rule) return null;
  return rules.find((r) => r.id === flow.matched_rule) ?? null;
}

function relatedDetections(flow: WhyFlow, detections: readonly Rec[]): Rec[] {
  return detections.filter(
    (d) => (flow.src_ip !== "" && str(d, "src_ip") === flow.src_ip) || (flow.process !== "" && str(d, "process_name") === flow.process),
  );
}

function relatedIntel(flow: WhyFlow, matches: readonly Rec[]): Rec[] {
  return matches.filter((m) => flow.dst_ip !== "" && (str(m, "dst_ip") || str(m, "ip")) === flow.dst_ip);
}

/** The flow's signals, in their fixed order. */
export function whySignals(flow: WhyFlow, ctx: WhyContext): WhySignal[] {
  const out: WhySignal[] = [];
  const verdict = normaliseVerdict(flow.verdict);
  const rule = matchedRule(flow, ctx.rules);
  if (rule) {
    const type = str(rule, "rule_type") || "Allow";
    const envelope = ruleEnvelope(rule);
    out.push({
      severity: type === "Block" ? "high" : "info",
      title: `${type} rule "${str(rule, "name") || String(rule.id)}" matched (priority ${num(rule, "priority") ?? "?"})`,
      detail: `Rule envelope: ${envelope}`,
    });
  } else if (blocked(verdict)) {
    out.push({ severity: "medium", title: "Blocked by default policy", detail: "No user rule matched; the engine fell back to the default-deny stance." });
  } else if (verdict === "Allow" && ctx.rules.length > 0) {
    out.push({ severity: "info", title: "Allowed by default policy", detail: "No user rule matched; default-allow let this flow through." });
  }
  for (const d of relatedDetections(flow, ctx.detections)) {
    const sev = severityOf(d.severity);
    const name = str(d, "rule_name") || str(d, "rule_id") || String(d.id);
    const n = num(d, "matched_count") ?? 1;
    const tail = `Fired ×${n} for this source / process. Click any card on Threats to triage.`;
    out.push({
      severity: sev,
      title: `${sev.toUpperCase()} detection: ${name}`,
      detail: d.mitre === true || str(d, "mitre_technique")
        ? `MITRE ${str(d, "mitre_technique")} (${str(d, "mitre_tactic")}). ${tail}`
        : `${name} fired ×${n} for this source / process. Click any card on Threats to triage.`,
    });
  }
  for (const m of relatedIntel(flow, ctx.intelMatches)) {
    const c = num(m, "confidence");
    const malware = str(m, "malware");
    out.push({
      severity: c !== null && c >= 80 ? "high" : c !== null && c >= 50 ? "medium" : "low",
      title: `IOC match: ${str(m, "threat_type") || str(m, "indicator") || flow.dst_ip} (${str(m, "feed") || "unknown feed"})`,
      detail: `${flow.dst_ip} appears in feed${malware ? ` as ${malware}` : ""}${c !== null ? `, confidence ${c}/100` : ""}.`,
    });
  }
  if (flow.dst_is_bogon) {
    out.push({
      severity: "medium",
      title: "Bogon / reserved address",
      detail: "Destination IP is in a reserved or non-routable range. Legitimate outbound traffic should not target these.",
    });
  }
  const l7 = flow.l7_protocol.toLowerCase();
  if (deepSource(flow) && CLEARTEXT_L7.has(l7)) {
    out.push({
      severity: "low",
      title: `Cleartext protocol: ${flow.l7_protocol}`,
      detail: "Traffic is unencrypted; credentials or content could be intercepted by network attackers.",
    });
  } else if ((deepSource(flow) && l7 === "https") || (flow.tls_sni !== "" && flow.dst_port === 443)) {
    out.push({
      severity: "info",
      title: `TLS encrypted${flow.tls_sni ? ` (SNI=${flow.tls_sni})` : ""}`,
      detail: "Payload is encrypted end-to-end; only the SNI + destination are visible on the wire.",
    });
  }
  const scan = SCAN_NAMES[flow.tcp_flags.toLowerCase()] ?? SCAN_NAMES[l7];
  if (scan !== undefined || /scan$/i.test(flow.tcp_flags)) {
    out.push({
      severity: "medium",
      technique: "T1046",
      title: `Port-scan fingerprint: ${scan ?? "TCP scan"}`,
      detail: "Crafted TCP flags used to probe open ports — reconnaissance, not a normal application flow.",
    });
  }
  if (flow.dst_port !== null && SENSITIVE_PORTS.has(flow.dst_port)) {
    out.push({
      severity: "medium",
      technique: "T1571",
      title: `Sensitive destination port: ${flow.dst_port}`,
      detail: "Common admin / remote-access / known-bad port. Verify the process and intent.",
    });
  }
  const proc = flow.process.toLowerCase();
  if (SYSTEM_PROCESSES.includes(proc)) {
    out.push({
      severity: "info",
      title: `System process (${flow.process})`,
      detail: "Originates from a known Windows system binary; legitimate but should match expected destinations.",
    });
  } else if (proc === "" || proc === "unknown.exe") {
    out.push({ severity: "medium", title: "Unknown process", detail: "Engine could not attribute this flow to a known process. Treat with suspicion." });
  }
  if (flow.direction === "Outbound") {
    out.push({ severity: "info", title: "Outbound", detail: "Initiated from your machine to a remote destination." });
  }
  return out;
}

/** The one-sentence summary under the signals. */
export function whySummary(flow: WhyFlow, ctx: WhyContext): string {
  const verdict = normaliseVerdict(flow.verdict);
  const word = blocked(verdict) ? "blocked" : "allowed";
  const rule = matchedRule(flow, ctx.rules);
  const detections = relatedDetections(flow, ctx.detections).length;
  const reason = rule
    ? `because rule "${str(rule, "name") || String(rule.id)}" matched`
    : relatedIntel(flow, ctx.intelMatches).length > 0
      ? "because the destination is a known threat indicator"
      : detections > 0
        ? `with ${detections} concurrent detection(s) firing on this source`
        : "by default policy";
  const where = flow.domain || `${flow.dst_ip}:${flow.dst_port ?? ""}`;
  const over = `${flow.protocol}${flow.l7_protocol ? ` (${flow.l7_protocol})` : ""}`;
  return `Flow was ${word} ${reason}. ${flow.process || "an unknown process"} reached ${where} over ${over}.`;
}

export function whyHeading(flow: Pick<WhyFlow, "verdict">): string {
  return `Why was this flow ${blocked(normaliseVerdict(flow.verdict)) ? "blocked" : "allowed"}?`;
}

/** The plain-text evidence bundle "Copy evidence" puts on the clipboard. */
export function evidenceText(flow: WhyFlow, signals: readonly WhySignal[], now: Date): string {
  const lines = [
    `# Quarnel Why? — flow ${flow.uid}`,
    `Captured: ${now.toISOString()}`,
    "",
    "## Flow",
    `process: ${flow.process}`,
    `process_path: ${flow.process_path}`,
    `src: ${flow.src}`,
    `dst: ${flow.dst}`,
    `dst_ip: ${flow.dst_ip}`,
    `protocol: ${flow.protocol}`,
    `verdict: ${flow.verdict}`,
    `direction: ${flow.direction}`,
    `domain: ${flow.domain}`,
    `tls_sni: ${flow.tls_sni}`,
    "",
    "## Signals",
  ];
  for (const s of signals) lines.push(`[${s.severity.toUpperCase()}] ${s.title}`, `  ${s.detail}`);
  return lines.join("\n") + "\n";
}
