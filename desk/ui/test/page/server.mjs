// Serves the built page the way the desktop program serves it from its asset
// table: "/" and unknown paths fall back to index.html, and every HTML answer
// carries the content security policy with the script hashes of all script
// files plus the hashes of that page's own inline scripts. A page that needs a
// script outside those hashes, or any other origin, breaks under this server
// exactly as it would in the window.

import { readFile, readdir } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, relative, sep } from "node:path";
import { contentSecurityPolicy, inlineScripts, sha256Source } from "../../dev/policy.mjs";

export { BRIDGE_ORIGIN, contentSecurityPolicy, inlineScripts } from "../../dev/policy.mjs";

const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".wasm": "application/wasm",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
};

async function walk(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await walk(full)));
    else out.push(full);
  }
  return out;
}

export async function loadAssets(distDir) {
  const assets = new Map();
  for (const file of await walk(distDir)) {
    const path = "/" + relative(distDir, file).split(sep).join("/");
    assets.set(path, await readFile(file));
  }
  const globalHashes = [...assets].filter(([p]) => p.endsWith(".js")).map(([, b]) => sha256Source(b));
  const pageHashes = new Map();
  for (const [p, b] of assets) {
    if (p.endsWith(".html")) pageHashes.set(p, inlineScripts(b.toString("utf8")).map(sha256Source));
  }
  return { assets, globalHashes, pageHashes };
}

function lookup(assets, urlPath) {
  let path = urlPath.replace(/\/$/, "");
  try {
    path = decodeURIComponent(path);
  } catch {
    /* an undecodable path is looked up as written */
  }
  if (path === "") path = "/index.html";
  for (const candidate of [path, path + ".html", path + "/index.html", "/index.html"]) {
    if (assets.has(candidate)) return candidate;
  }
  return null;
}

/** Starts the server on a loopback port chosen by the system. */
export async function serveDist(distDir, { mutateHtml } = {}) {
  const { assets, globalHashes, pageHashes } = await loadAssets(distDir);
  // Tests that prove the policy bites change a page after its hashes were taken.
  if (mutateHtml) for (const [p, b] of assets) if (p.endsWith(".html")) assets.set(p, Buffer.from(mutateHtml(b.toString("utf8"))));
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const path = lookup(assets, url.pathname);
    if (path === null) {
      res.writeHead(404, { "content-type": "text/plain" }).end("asset not found: " + url.pathname);
      return;
    }
    const headers = { "content-type": MIME[extname(path)] ?? "application/octet-stream" };
    if (path.endsWith(".html")) {
      headers["content-security-policy"] = contentSecurityPolicy([...globalHashes, ...(pageHashes.get(path) ?? [])]);
    }
    res.writeHead(200, headers).end(assets.get(path));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    assets,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
