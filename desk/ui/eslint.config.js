// `npm run lint`: TypeScript rules, the rules of hooks, and the page's own
// rule that components read stores through selectors (lint/storeRules.js).
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";
import storeRules from "./lint/storeRules.js";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "test-results/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "dev/**/*.{ts,tsx}", "test/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks, quarnel: storeRules },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "quarnel/no-whole-store": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" }],
      // Commands go through the typed table (shell/commands.ts), never the raw bridge.
      "no-restricted-imports": [
        "error",
        { paths: [{ name: "zustand", importNames: ["useStore"], message: "Read stores through their selector hooks." }] },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/shell/**"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: "ImportDeclaration[source.value=/shell\\/bridge$/] ImportSpecifier[imported.name='invoke']",
          message: "Call commands with `call` from shell/commands (typed, reply checked), not the raw `invoke`.",
        },
      ],
    },
  },
  {
    files: ["test/page/**/*.mjs", "lint/**/*.js", "dev/**/*.mjs", "bench/**/*.mjs", "eslint.config.js"],
    languageOptions: {
      globals: {
        window: "readonly", document: "readonly", console: "readonly", process: "readonly", Buffer: "readonly",
        URL: "readonly", setTimeout: "readonly", clearTimeout: "readonly", setInterval: "readonly", clearInterval: "readonly",
        localStorage: "readonly", sessionStorage: "readonly", navigator: "readonly", Image: "readonly", DOMException: "readonly",
        CustomEvent: "readonly", performance: "readonly", TextEncoder: "readonly", TextDecoder: "readonly", location: "readonly",
        history: "readonly", crypto: "readonly", requestAnimationFrame: "readonly", getComputedStyle: "readonly",
        HTMLElement: "readonly", Promise: "readonly", URLSearchParams: "readonly", KeyboardEvent: "readonly",
        NodeFilter: "readonly", MutationObserver: "readonly",
      },
    },
  },
);
