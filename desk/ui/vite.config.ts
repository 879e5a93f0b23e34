import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, dirname, join } from "node:path";
import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";
import { contentSecurityPolicy, inlineScripts, sha256Source } from "./dev/policy.mjs";

// The globe's two textures keep fixed names under /textures/. They ship with
// the globe package (NASA imagery), so the build copies them from there rather
// than the repository carrying the binaries.
function globeTextures(): Plugin {
  const require = createRequire(import.meta.url);
  // The package exports no package.json: walk up from its entry to its folder.
  let root = dirname(require.resolve("three-globe"));
  while (basename(root) !== "three-globe" && dirname(root) !== root) root = dirname(root);
  const dir = join(root, "example", "img");
  return {
    name: "quarnel-globe-textures",
    apply: "build",
    generateBundle() {
      for (const name of ["earth-night.jpg", "earth-topology.png"]) {
        this.emitFile({ type: "asset", fileName: `textures/${name}`, source: readFileSync(join(dir, name)) });
      }
    },
  };
}

// `npm run dev`: the page under the same policy the desktop program serves
// (plus the live-reload socket), with the mock shell of dev/mockShell.ts
// installed before the page's own scripts.
function devShell(): Plugin {
  return {
    name: "quarnel-dev-shell",
    apply: "serve",
    transformIndexHtml: {
      order: "pre",
      handler: (html) =>
        html.replace(
          '<script type="module" src="/src/main.tsx"></script>',
          '<script type="module" src="/dev/mockShell.ts"></script>\n    <script type="module" src="/src/main.tsx"></script>',
        ),
    },
    configureServer(server) {
      server.middlewares.use((_req, res, next) => {
        const end = res.end.bind(res) as (...args: unknown[]) => typeof res;
        res.end = ((...args: unknown[]) => {
          const [chunk] = args;
          const type = String(res.getHeader("content-type") ?? "");
          if (type.includes("text/html") && chunk && !res.headersSent) {
            const html = Buffer.isBuffer(chunk) ? chunk.toString("utf8") : String(chunk);
            res.setHeader("content-security-policy", contentSecurityPolicy(inlineScripts(html).map(sha256Source), { connect: ["ws:"] }));
          }
          return end(...args);
        }) as typeof res.end;
        next();
      });
    },
  };
}

// The build lands in dist/, which the desktop program compiles into its asset
// table. Every script must be a file of its own: the page runs under a content
// security policy that admits only hashed script files, so nothing is inlined
// and no module preload polyfill is injected as an inline script.
export default defineConfig({
  base: "/",
  plugins: [react(), globeTextures(), devShell()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    sourcemap: false,
  },
  test: {
    include: ["test/unit/**/*.test.ts", "test/component/**/*.test.tsx"],
    environment: "node",
    // Limits that only guard against a hang (vitest's own are 5 and 10 s): a loaded machine, as CI's two
    // shared cores often are, takes many times its idle time.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
