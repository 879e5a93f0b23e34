// The page served by the real quarnel-desk in the window it opens with
// (1280 × 800, the sidebar pinned, the right and bottom rails open), fed by a
// stand-in engine service on the telemetry pipe: the Dashboard's cards and the
// Geo Map take the room between the rails and no more, the map's land is land
// and its sea is sea, the bottom rail's Pause button pauses, the light themes'
// text on the accent and error colours is readable, and a new operator meets
// the first start's surfaces one at a time.

import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { FIRST_START_SURFACES, GUIDANCE_SEEN, launch, openPage, recordSurfaces, surfacesSeen } from "./browser.mjs";
import { deskMissing, ownDesk, removeScratch, startPipeDesk } from "./desk.mjs";
import { packet } from "./engineService.mjs";

const shots = fileURLToPath(new URL("../../test-results/screens", import.meta.url));
const WINDOW = { width: 1280, height: 800 };
const MAP = { width: 900, height: 480 };

/** Places on the map, land or sea: the bands a ring across ±180° once filled among them. */
const PLACES = [
  ["the Davis Strait", 67, -58, false],
  ["the Norwegian Sea", 67, 0, false],
  ["the Barents Sea", 72, 40, false],
  ["the South Atlantic at 16.5°S", -16.5, -20, false],
  ["the Pacific at 16.5°S", -16.5, -120, false],
  ["the Indian Ocean at 16.5°S", -16.5, 75, false],
  ["the North Atlantic", 35, -40, false],
  ["Greenland", 75, -40, true],
  ["Baffin Island", 70, -72, true],
  ["Scandinavia", 65, 16, true],
  ["Chukotka", 66, -174, true],
  ["Brazil at 16.5°S", -16.5, -45, true],
  ["Australia", -25, 134, true],
  ["Antarctica", -80, 0, true],
];

