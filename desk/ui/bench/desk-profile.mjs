// Where one screen spends the page's main thread under live events (not a
// test): the built bundle over the page tests' mock bridge, one screen open
// while the bridge pushes packet events at a fixed rate, and the browser's
// sampling profiler (CDP Profiler, 100 µs) over the run. Prints the
// functions by time of their own and by time including what they called.
// Build the bundle without minifying for readable names:
//
//   npx vite build --minify false --outDir /tmp/plain
//   QUARNEL_UI_DIST=/tmp/plain node bench/desk-profile.mjs <panel> [events/s = 300] [seconds = 15] [--open]
//
// With `--open` the profile starts before the screen is opened (from the
// Dashboard, the feed already running), so it holds the screen's opening too;
// `--cycle` opens the screen and the Dashboard in turn, a second each.

import { launch, openPage } from "../test/page/browser.mjs";
import { packetAt, pushInPage } from "../test/page/engineService.mjs";
import { dist } from "../test/page/harness.mjs";
import { installMockBridge } from "../test/page/mockBridge.mjs";
import { serveDist } from "../test/page/server.mjs";

const opening = process.argv.includes("--open");
const cycle = process.argv.includes("--cycle");
const [panel = "connections", rateArg = "300", secondsArg = "15"] = process.argv.slice(2).filter((a) => a !== "--open" && a !== "--cycle");
const rate = Number(rateArg);
const seconds = Number(secondsArg);

const server = await serveDist(dist);
const browser = await launch();
try {
  const { page, context } = await openPage(browser, { bridge: installMockBridge });
  await page.goto(server.origin + "/");
  await page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  const show = async () => {
    await page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
    await page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
  };
  if (!opening) await show();
  await page.evaluate(`(${pushInPage})(${packetAt}, ${rate}, ${seconds + 5})`);
  await page.waitForTimeout(5000);
  await page.evaluate(() => {
    window.__longTasks = [];
    new window.PerformanceObserver((l) => l.getEntries().forEach((e) => window.__longTasks.push(Math.round(e.duration)))).observe({ type: "longtask" });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  if (opening) await show();
  if (cycle) {
    for (let i = 1; i <= seconds; i++) {
      await page.locator(`nav.sidebar button.side-entry[data-panel="${i % 2 ? "dashboard" : panel}"]`).click();
      await page.waitForTimeout(1000);
    }
  } else await page.waitForTimeout(seconds * 1000);
  const { profile } = await cdp.send("Profiler.stop");
  const long = await page.evaluate(() => window.__longTasks);
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const name = (n) => `${n.callFrame.functionName || "(anonymous)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber + 1}`;
  const self = new Map();
  const total = new Map();
  profile.samples.forEach((id, i) => {
    const ms = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    const n = byId.get(id);
    self.set(name(n), (self.get(name(n)) ?? 0) + ms);
    const seen = new Set();
    for (let k = id; k !== undefined; k = parent.get(k)) {
      const nm = name(byId.get(k));
      if (!seen.has(nm)) {
        seen.add(nm);
        total.set(nm, (total.get(nm) ?? 0) + ms);
      }
    }
  });
  const f = (v) => v.toFixed(0).padStart(7);
  console.log(`${panel}, ${seconds} s at ${rate} events/s over the mock bridge; long tasks (ms): ${long.join(" ") || "none"}`);
  console.log("by time of their own (ms):");
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${f(v)}  ${k}`);
  console.log("by time with what they called (ms):");
  for (const [k, v] of [...total].sort((a, b) => b[1] - a[1]).slice(0, 45)) console.log(`  ${f(v)}  ${k}`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
