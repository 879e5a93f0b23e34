// Responsiveness of the page served by the real quarnel-desk under live
// telemetry (not a test): the program reads a stand-in engine service on the
// telemetry pipe; real key presses (through the browser's input pipeline)
// switch screens once a second, first with the feed idle, then while the
// service writes packet events at a fixed rate. Prints, for both phases of
// the same run, how long each key press waited before its handler ran and
// until the next frame, the longest main-thread tasks, the heap after a forced
// collection, the rate the service offered against the rates the program
// read and the page handled, what was lost and counted, and the load average.
//
//   QUARNEL_DESK_PROGRAM=build/test/desk/src/shell/quarnel-desk \
//     node bench/desk-live.mjs [events per second = 20000] [seconds = 60] [idle seconds = 20]
//
// The program runs in a scratch folder of its own; nothing leaves the machine.

import { loadavg } from "node:os";
import { launch, openPage } from "../test/page/browser.mjs";
import { deskMissing, deskScratch, removeScratch, startDesk } from "../test/page/desk.mjs";
import { startEngineService } from "../test/page/engineService.mjs";

const rate = Number(process.argv[2] ?? 20_000);
const seconds = Number(process.argv[3] ?? 60);
const idleSeconds = Number(process.argv[4] ?? 20);
const missing = deskMissing();
if (missing) {
  console.error(`desk-live: ${missing}`);
  process.exit(2);
}

const scratch = await deskScratch();
const svc = await startEngineService(scratch.pipeDir);
svc.heartbeat(true);
const desk = await startDesk(scratch, { source: "pipe" });
await svc.waitConnected();
const browser = await launch();
try {
  const { page, context, problems } = await openPage(browser);
  await page.goto(desk.address);
  await page.locator("section.screen[data-panel]").first().waitFor();
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  };
  await page.evaluate(() => {
    window.__probes = [];
    window.__longTasks = [];
    window.__received = 0;
    window.__QUARNEL_SHELL__.listen("packet-event", () => window.__received++);
    new window.PerformanceObserver((l) => l.getEntries().forEach((e) => window.__longTasks.push(e.duration))).observe({ type: "longtask", buffered: false });
    window.addEventListener(
      "keydown",
      (e) => {
        const waited = performance.now() - e.timeStamp;
        requestAnimationFrame(() => window.__probes.push({ waited, toFrame: performance.now() - e.timeStamp }));
      },
      { capture: true },
    );
  });

  const keys = ["Control+2", "Control+1", "Control+4", "Control+3"];
  const presses = async (forSeconds) => {
    const until = Date.now() + forSeconds * 1000;
    for (let i = 0; Date.now() < until; i++) {
      await page.keyboard.press(keys[i % keys.length]);
      await page.waitForTimeout(1000);
    }
  };
  const take = () =>
    page.evaluate(() => {
      const out = { probes: window.__probes, longTasks: window.__longTasks, received: window.__received };
      window.__probes = [];
      window.__longTasks = [];
      window.__received = 0;
      return out;
    });
  const status = () => page.evaluate(() => window.__QUARNEL_SHELL__.invoke("get_status"));
  const shownDropped = () => page.evaluate(() => document.querySelector('[data-testid="stream-dropped"]')?.textContent ?? "none");

  // Each screen's chunk is fetched on its first visit: visit them all once before measuring.
  for (const k of keys) {
    await page.keyboard.press(k);
    await page.waitForTimeout(1500);
  }
  await take();
  const heapIdle0 = await heap();
  await presses(idleSeconds);
  const idle = await take();
  const heapIdle1 = await heap();

  const loadBefore = loadavg()[0];
  const before = await status();
  const flood = svc.flood(rate, seconds);
  await presses(seconds);
  const fed = await flood;
  const load = await take();
  const after = await status();
  const heapLoad = await heap();
  // Interactive again once the feed stops: the first key press after it.
  const quiet = Date.now();
  await page.keyboard.press("Control+1");
  await page.waitForFunction(() => window.__probes.length > 0, null, { timeout: 120_000 });
  const recovered = Date.now() - quiet;

  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const pct = (xs, p) => (xs.length === 0 ? NaN : sorted(xs)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))]);
  const ms = (v) => (Number.isFinite(v) ? v.toFixed(1).padStart(8) : "       —");
  const mb = (b) => `${(b / 1e6).toFixed(1)} MB`;
  const row = (name, f) => console.log(`${name.padEnd(34)}${ms(f(idle))}${ms(f(load))}`);
  console.log(`quarnel-desk page, pipe source: ${idleSeconds} s idle, then ${seconds} s at ${rate} events/s asked`);
  console.log(`machine load average (1 min): ${loadBefore.toFixed(1)} as the feed started, ${loadavg()[0].toFixed(1)} at the end`);
  console.log(`${"".padEnd(34)}${"idle".padStart(8)}${"load".padStart(8)}`);
  row("key presses", (r) => r.probes.length);
  row("wait before handler p50 ms", (r) => pct(r.probes.map((p) => p.waited), 50));
  row("wait before handler p95 ms", (r) => pct(r.probes.map((p) => p.waited), 95));
  row("key press to next frame p50 ms", (r) => pct(r.probes.map((p) => p.toFrame), 50));
  row("key press to next frame p95 ms", (r) => pct(r.probes.map((p) => p.toFrame), 95));
  row("key press to next frame max ms", (r) => Math.max(...r.probes.map((p) => p.toFrame)));
  row("long tasks (> 50 ms)", (r) => r.longTasks.length);
  row("longest task ms", (r) => (r.longTasks.length ? Math.max(...r.longTasks) : 0));
  row("packet events handled by the page /s", (r) => r.received / (r === idle ? idleSeconds : seconds));
  const perSecond = (n) => `${Math.round(n / fed.seconds)}/s`;
  const read = (after.pipe_frames ?? NaN) - (before.pipe_frames ?? NaN);
  console.log(`offered ${fed.offered} packet events in ${fed.seconds.toFixed(1)} s (${perSecond(fed.offered)}); written ${fed.sent} (${perSecond(fed.sent)}), skipped ${fed.skipped} for a full socket`);
  console.log(`received: program read ${read} frames (${perSecond(read)}), dropped ${(after.pipe_dropped ?? 0) - (before.pipe_dropped ?? 0)} unreadable; page handled ${load.received} (${perSecond(load.received)})`);
  console.log(`status bar after the load: ${await shownDropped()}`);
  console.log(`heap after collection: ${mb(heapIdle0)} idle start, ${mb(heapIdle1)} idle end, ${mb(heapLoad)} after the load`);
  console.log(`first key press after the feed stopped reached a frame after ${recovered} ms`);
  if (problems.length) console.log(`page problems: ${problems.join("; ")}`);
  await context.close();
} finally {
  await browser.close();
  await desk.stop();
  await svc.close();
  await removeScratch(scratch);
}
