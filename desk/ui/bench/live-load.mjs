// Load figures for the built page (not a test): a mock shell pushes packet
// events at a fixed rate for a while; meanwhile real key presses (through the
// browser's input pipeline) switch screens, and the script reports how long
// each waited before its handler ran and until the next frame, and the heap
// after a forced collection before and after the load.
//
//   node bench/live-load.mjs [events per second = 10000] [seconds = 30]
//
// Needs `npm run build` first.

import { fileURLToPath } from "node:url";
import { launch, openPage } from "../test/page/browser.mjs";
import { installMockBridge } from "../test/page/mockBridge.mjs";
import { serveDist } from "../test/page/server.mjs";

const rate = Number(process.argv[2] ?? 10_000);
const seconds = Number(process.argv[3] ?? 30);
const dist = fileURLToPath(new URL("../dist", import.meta.url));

const browser = await launch();
const server = await serveDist(dist);
try {
  const { page, context, problems } = await openPage(browser, { bridge: installMockBridge });
  await page.goto(server.origin + "/");
  await page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  };
  const before = await heap();

  // Input probes: for each key press, the wait before its handler ran and the time to the next frame.
  await page.evaluate(() => {
    window.__probes = [];
    window.addEventListener(
      "keydown",
      (e) => {
        const start = performance.now();
        const waited = start - e.timeStamp;
        requestAnimationFrame(() => window.__probes.push({ waited, toFrame: performance.now() - e.timeStamp }));
      },
      { capture: true },
    );
  });

  // The load: 100 batches a second, each of rate/100 events over 2,000 flows.
  await page.evaluate(
    ({ rate, seconds }) => {
      const perBatch = Math.max(1, Math.round(rate / 100));
      let n = 0;
      const until = Date.now() + seconds * 1000;
      window.__sent = 0;
      const id = setInterval(() => {
        if (Date.now() > until) return clearInterval(id);
        const now = Date.now();
        for (let i = 0; i < perBatch; i++, n++) {
          window.__mock.emit("packet-event", {
            src: `10.0.${(n >> 8) & 7}.${n & 255}:${40000 + (n % 2000)}`,
            dst: `203.0.113.${n % 200}:${n % 7 === 0 ? 445 : 443}`,
            dst_port: n % 7 === 0 ? 445 : 443,
            protocol: "Tcp",
            verdict: n % 7 === 0 ? "Block" : "Accept",
            timestamp_ms: now,
            process_path: `C:\\Apps\\app${n % 50}.exe`,
            bytes_total: n * 10,
            source: "engine",
          });
        }
        window.__sent += perBatch;
      }, 10);
    },
    { rate, seconds },
  );

  const keys = ["Control+2", "Control+1", "Control+4", "Control+3"];
  const started = Date.now();
  for (let i = 0; Date.now() - started < seconds * 1000; i++) {
    await page.keyboard.press(keys[i % keys.length]);
    await page.waitForTimeout(1000);
  }
  const sent = await page.evaluate(() => window.__sent);
  const probes = await page.evaluate(() => window.__probes);
  const after = await heap();
  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
  const waited = probes.map((p) => p.waited);
  const toFrame = probes.map((p) => p.toFrame);
  const mb = (b) => (b / 1e6).toFixed(1);
  console.log(`events pushed: ${sent} in ${seconds} s (${Math.round(sent / seconds)}/s asked ${rate}/s)`);
  console.log(`key presses: ${probes.length}; wait before handler ms p50 ${pct(waited, 50).toFixed(1)} p95 ${pct(waited, 95).toFixed(1)} max ${Math.max(...waited).toFixed(1)}`);
  console.log(`key press to next frame ms p50 ${pct(toFrame, 50).toFixed(1)} p95 ${pct(toFrame, 95).toFixed(1)} max ${Math.max(...toFrame).toFixed(1)}`);
  console.log(`heap after collection: ${mb(before)} MB before, ${mb(after)} MB after`);
  if (problems.length) console.log(`page problems: ${problems.join("; ")}`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