describe("the page over quarnel-desk in its default window", { skip: deskMissing() ?? false }, () => {
  let scratch;
  let desk;
  let svc;
  let browser;

  before(async () => {
    ({ scratch, svc, desk } = await startPipeDesk());
    browser = await launch();
    await mkdir(shots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    if (desk) assert.equal(await desk.stop(), 0, `quarnel-desk ends cleanly on SIGTERM\n${desk.out.stderr}`);
    await svc?.close();
    await removeScratch(scratch);
  });

  /** A page in the default window with the widest rails an operator has by default: the sidebar pinned at its stored width, the right and bottom rails open. */
  const open = async (viewport = WINDOW) => {
    const p = await openPage(browser, { viewport });
    await p.page.addInitScript(() => localStorage.getItem("quarnel-sidebar-pinned") === null && localStorage.setItem("quarnel-sidebar-pinned", "1"));
    await p.page.goto(desk.address);
    await p.page.locator("section.screen[data-panel]").first().waitFor();
    return p;
  };
  // The event stream ends when a page goes; nothing else may fail.
  const pageProblems = (problems) => problems.filter((p) => !/\/__events net::ERR_ABORTED/.test(p));

  /** The frame's parts as they lie: the sidebar's and right rail's widths, whether the bottom rail is open, the screen area's box. */
  const frame = (page) =>
    page.evaluate(() => {
      const box = (sel) => document.querySelector(sel)?.getBoundingClientRect() ?? null;
      const area = document.querySelector(".screen-area");
      return {
        zoom: getComputedStyle(document.documentElement).zoom,
        sidebar: box("nav.sidebar")?.width ?? 0,
        right: box('[data-testid="right-rail"]')?.width ?? 0,
        bottomOpen: !document.querySelector('[data-testid="bottom-rail"]').classList.contains("collapsed"),
        area: area.clientWidth,
        overflowX: area.scrollWidth - area.clientWidth,
      };
    });

  /** The Dashboard's strip cards and KPI tiles that reach past the screen area's visible box or their card's. */
  const clippedCards = (page) =>
    page.evaluate(() => {
      const area = document.querySelector(".screen-area");
      const a = area.getBoundingClientRect();
      const [left, right] = [a.left + area.clientLeft, a.left + area.clientLeft + area.clientWidth];
      const out = [];
      const name = (el) => el.getAttribute("data-testid") || el.getAttribute("aria-label") || el.textContent.trim().slice(0, 24);
      for (const card of document.querySelectorAll(".dash-strip > *")) {
        const r = card.getBoundingClientRect();
        if (r.left < left - 0.5 || r.right > right + 0.5) out.push(`card ${name(card)}: ${r.left.toFixed(0)}–${r.right.toFixed(0)} in ${left.toFixed(0)}–${right.toFixed(0)}`);
      }
      const kpis = document.querySelector('[data-testid="kpis"]');
      const k = kpis.getBoundingClientRect();
      for (const tile of kpis.querySelectorAll(".dash-kpi")) {
        const r = tile.getBoundingClientRect();
        if (r.left < Math.max(k.left, left) - 0.5 || r.right > Math.min(k.right, right) + 0.5 || tile.scrollWidth > tile.clientWidth + 1)
          out.push(`tile ${name(tile.querySelector(".dash-kpi-label"))}: ${r.left.toFixed(0)}–${r.right.toFixed(0)} in ${k.left.toFixed(0)}–${k.right.toFixed(0)}`);
      }
      return { tiles: kpis.querySelectorAll(".dash-kpi").length, out };
    });

  it("lays the Dashboard's cards out in the room between the rails: no card or KPI tile is clipped, rails open or closed", async () => {
    const { page, problems, context } = await open();
    for (let i = 0; i < 40; i++) svc.send("packet", packet());
    await page.getByTestId("kpis").waitFor();
    await page.waitForFunction(() => Number(document.querySelector('[data-testid="kpi-flows"]')?.textContent) > 0);

    // The window the program opens: sidebar pinned, both rails open, about 800 px left for the screen.
    const open1280 = await frame(page);
    assert.ok(open1280.sidebar > 200 && open1280.right >= 240 && open1280.bottomOpen, JSON.stringify(open1280));
    assert.ok(open1280.area < 820, `the screen area is ${open1280.area} px wide`);
    const shown = await clippedCards(page);
    assert.equal(shown.tiles, 4);
    assert.deepEqual(shown.out, [], "rails open");
    assert.equal(open1280.overflowX, 0, "nothing runs past the screen area's right edge");
    await writeFile(`${shots}/dashboard-1280x800-rails.png`, await page.screenshot());

    // Both rails closed: the room grows and the cards follow it.
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+b");
    await page.keyboard.press("Control+\\");
    await page.waitForFunction(() => !document.querySelector('[data-testid="right-rail"]'));
    const closed = await frame(page);
    assert.ok(closed.area > open1280.area + 200 && !closed.bottomOpen, JSON.stringify(closed));
    assert.deepEqual((await clippedCards(page)).out, [], "rails closed");
    assert.equal(closed.overflowX, 0);

    // A small window (the rails give way by themselves there).
    await page.setViewportSize({ width: 800, height: 600 });
    await page.waitForFunction(() => document.querySelector(".screen-area").clientWidth < 800);
    assert.deepEqual((await clippedCards(page)).out, [], "800 × 600");
    assert.equal((await frame(page)).overflowX, 0);
    assert.deepEqual(pageProblems(problems), []);
    await context.close();
  });

  it("draws the Geo Map and its globe as wide as their screen, in the map's shape, with sea where the sea is", async () => {
    const { page, problems, context } = await open();
    await page.locator('nav.sidebar button.side-entry[data-panel="geomap"]').click();
    const map = page.getByTestId("geo-map");
    await map.waitFor();
    const rails = await frame(page);
    assert.ok(rails.right >= 240 && rails.bottomOpen, JSON.stringify(rails));

    const boxOf = (sel) =>
      page.evaluate((s) => {
        const body = document.querySelector('section.screen[data-panel="geomap"] .screen-body').getBoundingClientRect();
        const r = document.querySelector(s).getBoundingClientRect();
        return { body: body.width, width: r.width, height: r.height };
      }, sel);
    const flat = await boxOf('[data-testid="geo-map"]');
    assert.ok(Math.abs(flat.width - flat.body) <= 1, `the map is ${flat.width} px wide in a ${flat.body} px screen`);
    assert.ok(flat.width > 700, `the map is ${flat.width} px wide`);
    assert.ok(Math.abs(flat.height / flat.width - MAP.height / MAP.width) < 0.005, `the map is ${flat.width} × ${flat.height}`);
    await writeFile(`${shots}/geomap-1280x800-rails.png`, await page.screenshot());

    // The browser's own fill test, in the map's units, with the fill rule it draws with.
    const filled = await page.evaluate(
      ({ places, size }) => {
        const land = document.querySelector('[data-testid="geo-land"]');
        return places.map(([name, lat, lon]) => [name, land.isPointInFill({ x: ((lon + 180) / 360) * size.width, y: ((90 - lat) / 180) * size.height })]);
      },
      { places: PLACES, size: MAP },
    );
    assert.deepEqual(filled, PLACES.map(([name, , , land]) => [name, land]));

    // The globe takes the same box, and follows its screen when the right rail closes.
    await page.getByRole("tab", { name: "Globe" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="globe"] canvas') !== null, null, { timeout: 60_000 });
    const canvas = () => boxOf('[data-testid="globe"] canvas');
    /** The globe's canvas once it spans the screen's width in the map's shape (it is sized as it comes up and as its host changes). */
    const globeFitted = async (wider = 0) => {
      for (let i = 0; i < 100; i++) {
        const g = await canvas();
        if (Math.abs(g.width - g.body) <= 1 && Math.abs(g.height - (g.width * MAP.height) / MAP.width) <= 1 && g.width > wider) return g;
        await page.waitForTimeout(100);
      }
      assert.fail(`the globe's canvas is ${JSON.stringify(await canvas())}`);
    };
    const railsOpen = await globeFitted();
    await writeFile(`${shots}/geomap-globe-1280x800-rails.png`, await page.screenshot());
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+b");
    await page.waitForFunction(() => !document.querySelector('[data-testid="right-rail"]'));
    await globeFitted(railsOpen.width + 200);
    assert.deepEqual(pageProblems(problems), []);
    await context.close();
  });

  it("pauses and resumes the live view with the bottom rail's Pause button", async () => {
    const { page, problems, context } = await open();
    const newest = () => page.locator('[data-testid="tail-row"] .tail-proc').first().textContent();
    svc.send("packet", packet({ process_path: "C:\\Tail\\before-pause.exe" }));
    await page.waitForFunction(() => document.querySelector('[data-testid="tail-row"] .tail-proc')?.textContent === "before-pause.exe");

    const button = page.getByTestId("tail-pause");
    assert.equal((await button.textContent()).trim(), "Pause");
    await button.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="bottom-rail"]')?.dataset.paused === "1");
    assert.match(await page.getByTestId("tail-paused").textContent(), /^Paused at \d\d:\d\d:\d\d/);
    assert.equal((await button.textContent()).trim(), "Resume");
    svc.send("packet", packet({ process_path: "C:\\Tail\\while-paused.exe" }));
    // Well past the pipeline's 500 ms publication tick.
    await page.waitForTimeout(2000);
    assert.equal(await newest(), "before-pause.exe", "nothing new is shown while paused");

    await button.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="tail-row"] .tail-proc')?.textContent === "while-paused.exe");
    assert.equal(await page.getByTestId("bottom-rail").getAttribute("data-paused"), "0");
    assert.equal(await page.getByTestId("tail-paused").count(), 0);
    assert.deepEqual(pageProblems(problems), []);
    await context.close();
  });

  it("boxes each of the Forensics figures apart, and draws text on the accent and error colours at 4.5:1 in the light themes", async () => {
    const { page, problems, context } = await open();
    for (let i = 0; i < 20; i++) svc.send("packet", packet());
    await page.locator('nav.sidebar button.side-entry[data-panel="forensics"]').click();
    const strip = page.getByTestId("forensics-kpis");
    await strip.waitFor();
    const figures = await strip.locator(":scope > *").evaluateAll((els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        const s = getComputedStyle(e);
        return { text: e.textContent, left: r.left, right: r.right, top: r.top, padding: parseFloat(s.paddingLeft), border: parseFloat(s.borderLeftWidth) };
      }),
    );
    assert.equal(figures.length, 4);
    for (const [i, f] of figures.entries()) {
      assert.ok(f.padding >= 4 && f.border >= 1, `${f.text} sits in a box of its own`);
      const next = figures[i + 1];
      if (next && next.top === f.top) assert.ok(next.left - f.right >= 4, `"${f.text}" and "${next.text}" are ${next.left - f.right} px apart`);
    }

    // The colours as the browser resolves them, on what every page has: the skip link and the sidebar's count badge.
    await page.waitForFunction(() => document.querySelector("nav.sidebar .badge") !== null);
    const ratios = await page.evaluate(async (themes) => {
      const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, b] = rgb(c).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const ratio = (a, b) => {
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const out = {};
      for (const theme of themes) {
        document.documentElement.dataset.theme = theme;
        await new Promise((r) => requestAnimationFrame(() => r()));
        for (const sel of [".skip-link", "nav.sidebar .badge"]) {
          const s = getComputedStyle(document.querySelector(sel));
          out[`${theme} ${sel}`] = Math.round(ratio(s.color, s.backgroundColor) * 100) / 100;
        }
      }
      return out;
    }, ["quarnel-light", "okabe-ito-light", "quarnel-dark"]);
    for (const [pair, ratio] of Object.entries(ratios)) assert.ok(ratio >= 4.5, `${pair}: ${ratio}:1 (${JSON.stringify(ratios)})`);
    assert.deepEqual(pageProblems(problems), []);
    await context.close();
  });
});

