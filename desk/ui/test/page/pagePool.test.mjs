// The warm pages the page tests share: a page handed back and out again shows
// the next test what a new context shows, and a page whose context cannot be
// put back never reaches another test.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { pagePoolEnabled } from "./pagePool.mjs";
import { builtPage } from "./harness.mjs";

// This file checks the pool itself, so it runs with it whatever the run's setting.
process.env.QUARNEL_PAGE_POOL = "1";
const env = builtPage();
assert.ok(pagePoolEnabled());

async function dashboard(bridgeArg = {}) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg });
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  return p;
}

/** Everything a test can leave in its context, as the next test's page sees it. */
const leftovers = (page) =>
  page.evaluate(async () => {
    const dbs = await window.indexedDB.databases();
    const clipboard = await navigator.permissions.query({ name: "clipboard-read" });
    return {
      local: [localStorage.getItem("left"), localStorage.getItem("late")],
      session: sessionStorage.getItem("left"),
      databases: dbs.map((d) => d.name).filter((n) => n === "left"),
      cookie: document.cookie.includes("left="),
      caches: (await window.caches.keys()).filter((k) => k === "left"),
      script: window.__fromBefore ?? null,
      clipboard: clipboard.state,
    };
  });

describe("the page pool", () => {
  it("hands a page out again with nothing left of the test before", async () => {
    const before = await dashboard();
    await before.page.addInitScript(() => {
      window.__fromBefore = "init script";
    });
    await before.context.grantPermissions(["clipboard-read"], { origin: env.server.origin });
    // A route that would replace the next test's page, and a listener that would hear it.
    await before.page.route(`${env.server.origin}/`, (route) => route.fulfill({ contentType: "text/html", body: "<p>routed</p>" }));
    const heard = [];
    before.page.on("console", (m) => heard.push(m.text()));
    await before.page.evaluate(async () => {
      localStorage.setItem("left", "a");
      sessionStorage.setItem("left", "a");
      document.cookie = "left=a; max-age=3600";
      await (await window.caches.open("left")).put("/left", new window.Response("a"));
      await new Promise((resolve, reject) => {
        const open = window.indexedDB.open("left", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("s");
        open.onsuccess = () => {
          open.result.close();
          resolve();
        };
        open.onerror = () => reject(open.error);
      });
      // A timer that outlives the test: it would write and complain inside the next one.
      setTimeout(() => {
        localStorage.setItem("late", "a");
        console.error("late complaint");
      }, 400);
    });
    assert.deepEqual(await leftovers(before.page), {
      local: ["a", null], session: "a", databases: ["left"], cookie: true, caches: ["left"], script: null, clipboard: "granted",
    });
    await before.context.close();

    const after = await dashboard();
    assert.equal(after.page, before.page, "the page was handed out again");
    await after.page.waitForTimeout(800);
    assert.deepEqual(await leftovers(after.page), {
      local: [null, null], session: null, databases: [], cookie: false, caches: [], script: null, clipboard: "prompt",
    });
    await after.page.evaluate(() => console.log("heard only here"));
    assert.deepEqual(heard, [], "the test before hears nothing of this one");
    assert.deepEqual(after.problems, []);
    assert.deepEqual(await after.violations(), []);
    await after.context.close();
  });

  it("closes a context whose clock was installed instead of handing its page out", async () => {
    const before = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
    await before.page.clock.install({ time: new Date("2001-02-03T04:05:06Z") });
    await before.page.goto(env.server.origin + "/");
    assert.equal(await before.page.evaluate(() => new Date().getUTCFullYear()), 2001);
    await before.context.close();

    const after = await dashboard();
    assert.notEqual(after.page, before.page);
    assert.ok(before.page.isClosed());
    const skew = Math.abs((await after.page.evaluate(() => Date.now())) - Date.now());
    assert.ok(skew < 60_000, `the page's clock is the real one (${skew} ms off)`);
    assert.deepEqual(after.problems, []);
    await after.context.close();
  });

  it("never hands out a page whose test left its context open", async () => {
    const held = await dashboard();
    const other = await dashboard();
    assert.notEqual(other.page, held.page);
    await other.context.close();
    await held.context.close();
    const again = await dashboard();
    assert.ok(again.page === held.page || again.page === other.page, "a page handed back is used again");
    await again.context.close();
  });
});
