import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, openPage } from "./browser.mjs";
import { dist } from "./harness.mjs";
import { serveDist } from "./server.mjs";

describe("the built page under its content security policy", () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  it("loads with the pre-paint script admitted and nothing blocked", async () => {
    const server = await serveDist(dist);
    try {
      const { page, problems, violations, context } = await openPage(browser);
      await page.addInitScript(() => {
        localStorage.setItem("quarnel-theme", "nord");
        localStorage.setItem("quarnel-density", "compact");
        localStorage.setItem("quarnel-glow", "off");
      });
      const response = await page.goto(server.origin + "/");
      assert.match(response.headers()["content-security-policy"], /script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
      assert.equal(await page.title(), "Quarnel");
      const root = await page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        density: document.documentElement.dataset.density,
        glow: document.documentElement.dataset.glow,
      }));
      assert.deepEqual(root, { theme: "nord", density: "compact", glow: "off" });
      // The globe's textures sit at fixed paths and load as images under the policy.
      const sizes = await page.evaluate(() =>
        Promise.all(
          ["/textures/earth-night.jpg", "/textures/earth-topology.png"].map(
            (src) =>
              new Promise((resolve) => {
                const img = new Image();
                img.onload = () => resolve(img.naturalWidth);
                img.onerror = () => resolve(0);
                img.src = src;
              }),
          ),
        ),
      );
      assert.ok(sizes.every((w) => w > 0), `texture widths ${sizes}`);
      assert.deepEqual(await violations(), []);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await server.close();
    }
  });

  // These look at the root element as the pre-paint script leaves it, so the
  // page's own scripts (which apply the same preferences later) are kept out.
  const prePaintOnly = (page) => page.route("**/assets/*.js", (route) => route.abort());

  it("ignores stored values outside the allowed lists before the first paint", async () => {
    const server = await serveDist(dist);
    try {
      const { page, context } = await openPage(browser);
      await prePaintOnly(page);
      await page.addInitScript(() => {
        localStorage.setItem("quarnel-theme", "dracula");
        localStorage.setItem("quarnel-density", "huge");
        localStorage.setItem("quarnel-glow", "maybe");
      });
      await page.goto(server.origin + "/");
      const theme = await page.evaluate(() => document.documentElement.dataset.theme);
      const density = await page.evaluate(() => document.documentElement.dataset.density ?? null);
      // "dracula" is a theme the page offers, but not one the pre-paint script accepts.
      assert.equal(theme, "quarnel-dark");
      assert.equal(density, null);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.glow), "on");
      await context.close();
    } finally {
      await server.close();
    }
  });

  it("blocks the pre-paint script once its text no longer matches its hash", async () => {
    const server = await serveDist(dist, { mutateHtml: (html) => html.replace("var root =", "var  root =") });
    try {
      const { page, violations, context } = await openPage(browser);
      await prePaintOnly(page);
      await page.addInitScript(() => localStorage.setItem("quarnel-theme", "nord"));
      await page.goto(server.origin + "/");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "quarnel-dark");
      assert.ok((await violations()).some((v) => v.startsWith("script-src")), "a script-src violation is reported");
      await context.close();
    } finally {
      await server.close();
    }
  });
});
