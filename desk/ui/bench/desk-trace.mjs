// Where the main thread of the page served by the real quarnel-desk spends its
// time under live telemetry (not a test): the page opens a screen, the
// stand-in engine service writes packet events at a fixed rate, key presses
// switch screens, and a Chrome trace of the page is read back. Prints the
// tasks over 50 ms, what filled them (script, style, layout, paint, garbage
// collection) and the functions that took the most time of their own.
//
//   QUARNEL_DESK_PROGRAM=build/release/desk/src/shell/quarnel-desk \
//     node bench/desk-trace.mjs [events per second = 20000] [seconds = 15] [trace file] [--panel=<id>]
//
// With `--panel` the page stays on that screen (opened from the sidebar)
// while the trace runs, so what it shows is that screen's cost under the feed;
// with `--cycle` as well it opens that screen and the Dashboard in turn, a
// second each, so the trace holds the screen's opening too.
//
// The program runs in a scratch folder of its own; nothing leaves the machine.

import { writeFile } from "node:fs/promises";
import { launch, openPage } from "../test/page/browser.mjs";
import { deskMissing, deskScratch, removeScratch, startDesk } from "../test/page/desk.mjs";
import { startEngineService } from "../test/page/engineService.mjs";

const panel = process.argv.find((a) => a.startsWith("--panel="))?.slice("--panel=".length);
const cycle = process.argv.includes("--cycle");
const args = process.argv.slice(2).filter((a) => !a.startsWith("--panel=") && a !== "--cycle");
const rate = Number(args[0] ?? 20_000);
const seconds = Number(args[1] ?? 15);
const traceFile = args[2];
const missing = deskMissing();
if (missing) {
  console.error(`desk-trace: ${missing}`);
  process.exit(2);
}

const CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "v8.execute",
  "disabled-by-default-v8.cpu_profiler",
  "blink.user_timing",
];

/** The renderer main thread of the page: the thread that ran the most layouts. */
function mainThread(events) {
  const n = new Map();
  for (const e of events) if (e.name === "Layout" || e.name === "UpdateLayoutTree") n.set(`${e.pid}:${e.tid}`, (n.get(`${e.pid}:${e.tid}`) ?? 0) + 1);
  return [...n].sort((a, b) => b[1] - a[1])[0]?.[0];
}

const KINDS = {
  script: ["FunctionCall", "EvaluateScript", "TimerFire", "FireAnimationFrame", "EventDispatch", "RunMicrotasks", "v8.callFunction", "V8.Execute"],
  style: ["UpdateLayoutTree", "RecalculateStyles", "ParseAuthorStyleSheet"],
  layout: ["Layout"],
  paint: ["Paint", "PrePaint", "Layerize", "PaintImage", "CompositeLayers", "UpdateLayer", "Commit"],
  gc: ["MajorGC", "MinorGC", "V8.GCScavenger", "V8.GCFinalizeMC", "BlinkGC.AtomicPhase", "ThreadState::performIdleLazySweep"],
};
const kindOf = new Map(Object.entries(KINDS).flatMap(([k, names]) => names.map((n) => [n, k])));

/** Per long task: its length and the time of its outermost children of each kind. */
function longTasks(events, thread) {
  const on = events.filter((e) => `${e.pid}:${e.tid}` === thread && e.ph === "X" && typeof e.dur === "number");
  const tasks = on.filter((e) => e.name === "RunTask" && e.dur >= 50_000).sort((a, b) => a.ts - b.ts);
  return tasks.map((t) => {
    const inside = on.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && kindOf.has(e.name));
    const by = { script: 0, style: 0, layout: 0, paint: 0, gc: 0 };
    // Outermost only, so nested script inside script is not counted twice.
    const outer = inside.filter((e) => !inside.some((o) => o !== e && kindOf.get(o.name) === kindOf.get(e.name) && o.ts <= e.ts && o.ts + o.dur >= e.ts + e.dur && o.dur > e.dur));
    for (const e of outer) by[kindOf.get(e.name)] += e.dur / 1000;
    const first = inside.filter((e) => kindOf.get(e.name) === "script").sort((a, b) => a.ts - b.ts)[0];
    const what = first ? `${first.name}${first.args?.data?.functionName ? ` ${first.args.data.functionName}` : ""}${first.args?.data?.url ? ` ${first.args.data.url.split("/").pop()}:${first.args.data.lineNumber ?? ""}` : ""}` : "";
    return { ms: t.dur / 1000, ...by, what };
  });
}

