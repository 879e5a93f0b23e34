// Main-thread freezes of the page served by the real quarnel-desk under live
// telemetry (not a test). For each asked rate, a new program and page: every
// screen is opened once (its chunk fetched), then the stand-in engine service
// writes packet events at that rate while the sidebar opens every screen in
// turn, a few seconds each, for the whole run. Prints, per rate, the longest
// main-thread task, how many ran over 50 and over 200 ms, their sum, the
// longest under each screen, the events the page handled and the machine's
// load average.
//
//   QUARNEL_DESK_PROGRAM=build/release/desk/src/shell/quarnel-desk \
//     node bench/desk-freeze.mjs [seconds = 60] [events per second, comma-separated = 300,20000] [seconds per screen = 3]
//
// Each program runs in a scratch folder of its own; nothing leaves the machine.

import { loadavg } from "node:os";
import { launch, openPage } from "../test/page/browser.mjs";
import { deskMissing, deskScratch, removeScratch, startDesk } from "../test/page/desk.mjs";
import { startEngineService } from "../test/page/engineService.mjs";

const seconds = Number(process.argv[2] ?? 60);
const rates = String(process.argv[3] ?? "300,20000").split(",").map(Number);
const dwell = Number(process.argv[4] ?? 3);
const missing = deskMissing();
if (missing) {
  console.error(`desk-freeze: ${missing}`);
  process.exit(2);
}

/** One rate on a new program and page: answers the long tasks with the screen each ran under. */
async function run(browser, rate) {
  const scratch = await deskScratch();
  const svc = await startEngineService(scratch.pipeDir);
  svc.heartbeat(true);
  const desk = await startDesk(scratch, { source: "pipe" });
  try {
    await svc.waitConnected();
    const { page, context, problems } = await openPage(browser);
    await page.goto(desk.address);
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
    const flood = svc.flood(rate, seconds);
    const until = Date.now() + seconds * 1000;
    for (let i = 1; Date.now() < until; i++) {
      await open(panels[i % panels.length]);
      await page.waitForTimeout(Math.max(0, Math.min(dwell * 1000, until - Date.now())));
    }
    const fed = await flood;
    const out = await page.evaluate(() => ({ longTasks: window.__longTasks, received: window.__received }));
    await context.close();
    return { rate, ...out, fed, loadBefore, loadAfter: loadavg()[0], problems };
  } finally {
    await desk.stop();
    await svc.close();
    await removeScratch(scratch);
  }
}

const browser = await launch();
try {
  const results = [];
  for (const rate of rates) results.push(await run(browser, rate));
  const f = (v) => v.toFixed(0).padStart(9);
  console.log(`quarnel-desk page, pipe source: ${seconds} s of live events per rate, every screen opened in turn for ${dwell} s`);
  console.log(`${"events/s asked".padEnd(30)}${results.map((r) => f(r.rate)).join("")}`);
  const row = (name, g) => console.log(`${name.padEnd(30)}${results.map((r) => f(g(r))).join("")}`);
  const over = (r, ms) => r.longTasks.filter((t) => t.ms > ms);
  row("events/s handled by the page", (r) => r.received / r.fed.seconds);
  row("longest task ms", (r) => Math.max(0, ...r.longTasks.map((t) => t.ms)));
  row("tasks > 200 ms", (r) => over(r, 200).length);
  row("tasks > 50 ms", (r) => over(r, 50).length);
  row("time in tasks > 50 ms, ms", (r) => over(r, 50).reduce((a, t) => a + t.ms, 0));
  row("load average as it started", (r) => r.loadBefore);
  row("load average at its end", (r) => r.loadAfter);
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
