// Shareable view links: {version: 1, panel, filters} as JSON in unpadded
// base64url, written "quarnel://view/<payload>" for the desktop application and
// "#view=<payload>" for a browser.

import { decodeBase64Url, encodeBase64Url } from "./base64url";
import { isPlainObject } from "./guards";
import { failWith, okValue, type Parsed } from "./result";

export const VIEW_LINK_VERSION = 1;
export const SHELL_VIEW_PREFIX = "quarnel://view/";
export const BROWSER_VIEW_PREFIX = "#view=";

/** Links arrive from outside the page (other programs, pasted text): longer ones are refused unread. */
export const MAX_LINK_CHARS = 16 * 1024;

export type Filters = Record<string, unknown>;

export interface ViewLink {
  version: 1;
  panel: string;
  filters: Filters;
}

export function encodeViewPayload(panel: string, filters: Filters = {}): string {
  return encodeBase64Url(JSON.stringify({ version: VIEW_LINK_VERSION, panel, filters }));
}

export function shellViewLink(panel: string, filters: Filters = {}): string {
  return SHELL_VIEW_PREFIX + encodeViewPayload(panel, filters);
}

export function browserViewLink(panel: string, filters: Filters = {}): string {
  return BROWSER_VIEW_PREFIX + encodeViewPayload(panel, filters);
}

/** Decodes the payload part alone (what follows "view/" or "#view="). */
export function decodeViewPayload(payload: string): Parsed<ViewLink> {
  if (payload.length > MAX_LINK_CHARS) return failWith("Link too long.");
  const bytes = decodeBase64Url(payload);
  if (bytes === null || payload.length === 0) return failWith("Not a valid base64url payload.");
  let root: unknown;
  try {
    root = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch {
    return failWith("Payload is not valid JSON.");
  }
  if (!isPlainObject(root)) return failWith("Payload root must be an object.");
  if (root.version !== VIEW_LINK_VERSION) {
    const v = typeof root.version === "string" ? root.version : JSON.stringify(root.version) ?? "undefined";
    return failWith(`Unsupported view-link version: ${v}`);
  }
  if (typeof root.panel !== "string" || root.panel.length === 0) return failWith("Payload missing `panel`.");
  const filters = root.filters ?? {};
  if (!isPlainObject(filters)) return failWith("Payload `filters` must be an object.");
  return okValue({ version: VIEW_LINK_VERSION, panel: root.panel, filters });
}

/**
 * Reads a view link in either written form: the shell form, the browser
 * fragment, or a whole page address whose fragment is "#view=…".
 */
export function parseViewLink(link: string): Parsed<ViewLink> {
  if (link.length > MAX_LINK_CHARS) return failWith("Link too long.");
  const text = link.trim();
  if (text.toLowerCase().startsWith(SHELL_VIEW_PREFIX)) return decodeViewPayload(text.slice(SHELL_VIEW_PREFIX.length));
  const at = text.indexOf(BROWSER_VIEW_PREFIX);
  if (at >= 0) return decodeViewPayload(text.slice(at + BROWSER_VIEW_PREFIX.length));
  return decodeViewPayload(text);
}

/** The session-storage key that holds a panel's filters, where it has one. */
export function filterStorageKey(panel: string): string | null {
  if (panel === "connections") return "conn:filters";
  if (panel === "dns") return "dns:filters";
  return null;
}

// What each screen's filters may hold. A link comes from outside the page, so
// only known keys with bounded, well-typed values are kept; none of these is a
// pattern (the screens match them as plain text), so nothing in a link can
// make a screen compile an expression later.
type FilterRule = { kind: "text"; max: number } | { kind: "choice"; of: readonly string[] } | { kind: "flag" } | { kind: "code2" };

const text = (max: number): FilterRule => ({ kind: "text", max });
const choice = (...of: string[]): FilterRule => ({ kind: "choice", of });

export const FILTER_RULES: Readonly<Record<string, Readonly<Record<string, FilterRule>>>> = {
  connections: {
    search: text(256),
    proc: text(260),
    procPath: text(1024),
    verdict: choice("Allow", "Block", "Drop", "RerouteDNS", "RerouteTunnel"),
    protocol: choice("Tcp", "Udp", "Icmp", "Unknown"),
    l7: text(64),
    dest: text(256),
    country: { kind: "code2" },
    secClass: choice("cleartext", "encrypted", "scan", "anonymizer"),
    user: text(256),
    ai: { kind: "flag" },
  },
  dns: {
    search: text(256),
    range: choice("1m", "5m", "15m", "1h", "24h", "All"),
    verdict: text(32),
  },
};

function keep(rule: FilterRule, v: unknown): boolean {
  switch (rule.kind) {
    case "text":
      return typeof v === "string" && v.length <= rule.max;
    case "choice":
      return typeof v === "string" && rule.of.includes(v);
    case "flag":
      return typeof v === "boolean";
    case "code2":
      return typeof v === "string" && /^[A-Za-z]{2}$/.test(v);
  }
}

/** The filters a link may set for a panel, and the keys it refused. */
export function cleanFilters(panel: string, filters: Filters): { filters: Filters; dropped: string[] } {
  const rules = Object.prototype.hasOwnProperty.call(FILTER_RULES, panel) ? FILTER_RULES[panel]! : {};
  const out: Filters = {};
  const dropped: string[] = [];
  for (const [k, v] of Object.entries(filters)) {
    const rule = Object.prototype.hasOwnProperty.call(rules, k) ? rules[k]! : undefined;
    if (rule && keep(rule, v)) out[k] = v;
    else dropped.push(k);
  }
  return { filters: out, dropped };
}
