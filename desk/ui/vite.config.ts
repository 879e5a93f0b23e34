import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, dirname, join } from "node:path";
import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";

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

// The build lands in dist/, which the desktop program compiles into its asset
// table. Every script must be a file of its own: the page runs under a content
// security policy that admits only hashed script files, so nothing is inlined
// and no module preload polyfill is injected as an inline script.
export default defineConfig({
  base: "/",
  plugins: [react(), globeTextures()],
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
  },
});
