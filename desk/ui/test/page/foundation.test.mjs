// The frame's foundations in the real page: wire text, the posture beside the
// banner, keys by position, the skip link and focus, split view's breadcrumb,
// checked command replies, the library check, the narrow layout and the
// first-load size.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

async function shellPage(bridgeOptions = {}, pageOptions = {}) {
  return openPage(env.browser, { bridge: installMockBridge, bridgeArg: bridgeOptions, ...pageOptions });
}

async function ready(page) {
  await page.goto(env.server.origin + "/");
  await page.locator('section.screen[data-panel="dashboard"]').waitFor();
}

const ruleLink = (params) => "quarnel://rule/new?" + new URLSearchParams(params).toString();

describe("wire text", () => {
  it("shows a right-to-left override in a process name as a mark, isolated", async () => {
    const { page, problems, context } = await shellPage({ startupLinks: [ruleLink({ process: "report\u202Ercs.docx" })] });
    await page.goto(env.server.origin + "/");
    const dd = page.locator('[data-testid="rule-editor"] [data-field="process_path"] dd');
    await dd.waitFor();
    assert.equal(await dd.textContent(), "report<RLO>rcs.docx");
    const bdi = dd.locator("bdi.wire");
    assert.equal(await bdi.evaluate((e) => getComputedStyle(e).unicodeBidi), "isolate");
    assert.equal(await bdi.getAttribute("title"), "report<RLO>rcs.docx");
    assert.equal(await dd.locator('.wire-mark[data-cp="U+202E"]').count(), 1);
    // The override itself never reaches the page's text.
    assert.equal(await page.evaluate(() => document.body.innerText.includes("\u202E")), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps a 16,000-character name from widening the layout", async () => {
    const long = "A".repeat(16_000);
    // Links are capped at 16 kB, so the name alone fills one.
    const { page, problems, context } = await shellPage({ startupLinks: [ruleLink({ name: long })] });
    await page.goto(env.server.origin + "/");
    const dd = page.locator('[data-testid="rule-editor"] [data-field="name"] dd');
    await dd.waitFor();
    const sizes = await page.evaluate(() => {
      const main = document.querySelector(".main-area");
      return {
        page: document.scrollingElement.scrollWidth,
        viewport: window.innerWidth,
        main: main.scrollWidth,
        mainBox: main.clientWidth,
      };
    });
    assert.ok(sizes.page <= sizes.viewport, `page ${sizes.page} px wide in a ${sizes.viewport} px window`);
    assert.ok(sizes.main <= sizes.mainBox, `main area content ${sizes.main} px in ${sizes.mainBox} px`);
    // Cut on the page, whole on hover.
    assert.equal(await dd.locator("bdi").getAttribute("title"), long);
    assert.equal(await dd.locator("bdi").getAttribute("data-truncated"), "");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("posture and banner", () => {
  it("never shows Protected beside the degraded banner", async () => {
    const degraded = {
      packets_total: 0, flows_active: 0, blocklist_entries: 0, blocked_total: 0, allowed_total: 0,
      dns_proxy_ok: true, capture_mode: "socket", deep_inspection_degraded: true,
    };
    const { page, problems, context } = await shellPage({ answers: { get_engine_stats: degraded } });
    await ready(page);
    await page.waitForFunction(() => document.querySelector('[data-testid="engine-banner"]')?.dataset.kind === "degraded");
    assert.equal(await page.locator('[data-testid="posture"]').textContent(), "Observing");
    assert.match(await page.locator('[data-testid="engine-banner"]').textContent(), /Deep inspection unavailable — monitoring only\./);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("follows the banner when an engine-stats event reports degradation", async () => {
    const { page, problems, context } = await shellPage();
    await ready(page);
    await page.waitForFunction(() => document.querySelector('[data-testid="posture"]')?.textContent === "Protected");
    await page.evaluate(() =>
      window.__mock.emit("engine-stats", { packets_total: 5, deep_inspection_degraded: true, capture_mode: "socket" }),
    );
    await page.waitForFunction(() => document.querySelector('[data-testid="engine-banner"]')?.dataset.kind === "degraded");
    assert.equal(await page.locator('[data-testid="posture"]').textContent(), "Observing");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows a malformed command reply as an error instead of reading it", async () => {
    const { page, problems, context } = await shellPage({ answers: { get_status: { engine_running: "yes", data_source: "engine" } } });
    await ready(page);
    const err = page.locator('[data-testid="engine-read-error"]');
    await err.waitFor();
    assert.match(await err.textContent(), /Malformed reply to get_status: reply\.engine_running must be true or false/);
    // The reply was not taken: the store still holds a stopped engine.
    assert.match(await page.locator('[data-testid="engine-banner"]').textContent(), /Engine reports not running\./);
    assert.equal(await page.locator('[data-testid="posture"]').textContent(), "Not enforcing");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("reads the intel statistics and feeds once at mount with the engine as source", async () => {
    const feeds = [{ id: "feodo", name: "Feodo Tracker", format: "feodo_csv", url: "u", entry_count: 12, last_refresh: 5 }];
    const { page, problems, context } = await shellPage({ answers: { get_ioc_feeds: feeds } });
    await ready(page);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "get_ioc_feeds"));
    // One more engine poll later, the reads are not repeated.
    await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "get_status").length >= 2);
    const calls = await page.evaluate(() => window.__mock.calls.map(([c]) => c));
    assert.equal(calls.filter((c) => c === "get_intel_stats").length, 1);
    assert.equal(calls.filter((c) => c === "get_ioc_feeds").length, 1);
    assert.ok(calls.filter((c) => c === "get_status").length >= 2);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("counts unread notifications on the bell", async () => {
    const { page, problems, context } = await shellPage({ startupWarnings: ["DNS port 53 is taken"] });
    await ready(page);
    await page.waitForFunction(() => document.querySelector('[data-testid="bell"] .bell-count')?.textContent === "1");
    assert.equal(await page.locator('[data-testid="bell"]').getAttribute("aria-label"), "Notifications, 1 unread");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("keyboard and focus", () => {
  it("opens screens by key position on a layout whose digit row types other characters", async () => {
    const { page, problems, context } = await shellPage();
    await ready(page);
    const press = (key, code) =>
      page.evaluate(([k, c]) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, code: c, ctrlKey: true, bubbles: true })), [key, code]);
    await press('"', "Digit3"); // AZERTY: the 3 key types a quote
    await page.locator('section.screen[data-panel="events"]').waitFor();
    await press("&", "Digit1");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await press("à", "Digit0");
    await page.locator('section.screen[data-panel="geomap"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("starts with a skip link into the screen", async () => {
    const { page, problems, context } = await shellPage();
    await ready(page);
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Skip to main content");
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, "none");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement?.closest("#main") !== null), true);
    assert.equal(await page.evaluate(() => window.location.hash), "");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("moves through palette results with the arrows", async () => {
    const { page, problems, context } = await shellPage();
    await ready(page);
    await page.locator('nav.sidebar button.side-entry[data-panel="rules"]').focus();
    await page.keyboard.press("Control+Space");
    const input = page.getByLabel("Command palette search");
    await input.waitFor();
    await input.fill("go to d");
    // "go to d" finds Dashboard and DNS; the arrows wrap around both ends.
    const chosen = () => page.locator('.palette [role="option"][aria-selected="true"]').textContent();
    assert.equal(await page.locator('.palette [role="option"]').count(), 2);
    assert.equal(await chosen(), "Go to Dashboard");
    await page.keyboard.press("ArrowDown");
    assert.equal(await chosen(), "Go to DNS");
    await page.keyboard.press("ArrowDown");
    assert.equal(await chosen(), "Go to Dashboard");
    await page.keyboard.press("ArrowUp");
    assert.equal(await chosen(), "Go to DNS");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await chosen(), "Go to DNS");
    await page.keyboard.press("Enter");
    await page.locator('section.screen[data-panel="dns"]').waitFor();
    // Focus went back where it was.
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.panel), "rules");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps focus in the sidebar when Escape closes its search", async () => {
    const { page, problems, context } = await shellPage();
    await ready(page);
    await page.locator('nav.sidebar button.side-entry[data-panel="events"]').focus();
    await page.keyboard.press("Control+/");
    await page.locator("input.side-search").waitFor();
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.activeElement !== document.body);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.panel), "events");
    assert.equal(await page.locator("input.side-search").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("split view", () => {
  it("names both panes in the breadcrumb and the sidebar, and leaves for a sidebar entry", async () => {
    const { page, problems, context } = await shellPage();
    await ready(page);
    await page.keyboard.press("Control+Space");
    await page.locator(".palette").getByRole("option", { name: "Split view (two panels)" }).click();
    const crumb = page.locator('[data-testid="split-crumb"]');
    await crumb.waitFor();
    assert.equal(await crumb.textContent(), "Split: Connections | DNS");
    const active = () => page.locator("nav.sidebar button.side-entry.active").evaluateAll((els) => els.map((e) => e.dataset.panel));
    assert.deepEqual(await active(), ["connections", "dns"]);
    await page.locator(".split-pane").first().locator("select").first().selectOption("events");
    await page.waitForFunction(() => document.querySelector('[data-testid="split-crumb"]')?.textContent === "Split: Events | DNS");
    assert.deepEqual(await active(), ["events", "dns"]);
    // A crumb before the split leaves it too.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("quarnel:drilldown", {
      detail: { tab: "connections", storageKey: "conn:filters", filters: { verdict: "Block" }, label: "Blocked" },
    })));
    await page.locator('section.screen[data-panel="connections"]').waitFor();
    assert.equal(await page.locator(".split").count(), 0);
    await page.keyboard.press("Control+Space");
    await page.locator(".palette").getByRole("option", { name: "Split view (two panels)" }).click();
    await crumb.waitFor();
    assert.deepEqual(await page.locator(".crumbs button").allTextContents(), ["Dashboard"]);
    await page.locator(".crumbs button", { hasText: "Dashboard" }).click();
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    assert.equal(await page.locator(".split").count(), 0);
    await page.keyboard.press("Control+Space");
    await page.locator(".palette").getByRole("option", { name: "Split view (two panels)" }).click();
    await crumb.waitFor();
    await page.locator('nav.sidebar button.side-entry[data-panel="rules"]').click();
    await page.locator('section.screen[data-panel="rules"]').waitFor();
    assert.equal(await page.locator(".split").count(), 0);
    assert.deepEqual(await page.locator(".crumbs button").allTextContents(), ["Rules"]);
    assert.deepEqual(await active(), ["rules"]);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the library check", () => {
  it("fails a package that lacks an export the screens use, and says which", async () => {
    const { page, problems, context } = await shellPage();
    // The drag-and-drop sorter's chunk, served without its arrayMove export.
    await page.route(/\/assets\/sortable\.esm-[^/]+\.js$/, async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/\b\w+ as arrayMove,/, "");
      assert.ok(!body.includes(" as arrayMove"));
      await route.fulfill({ response: res, body });
    });
    await ready(page);
    await page.keyboard.press("Alt+p");
    await page.locator('[data-testid="devhud-check"]').click();
    const row = page.locator('.lib-checks tr[data-kind="drag-and-drop sorter"]');
    await page.waitForFunction(
      () => ["ok", "failed"].includes(document.querySelector('.lib-checks tr[data-kind="drag-and-drop sorter"]')?.dataset.state),
      null,
      { timeout: 60_000 },
    );
    assert.equal(await row.getAttribute("data-state"), "failed");
    assert.equal(await row.locator("td").last().textContent(), "failed: @dnd-kit/sortable: missing export arrayMove");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("narrow windows and text size", () => {
  it("collapses the rails under 1,000 px, keeps the sidebar foot in view and no text under 11 px", async () => {
    const { page, problems, context } = await shellPage({}, { viewport: { width: 800, height: 600 } });
    await page.addInitScript(() => localStorage.setItem("quarnel-sidebar-pinned", "1"));
    await ready(page);
    assert.equal(await page.locator('[data-testid="right-rail"]').count(), 0);
    assert.equal(await page.locator('[data-testid="bottom-rail"]').getAttribute("class"), "bottom-rail collapsed");
    const foot = await page.locator(".side-foot").boundingBox();
    assert.ok(foot && foot.y + foot.height <= 600 - 24, `sidebar foot at ${JSON.stringify(foot)}`);
    assert.equal(await page.locator(".side-foot").textContent(), "v1.0.3");
    const sidebar = await page.locator("nav.sidebar").boundingBox();
    assert.equal(Math.round(sidebar.width), 84, "a pinned sidebar stays narrow under 1,000 px");
    const smallest = await page.evaluate(() => {
      const zoom = Number(document.documentElement.style.getPropertyValue("zoom") || "1");
      let min = Infinity;
      let where = "";
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim() || !n.parentElement || n.parentElement.closest(".sr-only")) continue;
        const px = parseFloat(getComputedStyle(n.parentElement).fontSize) * zoom;
        if (px < min) {
          min = px;
          where = `${n.parentElement.className} "${n.textContent.trim().slice(0, 20)}"`;
        }
      }
      return { min, where };
    });
    assert.ok(smallest.min >= 10.99, `smallest text ${smallest.min.toFixed(2)} px at ${smallest.where}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps the Activity rail below a screen taller than an 800 x 600 window, never over its last rows", async () => {
    const { page, problems, context } = await shellPage({}, { viewport: { width: 800, height: 600 } });
    await ready(page);
    await page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
    await page.evaluate(() => {
      for (let i = 0; i < 60; i++) {
        window.__mock.emit("packet-event", {
          src: `10.0.0.5:${50000 + i}`, dst: `93.184.216.${i}:443`, protocol: "Tcp",
          process_path: "C:\\tools\\curl.exe", verdict: "Accept", pid: 11,
        });
      }
    });
    await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').click();
    const body = page.locator('section.screen[data-panel="connections"] .flow-body');
    await body.waitFor();
    // Scroll to the end until the layout holds still (live rows keep arriving for a moment).
    await page.waitForFunction(() => {
      const m = document.querySelector(".main-area");
      const end = m.scrollHeight - m.clientHeight;
      if (Math.abs(m.scrollTop - end) <= 1 && window.__lastEnd === end) return true;
      window.__lastEnd = end;
      m.scrollTop = end;
      return false;
    }, null, { polling: 250 });
    const [table, rail] = await Promise.all([body.boundingBox(), page.locator('[data-testid="bottom-rail"]').boundingBox()]);
    assert.ok(table.y + table.height <= rail.y + 0.5, `table ends at ${table.y + table.height}, rail starts at ${rail.y}`);
    assert.ok(rail.height >= 20, `the collapsed rail keeps its toggle: ${rail.height} px`);
    assert.ok(rail.y + rail.height <= 600 - 24 + 0.5, `rail at ${JSON.stringify(rail)} is in view above the status bar`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("docks the Activity rail under a wide window's screen, whose last rows scroll up above it", async () => {
    const { page, problems, context } = await shellPage({}, { viewport: { width: 1440, height: 700 } });
    await ready(page);
    await page.locator('nav.sidebar button.side-entry[data-panel="dns"]').click();
    const screen = page.locator('section.screen[data-panel="dns"]');
    await screen.getByRole("tab", { name: "Settings" }).click();
    const cards = screen.locator(".admin-card");
    await cards.first().waitFor();
    const last = cards.last();
    const rail = page.locator('[data-testid="bottom-rail"]');
    const railBefore = await rail.boundingBox();
    const tall = await page.evaluate(() => {
      const a = document.querySelector(".screen-area");
      return a.scrollHeight > a.clientHeight + 40;
    });
    assert.ok(tall, "the DNS settings are taller than a 700 px window's screen area");
    await page.evaluate(() => {
      const a = document.querySelector(".screen-area");
      a.scrollTop = a.scrollHeight;
    });
    const [box, railAfter] = await Promise.all([last.boundingBox(), rail.boundingBox()]);
    assert.ok(box.y + box.height <= railAfter.y + 0.5, `last card ends at ${box.y + box.height}, rail starts at ${railAfter.y}`);
    // Vertically: the sidebar may still settle its width beside it meanwhile.
    assert.deepEqual([railAfter.y, railAfter.height], [railBefore.y, railBefore.height], "the rail stays docked while the screen scrolls");
    // The last card's controls take a real click (nothing lies over them).
    const button = last.getByRole("button").last();
    await button.click({ trial: true });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
