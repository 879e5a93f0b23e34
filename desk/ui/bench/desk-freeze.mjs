// Main-thread freezes of the page under live telemetry (not a test). For each
// asked rate, a new page: every screen is opened once (its chunk fetched),
// then packet events arrive at that rate while the sidebar opens every screen
// in turn, a few seconds each, for the whole run. Prints, per rate, the
// longest main-thread task, how many ran over 50 and over 200 ms, their sum,
// the longest under each screen, the events the page handled and the
// machine's load average.
//
// By default the page is the one the real quarnel-desk serves, fed by the
// stand-in engine service on the telemetry pipe (a new program per rate):
//
//   QUARNEL_DESK_PROGRAM=build/release/desk/src/shell/quarnel-desk \
//     node bench/desk-freeze.mjs [seconds = 60] [events per second, comma-separated = 300,20000] [seconds per screen = 3]
//
// With `--mock` it is the built bundle (desk/ui/dist, or QUARNEL_UI_DIST)
// over the page tests' mock bridge, which pushes the events itself in 100
// batches a second: the page's own cost without the program's bridge, and a
// way to compare two bundles without building the program.
//
// Each program runs in a scratch folder of its own; nothing leaves the machine.

import { loadavg } from "node:os";
import { launch, openPage } from "../test/page/browser.mjs";
import { deskMissing, deskScratch, removeScratch, startDesk } from "../test/page/desk.mjs";
import { packetAt, pushInPage, startEngineService } from "../test/page/engineService.mjs";
import { dist } from "../test/page/harness.mjs";
import { installMockBridge } from "../test/page/mockBridge.mjs";
import { serveDist } from "../test/page/server.mjs";

const mock = process.argv.includes("--mock");
const args = process.argv.slice(2).filter((a) => a !== "--mock");
const seconds = Number(args[0] ?? 60);
const rates = String(args[1] ?? "300,20000").split(",").map(Number);
const dwell = Number(args[2] ?? 3);
const missing = mock ? null : deskMissing();
if (missing) {
  console.error(`desk-freeze: ${missing}`);
  process.exit(2);
}

/** The real program on a scratch folder, fed by the stand-in service: its page and the feed. */
async function realSource(browser) {
  const scratch = await deskScratch();
  const svc = await startEngineService(scratch.pipeDir);
  svc.heartbeat(true);
  const desk = await startDesk(scratch, { source: "pipe" });
  await svc.waitConnected();
  const opened = await openPage(browser);
  await opened.page.goto(desk.address);
  return {
    ...opened,
    feed: (rate) => svc.flood(rate, seconds),
    async close() {
      await desk.stop();
      await svc.close();
      await removeScratch(scratch);
    },
  };
}

/** The built bundle over the mock bridge, which pushes the events in the page. */
async function mockSource(browser) {
  const server = await serveDist(dist);
  const opened = await openPage(browser, { bridge: installMockBridge });
  await opened.page.goto(server.origin + "/");
  await opened.page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  const feed = async (rate) => {
    const started = performance.now();
    // The stand-in service's own events, made in the page: the text is
    // evaluated through the browser's debugging connection, as page.evaluate's
    // functions are, so the page's script policy does not apply to it.
    await opened.page.evaluate(`(${pushInPage})(${packetAt}, ${rate}, ${seconds})`);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    return { seconds: (performance.now() - started) / 1000 };
  };
  return { ...opened, feed, close: () => server.close() };
}

/** One rate on a new page: answers the long tasks with the screen each ran under. */
async function run(browser, rate) {
  const source = await (mock ? mockSource(browser) : realSource(browser));
  try {
    const { page, context, problems } = source;
    await page.locator("section.screen[data-panel]").first().waitFor();
    const panels = await page.locator("nav.sidebar button.side-entry[data-panel]").evaluateAll((xs) => xs.map((x) => x.dataset.panel));
    const open = async (panel) => {
      await page.evaluate((p) => (window.__screen = p), panel);
      await page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click({ timeout: 60_000 });
      await page.locator(`section.screen[data-panel="${panel}"]`).waitFor({ timeout: 60_000 });
    };
    for (const p of panels) {
      await open(p);
      await page.waitForTimeout(500);
    }
    await open(panels[0]);
    await page.waitForTimeout(1000);
    await page.evaluate(() => {
      window.__longTasks = [];
      window.__received = 0;
      window.__QUARNEL_SHELL__.listen("packet-event", () => window.__received++);
      new window.PerformanceObserver((l) =>
        l.getEntries().forEach((e) => window.__longTasks.push({ ms: e.duration, screen: window.__screen })),
      ).observe({ type: "longtask", buffered: false });
    });
    const loadBefore = loadavg()[0];
    const fed = source.feed(rate);
    const until = Date.now() + seconds * 1000;
    for (let i = 1; Date.now() < until; i++) {
      await open(panels[i % panels.length]);
      await page.waitForTimeout(Math.max(0, Math.min(dwell * 1000, until - Date.now())));
    }
    const { seconds: took } = await fed;
    const out = await page.evaluate(() => ({ longTasks: window.__longTasks, received: window.__received }));
    await context.close();
    return { rate, ...out, seconds: took, loadBefore, loadAfter: loadavg()[0], problems };
  } finally {
    await source.close();
  }
}

const browser = await launch();
try {
  const results = [];
  for (const rate of rates) results.push(await run(browser, rate));
  const f = (v) => v.toFixed(0).padStart(9);
  const what = mock ? `the bundle in ${dist} over the mock bridge` : "quarnel-desk page, pipe source";
  console.log(`${what}: ${seconds} s of live events per rate, every screen opened in turn for ${dwell} s`);
  console.log(`${"events/s asked".padEnd(30)}${results.map((r) => f(r.rate)).join("")}`);
  const row = (name, g, digits = 0) => console.log(`${name.padEnd(30)}${results.map((r) => g(r).toFixed(digits).padStart(9)).join("")}`);
  const over = (r, ms) => r.longTasks.filter((t) => t.ms > ms);
  row("events/s handled by the page", (r) => r.received / r.seconds);
  row("longest task ms", (r) => Math.max(0, ...r.longTasks.map((t) => t.ms)));
  row("tasks > 200 ms", (r) => over(r, 200).length);
  row("tasks > 50 ms", (r) => over(r, 50).length);
  row("time in tasks > 50 ms, ms", (r) => over(r, 50).reduce((a, t) => a + t.ms, 0));
  row("load average as it started", (r) => r.loadBefore, 1);
  row("load average at its end", (r) => r.loadAfter, 1);
  for (const r of results) {
    const worst = new Map();
    for (const t of r.longTasks) worst.set(t.screen, Math.max(worst.get(t.screen) ?? 0, t.ms));
    const list = [...worst].sort((a, b) => b[1] - a[1]).map(([s, ms]) => `${s} ${ms.toFixed(0)}`);
    console.log(`${r.rate}/s, longest task under each screen (ms): ${list.join(", ") || "none"}`);
    if (r.problems.length) console.log(`${r.rate}/s, page problems: ${r.problems.join("; ")}`);
  }
} finally {
  await browser.close();
}
