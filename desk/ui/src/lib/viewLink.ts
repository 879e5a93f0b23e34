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