/** Self time by function from the sampling profiler's chunks. */
function selfTimes(events) {
  const nodes = new Map();
  const self = new Map();
  for (const e of events) {
    if (e.name !== "ProfileChunk") continue;
    const c = e.args?.data?.cpuProfile;
    for (const n of c?.nodes ?? []) nodes.set(`${e.id}:${n.id}`, n.callFrame);
    const samples = c?.samples ?? [];
    const deltas = e.args?.data?.timeDeltas ?? [];
    for (let i = 0; i < samples.length; i++) {
      const key = `${e.id}:${samples[i]}`;
      self.set(key, (self.get(key) ?? 0) + (deltas[i] ?? 0) / 1000);
    }
  }
  const byName = new Map();
  for (const [key, ms] of self) {
    const f = nodes.get(key);
    if (!f) continue;
    const name = `${f.functionName || "(anonymous)"} ${(f.url ?? "").split("/").pop()}:${f.lineNumber ?? ""}:${f.columnNumber ?? ""}`;
    byName.set(name, (byName.get(name) ?? 0) + ms);
  }
  return [...byName].sort((a, b) => b[1] - a[1]);
}

const scratch = await deskScratch();
const svc = await startEngineService(scratch.pipeDir);
svc.heartbeat(true);
const desk = await startDesk(scratch, { source: "pipe" });
await svc.waitConnected();
const browser = await launch();
try {
  const { page, context } = await openPage(browser);
  await page.goto(desk.address);
  await page.locator("section.screen[data-panel]").first().waitFor();
  const keys = ["Control+2", "Control+1", "Control+4", "Control+3"];
  for (const k of keys) {
    await page.keyboard.press(k);
    await page.waitForTimeout(1500);
  }
  if (panel) {
    await page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
    await page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
  }
  const flood = svc.flood(rate, seconds + 5);
  await page.waitForTimeout(5000);
  await browser.startTracing(page, { categories: CATEGORIES });
  const until = Date.now() + seconds * 1000;
  for (let i = 0; Date.now() < until; i++) {
    if (!panel) await page.keyboard.press(keys[i % keys.length]);
    else if (cycle) await page.locator(`nav.sidebar button.side-entry[data-panel="${i % 2 ? panel : "dashboard"}"]`).click();
    await page.waitForTimeout(1000);
  }
  const buf = await browser.stopTracing();
  await flood;
  if (traceFile) await writeFile(traceFile, buf);
  const { traceEvents } = JSON.parse(buf.toString("utf8"));
  const thread = mainThread(traceEvents);
  const tasks = longTasks(traceEvents, thread);
  const sum = (k) => tasks.reduce((a, t) => a + t[k], 0);
  const f = (v) => v.toFixed(0).padStart(7);
  console.log(`${seconds} s at ${rate} events/s: ${tasks.length} tasks over 50 ms, ${f(sum("ms"))} ms in all`);
  console.log(`  of which script ${f(sum("script"))}  style ${f(sum("style"))}  layout ${f(sum("layout"))}  paint ${f(sum("paint"))}  gc ${f(sum("gc"))} ms`);
  console.log("longest tasks (ms: script style layout paint gc; first script):");
  for (const t of [...tasks].sort((a, b) => b.ms - a.ms).slice(0, 12)) {
    console.log(`  ${f(t.ms)}: ${f(t.script)}${f(t.style)}${f(t.layout)}${f(t.paint)}${f(t.gc)}  ${t.what}`);
  }
  console.log("functions by self time (ms, whole trace):");
  for (const [name, ms] of selfTimes(traceEvents).slice(0, 25)) console.log(`  ${f(ms)}  ${name}`);
  await context.close();
} finally {
  await browser.close();
  await desk.stop();
  await svc.close();
  await removeScratch(scratch);
}
