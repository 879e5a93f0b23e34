// The page served by the real quarnel-desk with live telemetry: the program
// reads a stand-in engine service on the telemetry pipe (the pipe data
// source), so the posture, prompts, wire texts and unbuilt commands are seen
// the way an operator sees them.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, openPage } from "./browser.mjs";
import { deskMissing, deskScratch, removeScratch, startDesk } from "./desk.mjs";
import { packet, startEngineService } from "./engineService.mjs";

const RLO = "\u202E";
// A link that seeds the rule editor with a direction override in the name and the path.
const START_LINK =
  "quarnel://rule/new?name=" + encodeURIComponent(`gpj${RLO}exe.png`) + "&process=" + encodeURIComponent(`C:\\Tools\\report${RLO}rcs.scr`) + "&type=block";

describe("the page over quarnel-desk with a stand-in engine service", { skip: deskMissing() ?? false }, () => {
  let scratch;
  let desk;
  let svc;
  let browser;

  before(async () => {
    scratch = await deskScratch();
    svc = await startEngineService(scratch.pipeDir);
    svc.heartbeat(true);
    desk = await startDesk(scratch, { source: "pipe", args: [START_LINK] });
    await svc.waitConnected();
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    if (desk) assert.equal(await desk.stop(), 0, `quarnel-desk ends cleanly on SIGTERM\n${desk.out.stderr}`);
    await svc?.close();
    await removeScratch(scratch);
  });

  /** A page; unless `startLink`, the start link counts as opened already (each context is a new window session). */
  const open = async (init, { startLink = false } = {}) => {
    const p = await openPage(browser);
    if (!startLink) await p.page.addInitScript((link) => sessionStorage.setItem("quarnel:start-links-opened", JSON.stringify([link])), START_LINK);
    if (init) await p.page.addInitScript(init);
    await p.page.goto(desk.address);
    await p.page.locator("section.screen[data-panel]").first().waitFor();
    return p;
  };

  /** The rail's label, the Dashboard card's word and the banner's posture, read together. */
  const postureShown = (page) =>
    page.evaluate(() => ({
      rail: document.querySelector('[data-testid="posture"]')?.textContent ?? null,
      card: document.querySelector('[data-testid="posture-word"]')?.textContent ?? null,
      banner: document.querySelector('[data-testid="banner-posture"]')?.textContent ?? null,
    }));
  // `report` sends the engine's figures again at every look, as the engine does on its own timer: a page that
  // subscribed to the pipe's events after the first report must still get one.
  const waitPosture = async (page, want, report, timeoutMs = 25_000) => {
    const until = Date.now() + timeoutMs;
    let seen;
    while (Date.now() < until) {
      report();
      seen = await postureShown(page);
      if (seen.rail === want.rail && seen.card === want.card && seen.banner === want.rail) return;
      await page.waitForTimeout(200);
    }
    assert.deepEqual(seen, { rail: want.rail, card: want.card, banner: want.rail });
  };

  it("shows one posture in the rail, the banner and the card for each capture mode and heartbeat state", async () => {
    const { page, problems, context } = await open();
    const cases = [
      { capture: "windivert-enforce", heartbeat: true, rail: "Protected", card: "PROTECTED" },
      { capture: "divert", heartbeat: true, rail: "Observing", card: "MONITORING" },
      { capture: "windivert-enforce", heartbeat: false, rail: "Not enforcing", card: "NOT ENFORCING" },
      { capture: "divert", heartbeat: false, rail: "Not enforcing", card: "NOT ENFORCING" },
    ];
    for (const c of cases) {
      svc.heartbeat(c.heartbeat);
      const report = () =>
        svc.send("engine-stats", { packets_total: 1, flows_active: 1, capture_mode: c.capture, deep_inspection_degraded: false });
      await waitPosture(page, c, report);
    }
    svc.heartbeat(true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps a prompt open and records nothing when the shell cannot answer the held connection", async () => {
    const { page, problems, context } = await open(() => localStorage.setItem("quarnel-prompt-mode", "interactive"));
    await page.waitForTimeout(500);
    svc.send("prompt", {
      prompt_id: "p-1", process_name: "curl.exe", process_path: "C:\\tools\\curl.exe", src_ip: "10.0.0.5", src_port: 50123,
      dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp", direction: "Outbound", domain: "evil.example", tls_sni: "evil.example",
    });
    const strip = page.getByRole("alertdialog", { name: "New connection — action required" });
    await strip.waitFor();
    assert.match(await strip.textContent(), /SNI: evil\.example\b/);
    await page.keyboard.press("b");
    await page.locator(".toast-title", { hasText: "Could not block the connection" }).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await strip.isVisible(), true, "the prompt stays open");
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("quarnel-prompt-history") ?? "[]")), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows wire texts in form controls with their marks and cut, and opens the start link once", async () => {
    const { page, problems, context } = await open(null, { startLink: true });
    const editor = page.getByTestId("rule-editor");
    await editor.waitFor();
    assert.equal(await editor.getByLabel("Name", { exact: true }).inputValue(), "gpj<RLO>exe.png");
    assert.equal(await editor.getByLabel("Process path (substring or glob)").inputValue(), "C:\\Tools\\report<RLO>rcs.scr");
    // Saving the name with the override is flagged first.
    await editor.getByRole("button", { name: "Create rule" }).click();
    await editor.getByTestId("editor-error").filter({ hasText: "hidden control or format characters (<RLO>)" }).waitFor();
    await editor.getByRole("button", { name: "Cancel" }).click();
    // A reload does not open the editor again.
    await page.reload();
    await page.locator('section.screen[data-panel="rules"], section.screen[data-panel="dashboard"]').first().waitFor();
    await page.waitForTimeout(1500);
    assert.equal(await page.getByTestId("rule-editor").count(), 0);

    // Process names from the wire in the Connections filter: marks, cut, and a box that does not grow.
    const long = "L".repeat(3000) + ".exe";
    svc.send("packet", packet({ process_path: `C:\\Apps\\report${RLO}rcs.scr` }));
    svc.send("packet", packet({ process_path: `C:\\Apps\\${long}` }));
    await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').click();
    const select = page.getByRole("combobox", { name: "Process" });
    await page.waitForFunction(() => document.querySelectorAll('select[aria-label="Process"] option').length >= 3, null, { timeout: 20_000 });
    const options = await select.locator("option").allTextContents();
    assert.ok(options.includes("report<RLO>rcs.scr"), JSON.stringify(options.map((o) => o.slice(0, 40))));
    assert.ok(options.every((o) => !o.includes(RLO)));
    const cut = options.find((o) => o.startsWith("LLL"));
    assert.equal(cut.length, 513, "cut to 512 characters and an ellipsis");
    assert.ok((await select.boundingBox()).width < 400, "the select keeps its width");
    // The reload ends the first load's event-stream request; nothing else may fail.
    assert.deepEqual(problems.filter((p) => !/\/__events net::ERR_ABORTED/.test(p)), []);
    await context.close();
  });

  it("hands every event over whole, whatever characters it carries and wherever the stream's pieces split", async () => {
    const { page, problems, context } = await open();
    await page.evaluate(() => {
      window.__paths = [];
      window.__QUARNEL_SHELL__.listen("packet-event", (e) => {
        if (typeof e?.process_path === "string" && e.process_path.startsWith("C:\\Mixed\\")) window.__paths.push(e.process_path);
      });
    });
    await page.waitForTimeout(300);
    // Plain and multi-byte names of many lengths in one burst: the pieces the
    // bridge takes end inside two-, three- and four-byte characters, and
    // plain pieces follow mixed ones.
    const paths = Array.from({ length: 400 }, (_, i) =>
      i % 3 === 0 ? `C:\\Mixed\\plain${"a".repeat(i % 97)}.exe` : `C:\\Mixed\\Приложения\\${"é日🙂".repeat(1 + (i % 41))}${i}.exe`,
    );
    for (const path of paths) svc.send("packet", packet({ process_path: path }));
    await page.waitForFunction((n) => window.__paths.length >= n, paths.length, { timeout: 30_000 });
    assert.deepEqual(await page.evaluate(() => window.__paths), paths);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("tails live events in the bottom rail, holds them while paused with Ctrl+. and shows the DNS proxy and open detections in the right rail", async () => {
    const { page, problems, context } = await open();
    const tail = () => page.locator('[data-testid="tail-row"] .tail-proc').allTextContents();
    const rail = page.getByTestId("bottom-rail");
    await rail.waitFor();

    // Events appear as they arrive, newest first.
    for (const n of [1, 2, 3]) svc.send("packet", packet({ process_path: `C:\\Tail\\tail-${n}.exe` }));
    await page.waitForFunction(() => document.querySelector('[data-testid="tail-row"] .tail-proc')?.textContent === "tail-3.exe", null, { timeout: 20_000 });
    assert.deepEqual((await tail()).slice(0, 3), ["tail-3.exe", "tail-2.exe", "tail-1.exe"]);

    // Ctrl+. pauses: what arrives meanwhile is held, and shown on resume.
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+.");
    await page.waitForFunction(() => document.querySelector('[data-testid="bottom-rail"]')?.dataset.paused === "1");
    assert.match(await page.getByTestId("tail-paused").textContent(), /^Paused at \d\d:\d\d:\d\d/);
    svc.send("packet", packet({ process_path: "C:\\Tail\\while-paused.exe" }));
    // Well past the pipeline's 500 ms publication tick.
    await page.waitForTimeout(2000);
    assert.equal((await tail())[0], "tail-3.exe", "nothing new is shown while paused");
    await page.keyboard.press("Control+.");
    await page.waitForFunction(() => document.querySelector('[data-testid="tail-row"] .tail-proc')?.textContent === "while-paused.exe", null, { timeout: 10_000 });
    assert.equal(await rail.getAttribute("data-paused"), "0");

    // The DNS proxy as the engine service reports it, read on the rail's own poll.
    const dns = page.getByTestId("rail-dns");
    const report = (ok) => svc.send("engine-stats", { packets_total: 1, flows_active: 1, capture_mode: "divert", dns_redirect_active: true, dns_proxy_ok: ok, dns_bind_port: 53 });
    const waitDns = async (want) => {
      const until = Date.now() + 40_000;
      while (Date.now() < until) {
        if ((await dns.getAttribute("data-state")) === want) return;
        await page.waitForTimeout(500);
      }
      assert.equal(await dns.getAttribute("data-state"), want);
    };
    report(true);
    await waitDns("Secure DNS active");
    report(false);
    await waitDns("inactive");

    // A detection from the service is open until it is acknowledged on the Threats screen.
    const detections = page.getByTestId("rail-detections");
    svc.send("detection", { id: "det-rail-1", rule_id: "port-scan", rule_name: "Port scan", severity: "high", process_name: "scan.exe", last_fired_at: Date.now() });
    await page.waitForFunction(() => document.querySelector('[data-testid="rail-detections"]')?.dataset.count === "1", null, { timeout: 20_000 });
    assert.match(await detections.textContent(), /1 high/);
    assert.match(await detections.textContent(), /Port scan · scan\.exe/);
    await page.evaluate(() => {
      localStorage.setItem("quarnel-acked-dets", JSON.stringify(["det-rail-1"]));
      window.dispatchEvent(new CustomEvent("quarnel-ack-changed"));
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="rail-detections"]')?.dataset.count === "0");

    // The collapsed state is kept across a reload.
    await rail.getByRole("button", { name: "Activity" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-bottom-rail-collapsed")), "1");
    await page.reload();
    await page.getByTestId("bottom-rail").waitFor();
    assert.equal(await page.getByTestId("bottom-rail").getAttribute("class"), "bottom-rail collapsed");
    assert.equal(await page.getByTestId("tail-list").count(), 0);
    assert.deepEqual(problems.filter((p) => !/\/__events net::ERR_ABORTED/.test(p)), []);
    await context.close();
  });

  it("reads the forwarders' state from the program, with no not-available note", async () => {
    const { page, problems, context } = await open();
    const answered = [];
    page.on("response", (r) => {
      const c = r.request().headers()["quarnel-command"];
      if (c?.startsWith("siem_")) answered.push([c, r.headers()["quarnel-outcome"]]);
    });
    await page.locator('nav.sidebar button.side-entry[data-panel="forwarding"]').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="siem-card"]').length === 3, null, { timeout: 20_000 });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="siem-card"][data-unavailable]').length === 0);
    for (const card of await page.getByTestId("siem-card").all()) {
      assert.doesNotMatch(await card.textContent(), /not available yet in this build/);
    }
    assert.ok(answered.some(([c]) => c === "siem_get_config"), `asked: ${answered.map(([c]) => c).join(", ")}`);
    assert.deepEqual(answered.filter(([, outcome]) => outcome !== "ok"), [], "every siem_* command answers");
    assert.equal(await page.getByTestId("engine-read-error").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
