import { parsePortText } from "../lib/guards";

/** Splits an "address:port" text; an IPv6 address stands in square brackets. */
export function splitEndpoint(text: string | undefined | null): { ip: string; port: number | null } {
  if (!text) return { ip: "", port: null };
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close < 0) return { ip: text, port: null };
    const ip = text.slice(1, close);
    const rest = text.slice(close + 1);
    return { ip, port: rest.startsWith(":") ? portOf(rest.slice(1)) : null };
  }
  const colon = text.lastIndexOf(":");
  // A bare IPv6 address has several colons and no port.
  if (colon < 0 || text.indexOf(":") !== colon) return { ip: text, port: null };
  return { ip: text.slice(0, colon), port: portOf(text.slice(colon + 1)) };
}

function portOf(text: string): number | null {
  return parsePortText(text) ?? null;
}

/** The last component of a path, split on both kinds of separator. */
export function baseName(path: string | undefined | null): string {
  if (!path) return "";
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}
