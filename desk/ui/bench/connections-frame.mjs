// Frame-time figures of the Connections screen at the live pipeline's bounds
// (not a test): the page is filled to 200 flows and 2,000 log rows, then a
// mock shell pushes 60 packet events a second while the table scrolls, and
// the script reports the intervals between animation frames and the long
// tasks, for the flat table and for the grouped view with every group open.
// The peer in the same run is the same screen with no events arriving: the
// ratios say what the live load costs a frame.
//
//   node bench/connections-frame.mjs [seconds per phase = 10] [events per second = 60]
//
// Needs `npm run build` first.

import { fileURLToPath } from "node:url";
import { launch, openPage } from "../test/page/browser.mjs";
import { installMockBridge } from "../test/page/mockBridge.mjs";
import { serveDist } from "../test/page/server.mjs";

const seconds = Number(process.argv[2] ?? 10);
const rate = Number(process.argv[3] ?? 60);
const dist = fileURLToPath(new URL("../dist", import.meta.url));

/** One packet event of flow `i` (300 flow keys over 20 processes, some blocked, some inspected). */
function eventOf(i, n, now) {
  const k = i % 300;
  return {
    src: `10.0.${k >> 8}.${k & 255}:${40000 + k}`,
    dst: `203.0.113.${k % 250}:${k % 9 === 0 ? 445 : 443}`,
    dst_port: k % 9 === 0 ? 445 : 443,
    protocol: "Tcp",
    verdict: k % 9 === 0 ? "Block" : "Accept",
    timestamp_ms: now,
    process_path: `C:\\Apps\\app${k % 20}.exe`,
    pid: 1000 + (k % 20),
    domain: `svc${k % 40}.example`,
    tls_sni: k % 3 === 0 ? `edge${k % 40}.example` : "",
    l7_protocol: k % 5 === 0 ? "Http" : "Tls",
    ja4: k % 4 === 0 ? "t13d1516h2_8daaf6152771_e5627efa2ab1" : "",
    user_name: `user${k % 3}`,
    bytes_total: 1000 + n * 37,
    source: "engine",
    ...(k % 7 === 0 ? { smb_share: "IPC$", kerberos_realm: "CORP" } : {}),
  };
}

const browser = await launch();
const server = await serveDist(dist);
try {
  const { page, context, problems } = await openPage(browser, { bridge: installMockBridge });
  await page.goto(server.origin + "/");
  await page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  await page.exposeFunction("__eventOf", () => null);
  await page.evaluate(`window.__eventOf = ${eventOf.toString()};`);

  // Fill to the bounds: 2,400 events over 300 flow keys (200 flows kept, 2,000 rows kept).
  await page.evaluate(() => {
    const now = Date.now();
    for (let n = 0; n < 2400; n++) window.__mock.emit("packet-event", window.__eventOf(n, n, now));
    window.__n = 2400;
  });
  await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').click();
  await page.locator('section.screen[data-panel="connections"]').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "200 flows", null, { timeout: 20_000 });

  /** Frame intervals and long tasks over `ms`, pushing `perSecond` events and scrolling `scroller` meanwhile. */
  const measure = (perSecond, scroller) =>
    page.evaluate(
      ({ ms, perSecond, scroller }) =>
        new Promise((resolve) => {
          const frames = [];
          const long = [];
          const obs = new window.PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)));
          obs.observe({ type: "longtask", buffered: false });
          // The nearest scrolling box at or above the selector.
          let box = scroller ? document.querySelector(scroller) : null;
          while (box && !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY))) box = box.parentElement;
          let last = performance.now();
          const end = last + ms;
          let dir = 1;
          const tick = (t) => {
            frames.push(t - last);
            last = t;
            if (box) {
              box.scrollTop += 40 * dir;
              if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1 || box.scrollTop <= 0) dir = -dir;
            }
            if (t < end) requestAnimationFrame(tick);
            else {
              clearInterval(feed);
              obs.disconnect();
              resolve({ frames, long, pushed: window.__pushed });
            }
          };
          window.__pushed = 0;
          const feed = perSecond > 0
            ? setInterval(() => {
              const now = Date.now();
              const batch = perSecond / 10;
              for (let i = 0; i < batch; i++, window.__n++, window.__pushed++) {
                window.__mock.emit("packet-event", window.__eventOf(window.__n * 7, window.__n, now));
              }
            }, 100)
            : 0;
          requestAnimationFrame((t) => {
            last = t;
            requestAnimationFrame(tick);
          });
        }),
      { ms: seconds * 1000, perSecond, scroller },
    );

  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const pct = (xs, p) => (xs.length === 0 ? 0 : sorted(xs)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))]);
  const figures = (r) => ({
    frames: r.frames.length,
    p50: pct(r.frames, 50),
    p95: pct(r.frames, 95),
    p99: pct(r.frames, 99),
    max: Math.max(...r.frames),
    over50: r.frames.filter((f) => f > 50).length,
    longTasks: r.long.length,
    longMax: r.long.length ? Math.max(...r.long) : 0,
    pushed: r.pushed,
  });
  const line = (name, f) =>
    console.log(
      `${name.padEnd(30)} frames ${String(f.frames).padStart(4)}  ms p50 ${f.p50.toFixed(1).padStart(5)} p95 ${f.p95.toFixed(1).padStart(5)} ` +
        `p99 ${f.p99.toFixed(1).padStart(6)} max ${f.max.toFixed(1).padStart(6)}  >50 ms ${f.over50}  long tasks ${f.longTasks} ` +
        `(max ${f.longMax.toFixed(0)} ms)  events ${f.pushed}`,
    );

  const results = {};
  const flatBox = 'section.screen[data-panel="connections"] .flow-body';
  await measure(0, flatBox); // warm-up: first paints, geo answers, layout of the full table
  results.flatIdle = figures(await measure(0, flatBox));
  results.flatLive = figures(await measure(rate, flatBox));

  await page.getByRole("button", { name: "Group", exact: true }).click();
  await page.getByTestId("grouped").waitFor();
  await page.getByRole("button", { name: "Expand all" }).click();
  const groupBox = 'section.screen[data-panel="connections"] .group-body';
  await measure(0, groupBox);
  results.groupedIdle = figures(await measure(0, groupBox));
  results.groupedLive = figures(await measure(rate, groupBox));

  // Open rows as the view holds them, and those it draws (the window in sight).
  const rows = await page.evaluate(() => document.querySelector('[data-testid="grouped"]')?.getAttribute("data-open-rows"));
  const drawn = await page.evaluate(() => document.querySelectorAll(".group-body .group-flow").length);
  console.log(`Connections frame time, ${seconds} s per phase, ${rate} events/s while live; bounds: 200 flows, 2,000 rows`);
  line("flat, idle, scrolling (peer)", results.flatIdle);
  line(`flat, ${rate} ev/s, scrolling`, results.flatLive);
  line("grouped, idle, scrolling (peer)", results.groupedIdle);
  line(`grouped, ${rate} ev/s, scrolling`, results.groupedLive);
  console.log(`(grouped view: ${rows} flow rows open, ${drawn} drawn)`);
  const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : "n/a");
  console.log(`ratio live/idle p95: flat ${ratio(results.flatLive.p95, results.flatIdle.p95)}, grouped ${ratio(results.groupedLive.p95, results.groupedIdle.p95)}`);
  console.log(`ratio grouped/flat p95 under load: ${ratio(results.groupedLive.p95, results.flatLive.p95)}`);
  if (problems.length) console.log(`page problems: ${problems.join("; ")}`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
