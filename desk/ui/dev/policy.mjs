// The page's content security policy, shared by the page-test server and the
// development server: the desktop program serves the same one from its asset
// table. Scripts run only from the page's origin or with a listed hash;
// WebAssembly may compile; nothing is fetched from elsewhere.

import { createHash } from "node:crypto";

/** The bridge's local HTTP origin that the policy admits besides ipc:. */
export const BRIDGE_ORIGIN = "http://ipc.localhost";

export const sha256Source = (text) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

/** The text between the tags of every inline script element (no src attribute). */
export function inlineScripts(html) {
  const found = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (let m = re.exec(html); m !== null; m = re.exec(html)) {
    if (!/\bsrc\s*=/i.test(m[1])) found.push(m[2]);
  }
  return found;
}

/** `connect` adds origins the development server needs (its live-reload socket). */
export function contentSecurityPolicy(scriptHashes, { connect = [] } = {}) {
  return [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    ["script-src 'self' 'wasm-unsafe-eval'", ...scriptHashes].join(" "),
    ["connect-src 'self' ipc:", BRIDGE_ORIGIN, ...connect].join(" "),
    "img-src 'self' data: blob:",
    "font-src 'self' data:",
  ].join("; ");
}
