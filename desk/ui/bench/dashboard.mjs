// Render and update cost of the Dashboard (not a test). The page is filled to
// the live pipeline's bounds (200 flows, 2,000 log rows, 500 DNS rows), the
// workspace canvas is open with its default widgets and the globe shown.
//
// Render: the time from opening the Dashboard (from another screen) until its
// card grid and canvas are drawn, repeated; the peer is the same Dashboard
// opened with an empty pipeline in the same run.
// Update: the main thread's script, layout and style time per second, frame
// intervals and long tasks while a mock shell pushes events (the store
// publishes twice a second); the peer is the same page with no events.
//
//   node bench/dashboard.mjs [seconds per phase = 10] [events per second = 60] [render repeats = 5]
//
// Needs `npm run build` first.

import { fileURLToPath } from "node:url";
import { launch, openPage } from "../test/page/browser.mjs";
import { installMockBridge } from "../test/page/mockBridge.mjs";
import { serveDist } from "../test/page/server.mjs";

const seconds = Number(process.argv[2] ?? 10);
const rate = Number(process.argv[3] ?? 60);
const repeats = Number(process.argv[4] ?? 5);
const dist = fileURLToPath(new URL("../dist", import.meta.url));

/** One packet event of flow key `k`: 300 keys over 24 processes, some blocked, DNS, AI and cleartext among them. */
function dashEvent(k, n, now) {
  const dns = k % 10 === 0;
  return {
    src: `10.0.${k >> 8}.${k & 255}:${40000 + k}`,
    dst: dns ? `9.9.9.${k % 4}:53` : `203.0.113.${k % 250}:${k % 11 === 0 ? 80 : 443}`,
    protocol: dns ? "Udp" : "Tcp",
    verdict: k % 9 === 0 ? "Block" : "Accept",
    direction: k % 13 === 0 ? "Inbound" : "Outbound",
    timestamp_ms: now,
    process_path: `C:\\Apps\\app${k % 24}.exe`,
    pid: 1000 + (k % 24),
    domain: k % 17 === 0 ? "api.openai.com" : `svc${k % 40}.example`,
    tls_sni: k % 3 === 0 ? `edge${k % 40}.example` : "",
    l7_protocol: dns ? "Dns" : k % 11 === 0 ? "Http" : "Https",
    bytes_total: 1000 + n * 37,
    source: "engine",
  };
}

const browser = await launch();
const server = await serveDist(dist);
const cdpMetric = async (cdp) => {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return { script: get("ScriptDuration"), layout: get("LayoutDuration"), style: get("RecalcStyleDuration"), tasks: get("TaskDuration") };
};

/** Places for the flows' destinations, so the globe draws points. */
const GEO_TABLE = Array.from({ length: 250 }, (_, i) => [
  `203.0.113.${i}`,
  { country: "Example", country_code: ["US", "DE", "JP", "BR", "AU"][i % 5], city: null, asn: 64500 + i, asn_org: "Example AS", lat: -60 + (i * 7) % 120, lon: -170 + (i * 13) % 340 },
]);

async function prepare(fill, globe = true) {
  const p = await openPage(browser, { bridge: installMockBridge, bridgeArg: { answers: { get_geo_table: GEO_TABLE } } });
  await p.page.addInitScript((open) => {
    localStorage.setItem("quarnel-dashboard-workspace-open", "1");
    localStorage.setItem("quarnel-dashboard-globe-open", open ? "1" : "0");
  }, globe);
  await p.page.goto(server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  await p.page.evaluate(`window.__dashEvent = ${dashEvent.toString()};`);
  if (fill) {
    await p.page.evaluate(() => {
      const now = Date.now();
      for (let n = 0; n < 2600; n++) window.__mock.emit("packet-event", window.__dashEvent(n % 300, n, now));
      window.__n = 2600;
    });
    await p.page.waitForFunction(() => document.querySelector('[data-testid="kpi-flows"]')?.textContent === "200", null, { timeout: 30_000 });
  }
  await p.page.getByTestId("live-canvas").waitFor({ timeout: 30_000 });
  if (globe) await p.page.getByTestId("globe").waitFor();
  return p;
}

/** Opens Connections, then the Dashboard, and times until the cards and the canvas are drawn. */
async function renderTimes(page) {
  const out = [];
  for (let i = 0; i < repeats; i++) {
    await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').click();
    await page.locator('section.screen[data-panel="connections"]').waitFor();
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const t0 = performance.now();
          document.querySelector('nav.sidebar button.side-entry[data-panel="dashboard"]').click();
          const check = () => {
            const done = document.querySelector('[data-testid="dash-cards"]') && document.querySelector('[data-testid="live-canvas"] .dash-node');
            if (done) requestAnimationFrame(() => resolve(performance.now() - t0));
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
    out.push(ms);
  }
  return out;
}

/** Main-thread time and frames over the phase, pushing `perSecond` events meanwhile. */
async function updatePhase(page, cdp, perSecond) {
  const before = await cdpMetric(cdp);
  const r = await page.evaluate(
    ({ ms, perSecond }) =>
      new Promise((resolve) => {
        const frames = [];
        const long = [];
        const obs = new window.PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)));
        obs.observe({ type: "longtask", buffered: false });
        let last = performance.now();
        const end = last + ms;
        let pushed = 0;
        const feed =
          perSecond > 0
            ? setInterval(() => {
              const now = Date.now();
              for (let i = 0; i < perSecond / 10; i++, window.__n++, pushed++) {
                window.__mock.emit("packet-event", window.__dashEvent((window.__n * 7) % 300, window.__n, now));
              }
            }, 100)
            : 0;
        const tick = (t) => {
          frames.push(t - last);
          last = t;
          if (t < end) requestAnimationFrame(tick);
          else {
            clearInterval(feed);
            obs.disconnect();
            resolve({ frames, long, pushed });
          }
        };
        requestAnimationFrame((t) => {
          last = t;
          requestAnimationFrame(tick);
        });
      }),
    { ms: seconds * 1000, perSecond },
  );
  const after = await cdpMetric(cdp);
  const busy = (k) => ((after[k] - before[k]) * 1000) / seconds;
  const sorted = [...r.frames].sort((a, b) => a - b);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] ?? 0;
  return {
    scriptMsPerS: busy("script"),
    layoutStyleMsPerS: busy("layout") + busy("style"),
    taskMsPerS: busy("tasks"),
    p50: pct(50),
    p95: pct(95),
    longTasks: r.long.length,
    longMax: r.long.length ? Math.max(...r.long) : 0,
    pushed: r.pushed,
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : "n/a");

