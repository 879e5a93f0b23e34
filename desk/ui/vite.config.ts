import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build lands in dist/, which the desktop program compiles into its asset
// table. Every script must be a file of its own: the page runs under a content
// security policy that admits only hashed script files, so nothing is inlined
// and no module preload polyfill is injected as an inline script.
export default defineConfig({
  base: "/",
  plugins: [react()],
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
    include: ["test/unit/**/*.test.ts"],
    environment: "node",
  },
});
