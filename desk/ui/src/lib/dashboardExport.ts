// The Dashboard's two HTML exports: the security digest and the posture
// self-assessment. Each is one standalone page with its own dark style and no
// script; every text in it (process names and domains come from the wire) is
// HTML-escaped, and the page's own policy forbids scripts and fetches should
// anything slip through.

import { statusLabel, type Control } from "./dashboardLive";
import { escapeHtml } from "./html";

const STYLE = [
  "body{background:#0d1117;color:#e6edf3;font:14px/1.45 system-ui,sans-serif;margin:24px}",
  "h1{font-size:20px}h2{font-size:16px;margin-top:20px}",
  "table{border-collapse:collapse;width:100%}td,th{border:1px solid #30363d;padding:4px 8px;text-align:left}",
  ".muted{color:#8b949e}.pass{color:#3fb950}.warn{color:#d29922}.fail{color:#f85149}",
].join("");

function page(title: string, body: string): string {
  return [
    "<!doctype html>",
    '<html lang="en"><head><meta charset="utf-8">',
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">`,
    `<title>${escapeHtml(title)}</title><style>${STYLE}</style></head>`,
    `<body>${body}</body></html>`,
  ].join("\n");
}

const cell = (v: string | number): string => `<td>${escapeHtml(String(v))}</td>`;

function table(head: readonly string[], rows: ReadonlyArray<ReadonlyArray<string | number>>): string {
  if (rows.length === 0) return '<p class="muted">None.</p>';
  return `<table><tr>${head.map((h) => `<th>${escapeHtml(h)}</th>`).join("")}</tr>${rows
    .map((r) => `<tr>${r.map(cell).join("")}</tr>`)
    .join("")}</table>`;
}

/** "YYYY-MM-DD" of the local date, for file names. */
export function fileDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export interface Digest {
  generatedAt: number;
  totals: { observed: number; blocked: number; allowed: number };
  topBlocked: Array<[string, number]>;
  topProcesses: Array<[string, number]>;
  detections: Array<[string, number]>;
  newPrograms: Array<[string, number]>;
}

export function digestHtml(d: Digest): string {
  const when = new Date(d.generatedAt).toISOString();
  return page(
    "Quarnel Security Digest",
    [
      "<h1>Quarnel Security Digest</h1>",
      `<p class="muted">Generated ${escapeHtml(when)} on this machine. Nothing in this file left the machine.</p>`,
      "<h2>Session totals</h2>",
      table(["Observed", "Blocked", "Allowed"], [[d.totals.observed, d.totals.blocked, d.totals.allowed]]),
      "<h2>Top blocked destinations</h2>",
      table(["Destination", "Flows"], d.topBlocked),
      "<h2>Top processes</h2>",
      table(["Process", "Flows"], d.topProcesses),
      "<h2>Detections by severity</h2>",
      table(["Severity", "Detections"], d.detections),
      "<h2>New programs (24 h)</h2>",
      table(["Program", "First seen"], d.newPrograms.map(([p, t]) => [p, new Date(t).toISOString()])),
    ].join("\n"),
  );
}

export const POSTURE_DISCLAIMER =
  "Self-assessment of THIS host's Quarnel configuration — not a certification or audit. Control mappings are illustrative references, not a claim of compliance with any framework.";

export function postureHtml(controls: readonly Control[], score: number, generatedAt: number): string {
  const rows = controls
    .map((c) => `<tr><td class="${c.status === "n/a" ? "muted" : c.status}">${statusLabel(c.status)}</td>${cell(c.title)}${cell(c.reference)}${cell(c.detail)}</tr>`)
    .join("");
  return page(
    "Quarnel Posture Self-Assessment",
    [
      "<h1>Quarnel Posture Self-Assessment</h1>",
      `<p>Score: ${score}% · generated ${escapeHtml(new Date(generatedAt).toISOString())}</p>`,
      `<table><tr><th>Status</th><th>Control</th><th>Reference</th><th>Detail</th></tr>${rows}</table>`,
      `<p class="muted">${escapeHtml(POSTURE_DISCLAIMER)}</p>`,
    ].join("\n"),
  );
}
