// Cost of the live pipeline's judges and of the DNS screen (not a test).
//
// Folds: packet events folded per second by the live pipeline held at its
// bounds (flows, processes, destinations), with the domain-name heuristics
// and the JA4 judge installed, against the same pipeline with no judges, in
// the same run. Every event carries a domain and a JA4 fingerprint, and the
// names repeat the way a busy machine's do (2,000 distinct names).
// Render: the DNS screen opened (from another screen) with 500 DNS rows and
// grouping on, until its groups are drawn, against the same screen with 50
// rows, repeated; each time from the About screen, which costs nothing to leave.
//
//   node bench/dns-judges.mjs [events per fold phase = 200000] [render repeats = 5]
//
// The render part needs `npm run build` first.

import { build } from "esbuild";
import { fileURLToPath } from "node:url";
import { launch, openPage } from "../test/page/browser.mjs";
import { installMockBridge } from "../test/page/mockBridge.mjs";
import { serveDist } from "../test/page/server.mjs";

const events = Number(process.argv[2] ?? 200_000);
const repeats = Number(process.argv[3] ?? 5);
const here = (p) => fileURLToPath(new URL(p, import.meta.url));

// The pipeline and the judges as the page builds them, bundled for node.
const entry = `
  export { PacketPipeline } from "./src/store/pipeline";
  export { makeJudges } from "./src/store/judges";
  export { domainJudge } from "./src/lib/domainRisk";
`;
const bundled = await build({
  stdin: { contents: entry, resolveDir: here(".."), loader: "ts" },
  bundle: true,
  format: "esm",
  write: false,
  platform: "node",
});
const mod = await import("data:text/javascript;base64," + Buffer.from(bundled.outputFiles[0].text).toString("base64"));

function event(i) {
  const k = i % 60_000;
  return {
    src: `10.${(k >> 16) & 255}.${(k >> 8) & 255}.${k & 255}:${40000 + (i % 20000)}`,
    dst: `203.0.${(k >> 8) & 255}.${k & 255}:443`,
    protocol: "Tcp",
    verdict: i % 9 === 0 ? "Block" : "Accept",
    process_path: `C:\\Apps\\app${k % 10_000}.exe`,
    domain: i % 7 === 0 ? `x${(i * 2654435761) % 2000}q9z7kv3p.xyz` : `svc${i % 2000}.example.com`,
    ja4: `t13d1516h2_8daaf6152771_${String(i % 500).padStart(12, "0")}`,
    kind: i % 4 === 0 ? "updated" : undefined,
    bytes_total: 1000 + i,
    timestamp_ms: 1_700_000_000_000 + i,
    source: "engine",
  };
}

async function folds(withJudges) {
  const state = {
    intelMatches: Array.from({ length: 500 }, (_, n) => ({ id: `intel-${n}`, matched_on: n % 2 ? "ja4" : "ip", matched_value: `t13d1516h2_8daaf6152771_${String(n).padStart(12, "0")}` })),
    intelStats: { entry_count: 10_000, last_updated: 1 },
  };
  let judges;
  if (withJudges) {
    judges = mod.makeJudges(() => state, async () => (name) => mod.domainJudge.risk(name));
    judges.domainRisk("warm.example");
    await new Promise((r) => setTimeout(r, 0));
  }
  const p = new mod.PacketPipeline(() => "engine", judges);
  const pre = events / 4;
  for (let i = 0; i < pre; i++) p.ingest(event(i), 1_700_000_000_000 + i);
  const t0 = performance.now();
  for (let i = pre; i < pre + events; i++) p.ingest(event(i), 1_700_000_000_000 + i);
  const ms = performance.now() - t0;
  return events / (ms / 1000);
}

// Alternated, best of three each: the first runs also warm the JIT.
let plain = 0;
let judged = 0;
for (let r = 0; r < 3; r++) {
  plain = Math.max(plain, await folds(false));
  judged = Math.max(judged, await folds(true));
}
console.log(`folds/s without judges: ${Math.round(plain)}`);
console.log(`folds/s with judges:    ${Math.round(judged)}`);
console.log(`ratio (with / without): ${(judged / plain).toFixed(3)}`);

// --- the DNS screen's render --------------------------------------------

const browser = await launch();
const server = await serveDist(here("../dist"));

async function renderMs(rows) {
  const { page, context } = await openPage(browser, { bridge: installMockBridge, bridgeArg: {} });
  await page.addInitScript(() => sessionStorage.setItem("dns:group-by", "1"));
  await page.goto(server.origin + "/");
  await page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  await page.evaluate((n) => {
    for (let i = 0; i < n; i++) {
      window.__mock.emit("packet-event", {
        src: `10.0.0.5:${30000 + i}`, dst: `9.9.9.${i % 4}:53`, protocol: "Udp", verdict: i % 5 ? "Accept" : "Block",
        process_path: `C:\\Apps\\app${i % 30}.exe`, domain: `host${i % 180}.example${i % 7}.com`, l7_protocol: "Dns", source: "engine",
      });
    }
  }, rows);
  await page.waitForTimeout(700);
  const times = [];
  for (let r = 0; r < repeats; r++) {
    await page.locator('nav.sidebar button.side-entry[data-panel="about"]').click();
    await page.locator('section.screen[data-panel="about"]').waitFor();
    const t0 = Date.now();
    await page.locator('nav.sidebar button.side-entry[data-panel="dns"]').click();
    await page.locator('[data-testid="dns-groups"] li').first().waitFor();
    times.push(Date.now() - t0);
  }
  await context.close();
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const small = await renderMs(50);
const full = await renderMs(500);
console.log(`DNS screen render, grouped, median of ${repeats}: 500 rows ${full} ms, 50 rows ${small} ms, ratio ${(full / Math.max(1, small)).toFixed(2)}`);
await browser.close();
await server.close?.();