try {
  const empty = await prepare(false);
  const emptyRender = await renderTimes(empty.page);
  if (empty.problems.length) console.log(`page problems (empty): ${empty.problems.join("; ")}`);
  await empty.context.close();

  const full = await prepare(true);
  const cdp = await full.context.newCDPSession(full.page);
  await cdp.send("Performance.enable");
  const fullRender = await renderTimes(full.page);
  const points = await full.page.getByTestId("globe").getAttribute("data-points");
  await updatePhase(full.page, cdp, 0); // warm-up
  const idle = await updatePhase(full.page, cdp, 0);
  const live = await updatePhase(full.page, cdp, rate);
  const flows = await full.page.getByTestId("kpi-flows").textContent();
  const rows = await full.page.evaluate(() => document.querySelectorAll(".dash-node").length);
  if (full.problems.length) console.log(`page problems: ${full.problems.join("; ")}`);
  await full.context.close();

  // The same page with the globe hidden: what the globe's own drawing costs here.
  const flat = await prepare(true, false);
  const cdpFlat = await flat.context.newCDPSession(flat.page);
  await cdpFlat.send("Performance.enable");
  await updatePhase(flat.page, cdpFlat, 0);
  const flatIdle = await updatePhase(flat.page, cdpFlat, 0);
  const flatLive = await updatePhase(flat.page, cdpFlat, rate);
  await flat.context.close();

  console.log(`Dashboard cost: ${flows} flows at the bound, 2,000 log rows, 500 DNS rows; canvas with ${rows} default widgets; globe open (${points} points)`);
  console.log(`render (open the Dashboard until cards and canvas are drawn), ${repeats} times, median ms:`);
  console.log(`  empty pipeline (peer) ${median(emptyRender).toFixed(1)}   at the bounds ${median(fullRender).toFixed(1)}   ratio ${ratio(median(fullRender), median(emptyRender))}`);
  const line = (name, f) =>
    console.log(
      `  ${name.padEnd(28)} script ${f.scriptMsPerS.toFixed(1).padStart(6)} ms/s  layout+style ${f.layoutStyleMsPerS.toFixed(1).padStart(6)} ms/s  ` +
        `tasks ${f.taskMsPerS.toFixed(1).padStart(6)} ms/s  frame p50 ${f.p50.toFixed(1)} p95 ${f.p95.toFixed(1)} ms  long tasks ${f.longTasks} (max ${f.longMax.toFixed(0)} ms)  events ${f.pushed}`,
    );
  console.log(`update (${seconds} s per phase):`);
  line("globe open, idle (peer)", idle);
  line(`globe open, ${rate} ev/s`, live);
  line("globe hidden, idle", flatIdle);
  line(`globe hidden, ${rate} ev/s`, flatLive);
  console.log(`ratio live/idle: script ${ratio(live.scriptMsPerS, idle.scriptMsPerS)}, main-thread tasks ${ratio(live.taskMsPerS, idle.taskMsPerS)}, frame p95 ${ratio(live.p95, idle.p95)}`);
  console.log(`ratio live/idle, globe hidden: script ${ratio(flatLive.scriptMsPerS, flatIdle.scriptMsPerS)}, main-thread tasks ${ratio(flatLive.taskMsPerS, flatIdle.taskMsPerS)}`);
  console.log(`ratio globe open/hidden, idle main-thread tasks: ${ratio(idle.taskMsPerS, flatIdle.taskMsPerS)}`);
} finally {
  await browser.close();
  await server.close();
}
