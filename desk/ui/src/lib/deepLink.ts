// Links of the "quarnel" URL scheme that the desktop application hands to the
// page: view/<payload>, panel/<id>, flow/<uid> and rule/new?…. A link that
// does not parse is ignored by the caller; the error text says why.

import { isPanelId, type PanelId } from "./panels";
import { readSession, writeSession } from "./prefs";
import { parsePortText } from "./guards";
import { failWith, okValue, type Parsed } from "./result";
import { decodeViewPayload, MAX_LINK_CHARS, type ViewLink } from "./viewLink";

export const DEEP_LINK_SCHEME = "quarnel";

/** What a deep link seeds the rule editor with; absent keys stay empty. */
export interface RuleSeed {
  dst_ip?: string;
  dst_port?: number;
  process_path?: string;
  /** A TLS server name to match (the Dashboard's AI egress block). */
  tls_sni?: string;
  name?: string;
  action?: "allow" | "block";
}

export type DeepLink =
  | { kind: "view"; view: ViewLink }
  | { kind: "panel"; panel: PanelId }
  | { kind: "flow"; uid: string }
  | { kind: "rule-new"; seed: RuleSeed };

function nonEmpty(v: string | null): string | undefined {
  return v !== null && v.length > 0 ? v : undefined;
}

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export function parseDeepLink(link: string): Parsed<DeepLink> {
  if (link.length > MAX_LINK_CHARS) return failWith("link too long");
  const prefix = `${DEEP_LINK_SCHEME}://`;
  const text = link.trim();
  if (!text.toLowerCase().startsWith(prefix)) return failWith(`not a ${DEEP_LINK_SCHEME} link`);
  const rest = text.slice(prefix.length);
  const q = rest.indexOf("?");
  const path = (q >= 0 ? rest.slice(0, q) : rest).replace(/\/+$/, "");
  const query = new URLSearchParams(q >= 0 ? rest.slice(q + 1) : "");
  const slash = path.indexOf("/");
  const verb = slash >= 0 ? path.slice(0, slash) : path;
  const arg = slash >= 0 ? path.slice(slash + 1) : "";

  switch (verb) {
    case "view": {
      const view = decodeViewPayload(arg);
      return view.ok ? okValue({ kind: "view", view: view.value }) : view;
    }
    case "panel": {
      const id = safeDecode(arg);
      return isPanelId(id) ? okValue({ kind: "panel", panel: id }) : failWith(`unknown panel: ${id}`);
    }
    case "flow": {
      const uid = safeDecode(arg);
      return uid.length > 0 ? okValue({ kind: "flow", uid }) : failWith("missing flow uid");
    }
    case "rule": {
      if (arg !== "new") return failWith(`unknown rule action: ${safeDecode(arg)}`);
      const seed: RuleSeed = {};
      const ip = nonEmpty(query.get("dst_ip"));
      if (ip !== undefined) seed.dst_ip = ip;
      const port = parsePortText(query.get("dst_port"));
      if (port !== undefined) seed.dst_port = port;
      const process = nonEmpty(query.get("process"));
      if (process !== undefined) seed.process_path = process;
      const name = nonEmpty(query.get("name"));
      if (name !== undefined) seed.name = name;
      const type = query.get("type");
      if (type === "allow" || type === "block") seed.action = type;
      return okValue({ kind: "rule-new", seed });
    }
    default:
      return failWith(`unknown verb: ${verb}`);
  }
}

/** Session key of the start links already opened in this window. */
export const START_LINKS_KEY = "quarnel:start-links-opened";

/**
 * The links the application was started with are answered on every page
 * load; they are opened once per window session, so a reload does not open
 * the same editor again. Answers the links not opened yet, and records them
 * (blocked storage: every load opens them, as before).
 */
export function startLinksOnce(
  links: readonly string[],
  read: (key: string) => string | null = readSession,
  write: (key: string, value: string) => void = writeSession,
): string[] {
  let seen: string[] = [];
  try {
    const v: unknown = JSON.parse(read(START_LINKS_KEY) ?? "[]");
    if (Array.isArray(v)) seen = v.filter((x): x is string => typeof x === "string");
  } catch {
    seen = [];
  }
  const fresh = links.filter((l) => !seen.includes(l));
  if (fresh.length > 0) write(START_LINKS_KEY, JSON.stringify([...seen, ...fresh].slice(-20)));
  return fresh;
}
