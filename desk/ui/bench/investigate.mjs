// Main-thread time and heap of the Investigate screens at the live store's
// bounds (not a test): the page is filled to 200 flows, 2,000 log rows, 500
// detections and a 10,000-event forensics ring; then Analytics rebuilds its
// snapshot tables, and a cold range of 100,000 archived rows is loaded into
// connections_cold. The peer in the same run is the idle page (the same
// store, on the Dashboard, for the same wall time): the ratios say what each
// load costs the main thread.
//
//   node bench/investigate.mjs [cold rows = 100000]
//
// Needs `npm run build` first.

import { fileURLToPath } from "node:url";
import { launch, openPage } from "../test/page/browser.mjs";
import { installMockBridge } from "../test/page/mockBridge.mjs";
import { serveDist } from "../test/page/server.mjs";

const coldRows = Number(process.argv[2] ?? 100_000);
const dist = fileURLToPath(new URL("../dist", import.meta.url));

function eventOf(n, now) {
  const k = n % 300;
  return {
    src: `10.0.${k >> 8}.${k & 255}:${40000 + k}`, dst: `203.0.113.${k % 250}:443`, protocol: "Tcp", verdict: k % 9 === 0 ? "Block" : "Accept",
    timestamp_ms: now - (10_000 - n) * 50, process_path: `C:\\Apps\\app${k % 20}.exe`, pid: 1000 + (k % 20), domain: `svc${k % 40}.example`,
    bytes_total: 1000 + n, source: "engine",
  };
}

const browser = await launch();
const server = await serveDist(dist);
try {
  const { page, context } = await openPage(browser, { bridge: installMockBridge });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.goto(server.origin + "/");
  await page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await page.waitForFunction(() => window.__mock.listening("packet-event") === 1 && window.__mock.listening("detection") === 1);
  await page.evaluate(`window.__eventOf = ${eventOf.toString()};`);
  await page.evaluate(() => {
    const now = Date.now();
    for (let n = 0; n < 10_000; n++) window.__mock.emit("packet-event", window.__eventOf(n, now));
    for (let i = 0; i < 500; i++) {
      window.__mock.emit("detection", { id: `d${i}`, rule_id: "r", rule_name: "Beacon", severity: "high", src_ip: "10.0.0.1", process_name: "app1.exe", matched_count: i, fired_at: now });
    }
  });
  await page.waitForTimeout(3000);

  const figures = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { busy: (m.ScriptDuration + m.TaskDuration) * 1000, heap: m.JSHeapUsedSize / 1e6 };
  };
  const span = async (run) => {
    await cdp.send("HeapProfiler.collectGarbage");
    const a = await figures();
    const t0 = Date.now();
    await run();
    const b = await figures();
    return { wall: Date.now() - t0, busy: b.busy - a.busy, heap: b.heap };
  };

  const rebuild = await span(async () => {
    await page.locator('nav.sidebar button.side-entry[data-panel="analytics"]').click();
    await page.waitForFunction(() => !/not built yet/.test(document.querySelector('[data-testid="freshness"]')?.textContent ?? "not built yet"), null, { timeout: 120_000 });
  });
  const rows = Array.from({ length: coldRows }, (_, i) => ({
    timestamp: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(), verdict: i % 9 ? "Accept" : "Block", process_name: `C:\\Apps\\app${i % 20}.exe`,
    src_ip: "10.0.0.5", src_port: 40000 + (i % 1000), dst_ip: `203.0.113.${i % 250}`, dst_port: 443, protocol: "TCP", direction: "Outbound",
    domain: `svc${i % 40}.example`, l7_protocol: null, tls_sni: null, bytes_total: i,
  }));
  await page.evaluate((r) => window.__mock.answer("read_log_range", r), rows);
  const cold = await span(async () => {
    await page.getByLabel("Row cap").fill(String(coldRows));
    await page.getByTestId("cold-range").getByRole("button", { name: "Apply" }).click();
    await page.getByTestId("cold-note").getByText(`connections_cold holds ${coldRows} row(s).`).waitFor({ timeout: 600_000 });
  });
  await page.locator('nav.sidebar button.side-entry[data-panel="dashboard"]').click();
  const idle = await span(() => page.waitForTimeout(Math.max(rebuild.wall, cold.wall)));
  const line = (name, f) =>
    `${name.padEnd(28)} wall ${String(f.wall).padStart(6)} ms · main thread ${f.busy.toFixed(0).padStart(6)} ms (${(f.busy / Math.max(1, idle.busy)).toFixed(1)}× idle) · heap ${f.heap.toFixed(1)} MB (${(f.heap / idle.heap).toFixed(2)}× idle)`;
  console.log(line("idle page (peer)", idle));
  console.log(line("snapshot rebuild at bounds", rebuild));
  console.log(line(`cold load of ${coldRows} rows`, cold));
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
