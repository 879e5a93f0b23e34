// `npm run dev` as someone working on a screen uses it: the development server
// under the page's policy, with the mock shell pushing live events.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { launch, openPage } from "./browser.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));

let browser;
let server;
before(async () => {
  browser = await launch();
  server = await createServer({ root, logLevel: "error", server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: true } });
  await server.listen();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

describe("the development server", () => {
  it("serves the page under its policy with a mock shell that streams live events", async () => {
    const origin = server.resolvedUrls.local[0].replace(/\/$/, "");
    const { page, problems, violations, context } = await openPage(browser);
    const response = await page.goto(origin + "/?rate=200");
    assert.match(response.headers()["content-security-policy"], /script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
    await page.locator('section.screen[data-panel="dashboard"]', { timeout: 60_000 }).waitFor({ timeout: 60_000 });
    // Packets arrive and are published: flows appear in the status bar and the badge.
    await page.waitForFunction(() => /[1-9]\d* flows/.test(document.querySelector(".status-bar")?.textContent ?? ""));
    await page.waitForFunction(() => document.querySelector('[data-testid="engine-banner"] strong')?.textContent === "Engine active");
    assert.equal(await page.locator("button.chip").textContent(), "engine");
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