describe("a new operator's first start in quarnel-desk", { skip: deskMissing() ?? false }, () => {
  // The DNS question is not answered yet: the program asks it.
  const env = ownDesk({ consentAnswered: false });

  for (const viewport of [WINDOW, { width: 800, height: 600 }]) {
    it(`shows one first-start surface at a time at ${viewport.width} × ${viewport.height}: the DNS question, What's New, then the tour`, async () => {
      const { page, problems, context } = await openPage(env.browser, { viewport, guidance: true });
      // Past onboarding (its own test drives it); the tour and What's New are not seen yet.
      await page.addInitScript((done) => localStorage.getItem(done) === null && localStorage.setItem(done, "1"), "quarnel-onboarding-done");
      await page.addInitScript(recordSurfaces, FIRST_START_SURFACES);
      await page.goto(env.desk.address);
      await page.locator("section.screen[data-panel]").first().waitFor();

      const consent = page.getByTestId("dns-consent");
      await consent.waitFor();
      // Long enough for the tour's code to arrive had it been let through.
      await page.waitForTimeout(1500);
      assert.equal(await page.getByTestId("tour").count(), 0, "the tour waits for the DNS question");
      // Closing without a choice settles it for this page only: the program is asked again next time.
      await page.keyboard.press("Escape");
      await consent.waitFor({ state: "detached" });

      const news = page.getByTestId("whats-new");
      await news.waitFor();
      await page.waitForTimeout(1500);
      assert.equal(await page.getByTestId("tour").count(), 0, "the tour waits for What's New");
      await news.getByRole("button", { name: "Got it" }).click();
      await news.waitFor({ state: "detached" });

      await page.getByTestId("tour").waitFor();
      assert.deepEqual(await surfacesSeen(page), { order: ["dns-consent", "whats-new", "tour"], together: [] });
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), "quarnel-whats-new-seen"), GUIDANCE_SEEN["quarnel-whats-new-seen"]);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
