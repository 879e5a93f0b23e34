// The page served by the real quarnel-desk with live telemetry: the program
// reads a stand-in engine service on the telemetry pipe (the pipe data
// source), so the posture, prompts, wire texts and unbuilt commands are seen
// the way an operator sees them.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { HANG_GUARD_MS, openPage } from "./browser.mjs";
import { deskMissing, liveDesk } from "./desk.mjs";
import { packet } from "./engineService.mjs";

const RLO = "\u202E";
// A link that seeds the rule editor with a direction override in the name and the path.
const START_LINK =
  "quarnel://rule/new?name=" + encodeURIComponent(`gpj${RLO}exe.png`) + "&process=" + encodeURIComponent(`C:\\Tools\\report${RLO}rcs.scr`) + "&type=block";

describe("the page over quarnel-desk with a stand-in engine service", { skip: deskMissing() ?? false }, () => {
  const env = liveDesk({ args: [START_LINK] });

  /** A page; unless `startLink`, the start link counts as opened already (each context is a new window session). */
  const open = async (init, { startLink = false } = {}) => {
    const p = await openPage(env.browser);
    if (!startLink) await p.page.addInitScript((link) => sessionStorage.setItem("quarnel:start-links-opened", JSON.stringify([link])), START_LINK);
    if (init) await p.page.addInitScript(init);
    await p.page.goto(env.desk.address);
    await p.page.locator("section.screen[data-panel]").first().waitFor();
    return p;
  };

  /**
   * A page whose first address is `path` on the program's origin, not the
   * program's own address: the secret goes into the tab's session the way
   * that address's first load puts it, and the start link counts as opened.
   */
  const openAt = async (path) => {
    const p = await openPage(env.browser);
    const secret = new URL(env.desk.address).hash.split("=")[1];
    await p.page.addInitScript(([sec, link]) => {
      sessionStorage.setItem("quarnel-secret", sec);
      sessionStorage.setItem("quarnel:start-links-opened", JSON.stringify([link]));
    }, [secret, START_LINK]);
    await p.page.goto(new URL(env.desk.address).origin + path);
    await p.page.locator("section.screen[data-panel]").first().waitFor();
    return p;
  };

  /**
   * Returns once events the stand-in service sends reach the page: it sends a marker packet at every look until
   * the page's bridge hands one over. Whatever is sent before the page's event stream is open is lost, and no
   * fixed pause is sure to outlast the opening on a loaded machine.
   */
  const eventsReachThePage = async (page) => {
    const marker = `C:\\Marker\\marker-${Date.now()}.exe`;
    await page.evaluate((m) => {
      window.__markerSeen = false;
      return window.__QUARNEL_SHELL__
        .listen("packet-event", (e) => {
          if (e?.process_path === m) window.__markerSeen = true;
        })
        .then(() => undefined);
    }, marker);
    const until = Date.now() + HANG_GUARD_MS;
    while (!(await page.evaluate(() => window.__markerSeen))) {
      assert.ok(Date.now() < until, "no event reached the page");
      env.svc.send("packet", packet({ process_path: marker }));
      await page.waitForTimeout(100);
    }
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
  const waitPosture = async (page, want, report, timeoutMs = HANG_GUARD_MS) => {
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
      env.svc.heartbeat(c.heartbeat);
      const report = () =>
        env.svc.send("engine-stats", { packets_total: 1, flows_active: 1, capture_mode: c.capture, deep_inspection_degraded: false });
      await waitPosture(page, c, report);
    }
    env.svc.heartbeat(true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps a prompt open and records nothing when the shell cannot answer the held connection", async () => {
    const { page, problems, context } = await open(() => localStorage.setItem("quarnel-prompt-mode", "interactive"));
    await eventsReachThePage(page);
    env.svc.send("prompt", {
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
    env.svc.send("packet", packet({ process_path: `C:\\Apps\\report${RLO}rcs.scr` }));
    env.svc.send("packet", packet({ process_path: `C:\\Apps\\${long}` }));
    await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').click();
    const select = page.getByRole("combobox", { name: "Process" });
    await page.waitForFunction(() => document.querySelectorAll('select[aria-label="Process"] option').length >= 3);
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
      return window.__QUARNEL_SHELL__
        .listen("packet-event", (e) => {
          if (typeof e?.process_path === "string" && e.process_path.startsWith("C:\\Mixed\\")) window.__paths.push(e.process_path);
        })
        .then(() => undefined);
    });
    await eventsReachThePage(page);
    // Plain and multi-byte names of many lengths in one burst: the pieces the
    // bridge takes end inside two-, three- and four-byte characters, and
    // plain pieces follow mixed ones.
    const paths = Array.from({ length: 400 }, (_, i) =>
      i % 3 === 0 ? `C:\\Mixed\\plain${"a".repeat(i % 97)}.exe` : `C:\\Mixed\\Приложения\\${"é日🙂".repeat(1 + (i % 41))}${i}.exe`,
    );
    for (const path of paths) env.svc.send("packet", packet({ process_path: path }));
    await page.waitForFunction((n) => window.__paths.length >= n, paths.length);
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
    for (const n of [1, 2, 3]) env.svc.send("packet", packet({ process_path: `C:\\Tail\\tail-${n}.exe` }));
    await page.waitForFunction(() => document.querySelector('[data-testid="tail-row"] .tail-proc')?.textContent === "tail-3.exe");
    assert.deepEqual((await tail()).slice(0, 3), ["tail-3.exe", "tail-2.exe", "tail-1.exe"]);

    // Ctrl+. pauses: what arrives meanwhile is held, and shown on resume.
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+.");
    await page.waitForFunction(() => document.querySelector('[data-testid="bottom-rail"]')?.dataset.paused === "1");
    assert.match(await page.getByTestId("tail-paused").textContent(), /^Paused at \d\d:\d\d:\d\d/);
    env.svc.send("packet", packet({ process_path: "C:\\Tail\\while-paused.exe" }));
    // Well past the pipeline's 500 ms publication tick.
    await page.waitForTimeout(2000);
    assert.equal((await tail())[0], "tail-3.exe", "nothing new is shown while paused");
    await page.keyboard.press("Control+.");
    await page.waitForFunction(() => document.querySelector('[data-testid="tail-row"] .tail-proc')?.textContent === "while-paused.exe");
    assert.equal(await rail.getAttribute("data-paused"), "0");

    // The DNS proxy as the engine service reports it, read on the rail's own poll.
    const dns = page.getByTestId("rail-dns");
    const report = (ok) => env.svc.send("engine-stats", { packets_total: 1, flows_active: 1, capture_mode: "divert", dns_redirect_active: true, dns_proxy_ok: ok, dns_bind_port: 53 });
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
    env.svc.send("detection", { id: "det-rail-1", rule_id: "port-scan", rule_name: "Port scan", severity: "high", process_name: "scan.exe", last_fired_at: Date.now() });
    await page.waitForFunction(() => document.querySelector('[data-testid="rail-detections"]')?.dataset.count === "1");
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
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="siem-card"]').length === 3);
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

  /** Opens a screen from the sidebar and waits for it. */
  const screen = async (page, panel) => {
    await page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
    await page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
  };

  it("keeps an always answer's prompt open and records nothing when the program refuses its rule", async () => {
    const { page, problems, context } = await open(() => localStorage.setItem("quarnel-prompt-mode", "interactive"));
    await page.waitForTimeout(500);
    // A path longer than a rule's text field holds: the program refuses the rule "Block always" makes from it.
    const path = "C:\\Apps\\" + "d".repeat(5000) + "\\tool.exe";
    env.svc.send("prompt", {
      prompt_id: "p-long", process_name: "tool.exe", process_path: path, src_ip: "10.0.0.7", src_port: 50999,
      dst_ip: "198.51.100.7", dst_port: 8443, protocol: "Tcp", direction: "Outbound", domain: "long.example", tls_sni: null,
    });
    const strip = page.getByRole("alertdialog", { name: "New connection — action required" });
    await strip.waitFor();
    const rulesBefore = await page.evaluate(async () => (await window.__QUARNEL_SHELL__.invoke("get_rules")).length);
    await page.keyboard.press("x");
    const toast = page.locator(".toast", { hasText: "Rule could not be added" });
    await toast.waitFor();
    assert.match(await toast.textContent(), /4096 bytes/);
    assert.match(await toast.textContent(), /the prompt stays open; nothing was recorded/);
    await page.waitForTimeout(300);
    assert.equal(await strip.isVisible(), true, "the prompt stays open");
    assert.match(await strip.textContent(), /tool\.exe/);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("quarnel-prompt-history") ?? "[]")), []);
    assert.equal(await page.evaluate(async () => (await window.__QUARNEL_SHELL__.invoke("get_rules")).length), rulesBefore);
    // Another answer still reaches it: Esc dismisses it, and the surface goes.
    await page.keyboard.press("Escape");
    await strip.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("holds what is typed into edit boxes past 512 characters, and saves a typed mark name as typed", async () => {
    const { page, problems, context } = await open();
    await screen(page, "dns");
    await page.getByRole("tab", { name: "Settings" }).click();
    const allowed = page.getByLabel("Allowed program");
    const programs = Array.from({ length: 60 }, (_, i) => `program${String(i).padStart(3, "0")}.exe`).join(", ");
    assert.ok(programs.length > 900);
    await allowed.fill(programs);
    await allowed.press("End");
    await allowed.pressSequentially(", last.exe");
    assert.equal(await allowed.inputValue(), programs + ", last.exe");

    // A rule named with the text "<RLO>" keeps those five characters in the program's rule list.
    await screen(page, "rules");
    await page.getByRole("button", { name: "New rule" }).click();
    const editor = page.getByTestId("rule-editor");
    const name = `Typed <RLO> mark ${Date.now()}`;
    await editor.getByLabel("Name", { exact: true }).pressSequentially(name);
    await editor.getByLabel("Destination port", { exact: true }).fill("2323");
    await editor.getByRole("button", { name: "Create rule" }).click();
    await editor.waitFor({ state: "detached" });
    const names = await page.evaluate(async () => (await window.__QUARNEL_SHELL__.invoke("get_rules")).map((r) => r.name));
    assert.ok(names.includes(name), JSON.stringify(names));
    assert.ok(names.every((n) => !n.includes(RLO)));
    const id = await page.evaluate(async (n) => (await window.__QUARNEL_SHELL__.invoke("get_rules")).find((r) => r.name === n).id, name);
    await page.evaluate((rid) => window.__QUARNEL_SHELL__.invoke("delete_rule", { args: { rule_id: rid } }), id);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps the flow opened in the Inspector under 300 events per second", async () => {
    const { page, problems, context } = await open();
    await screen(page, "connections");
    env.svc.send("packet", packet({ process_path: "C:\\Apps\\keepme.exe", dst: "192.0.2.44:8080", dst_port: 8080 }));
    const row = page.locator("[data-uid]", { hasText: "keepme.exe" }).first();
    await row.waitFor();
    const uid = await row.getAttribute("data-uid");
    await row.locator('[data-col="verdict"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Open in Inspector" }).click();
    await page.locator('section.screen[data-panel="inspector"]').waitFor();
    const inspected = page.getByTestId("inspected");
    assert.equal(await inspected.getAttribute("data-uid"), uid);
    const sent = await env.svc.flood(300, 5);
    assert.ok(sent.sent > 1000, JSON.stringify(sent));
    // Far more flows than the live list holds came after it: it has left the list, and the Inspector still shows it.
    await page.getByTestId("inspected-kept").waitFor();
    assert.equal(await inspected.getAttribute("data-uid"), uid);
    assert.match(await inspected.textContent(), /keepme\.exe → 192\.0\.2\.44:8080/);
    assert.equal(await page.getByText("This flow is no longer in the live list.").count(), 0);
    assert.match(await page.getByTestId("flow-details").textContent(), /Processkeepme\.exe/);
    // Clear lets it go.
    await inspected.getByRole("button", { name: "Clear" }).click();
    await page.getByTestId("inspector-empty").waitFor();
    assert.deepEqual(problems.filter((p) => !/\/__events net::ERR_ABORTED/.test(p)), []);
    await context.close();
  });

  it("styles every screen's cards when it is the first one opened after the Dashboard", async () => {
    const panels = ["connections", "events", "dns", "inspector", "forensics", "analytics", "geomap", "workspace", "network", "threats",
      "anomalies", "intel", "rules", "forwarding", "webhooks", "profiles", "notifications", "settings", "help", "about"];
    const unstyled = [];
    for (const panel of panels) {
      const { page, problems, context } = await open();
      await screen(page, panel);
      // The DNS screen's cards are on its Settings tab.
      if (panel === "dns") await page.getByRole("tab", { name: "Settings" }).click();
      if (panel === "dns") await page.locator(".admin-card").first().waitFor();
      else await page.waitForTimeout(300);
      const cards = await page.evaluate(() =>
        [...document.querySelectorAll("section.screen .admin-card")].map((c) => {
          const st = getComputedStyle(c);
          return { border: st.borderTopStyle, padding: parseFloat(st.paddingLeft) };
        }),
      );
      if (panel === "dns") assert.ok(cards.length > 0, "the DNS screen shows its cards");
      for (const c of cards) if (c.border === "none" || c.padding === 0) unstyled.push(`${panel}: ${JSON.stringify(c)}`);
      assert.deepEqual(problems, [], panel);
      await context.close();
    }
    assert.deepEqual(unstyled, []);
  });

  it("draws the world's land on the Geo Map, loaded with the screen", async () => {
    const { page, problems, context } = await open();
    await screen(page, "geomap");
    const land = page.getByTestId("geo-land");
    await land.waitFor();
    const box = await page.getByTestId("geo-map").boundingBox();
    assert.ok(box.width > 0 && box.height > 0);
    const { length, area } = await land.evaluate((p) => {
      const b = p.getBBox();
      return { length: p.getAttribute("d").length, area: (b.width * b.height) / (900 * 480) };
    });
    assert.ok(length > 20_000, `the outline has ${length} characters`);
    assert.ok(area > 0.6, `the land spans ${area} of the map`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("says so when a view link of an unknown version is opened", async () => {
    const v2 = Buffer.from(JSON.stringify({ version: 2, panel: "dns", filters: {} })).toString("base64url");
    const { page, problems, context } = await openAt("/#view=" + v2);
    await page.locator("section.screen[data-panel]").first().waitFor();
    await page.locator(".toast", { hasText: "Link not opened" }).filter({ hasText: "Unsupported view-link version: 2" }).waitFor();
    assert.equal(await page.locator('section.screen[data-panel="dns"]').count(), 0);
    assert.ok(await page.evaluate(() => window.__QUARNEL_SHELL__ !== undefined), "the page runs in the shell");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("says what is true of the pipe source on the Threats screen and the capture card", async () => {
    // The Settings screen opens on its Engine tab at this address.
    const { page, problems, context } = await openAt("/?settings=engine");
    for (let i = 0; i < 20; i++) env.svc.send("packet", packet());
    env.svc.send("engine-stats", { packets_total: 20, flows_active: 20, capture_mode: "windivert-enforce", deep_inspection_degraded: false });
    await screen(page, "threats");
    await page.getByText("No threats detected. This is the good outcome.").waitFor();
    assert.equal(await page.getByText("Behavioral detection is off in this mode.").count(), 0);
    await screen(page, "settings");
    const card = page.getByTestId("capture-card");
    await card.waitFor();
    await page.waitForFunction(() => /Packets captured\s*[1-9]/.test(document.querySelector('[data-testid="capture-card"]')?.textContent ?? ""));
    assert.doesNotMatch(await card.textContent(), /these counters stay at zero/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("says on the intrusion prevention card that the service's detections get no automatic response, beside a Protected posture", async () => {
    const { page, problems, context } = await open();
    const report = () => env.svc.send("engine-stats", { packets_total: 1, flows_active: 1, capture_mode: "windivert-enforce", deep_inspection_degraded: false });
    await waitPosture(page, { rail: "Protected", card: "PROTECTED" }, report);
    await screen(page, "threats");
    const card = page.getByTestId("ips-card");
    const badge = card.getByTestId("ips-badge");
    await badge.filter({ hasText: "auto-response off" }).waitFor();
    assert.equal(
      await card.getByTestId("ips-posture").textContent(),
      "Automatic response is off with this source: detections from the Quarnel service are shown, and no auto-block rule is made from them. Your rules stay enforced by the Quarnel service.",
    );
    assert.match(await card.getByTestId("ips-note").textContent(), /^Automatic response runs in an engine-mode session/);
    assert.doesNotMatch(await card.textContent(), /observe-only|No engine session is pumping detections/i);
    // The program stores the switch it is sent; with this source that still makes no auto-block rule, and the card says so.
    const enforce = card.getByRole("switch", { name: "Enforce" });
    await enforce.click();
    await page.getByTestId("confirm").getByRole("button", { name: "Enable enforcement" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="ips-card"] [role="switch"][aria-label="Enforce"]')?.checked === true);
    // The program holds the switch on, and its own engine is not the one running.
    const held = await page.evaluate(() => window.__QUARNEL_SHELL__.invoke("get_auto_response_status"));
    assert.deepEqual([held.enforcement_enabled, held.engine_active], [true, false]);
    assert.equal(await badge.textContent(), "auto-response off");
    assert.doesNotMatch(await card.getByTestId("ips-posture").textContent(), /^Enforcing/);
    report();
    assert.equal(await page.getByTestId("posture").textContent(), "Protected");
    await enforce.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="ips-card"] [role="switch"][aria-label="Enforce"]')?.checked === false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("fits an 800 × 600 window: the sidebar folds, the KPI row and the source chip stay whole, the table scrolls sideways", async () => {
    const { page, problems, context } = await openPage(env.browser, { viewport: { width: 800, height: 600 } });
    await page.addInitScript((link) => sessionStorage.setItem("quarnel:start-links-opened", JSON.stringify([link])), START_LINK);
    await page.goto(env.desk.address);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    for (let i = 0; i < 20; i++) env.svc.send("packet", packet());
    await page.locator(".dash-kpis").waitFor();
    const box = (sel) => page.locator(sel).first().evaluate((e) => {
      const b = e.getBoundingClientRect();
      return { left: b.left, right: b.right, width: b.width, scroll: e.scrollWidth, client: e.clientWidth };
    });
    assert.ok((await box(".dash-kpis")).right <= 800, JSON.stringify(await box(".dash-kpis")));
    const rail = await box(".top-rail");
    assert.ok(rail.scroll <= rail.client, `the top rail holds ${rail.scroll} px in ${rail.client}`);
    const chip = await box('.top-rail button[title="Data source"]');
    assert.ok(chip.right <= 800, JSON.stringify(chip));

    // Chosen from the sidebar under the pointer, the screen gets the room back.
    await screen(page, "connections");
    await page.waitForFunction(() => document.querySelector("nav.sidebar").getBoundingClientRect().width < 100);
    await page.locator(".flow-body .flow-row:not(.flow-head)").first().waitFor();
    const body = await box(".flow-body");
    assert.ok(body.scroll > body.client, "the table is wider than its box and scrolls");
    const dest = page.locator(".flow-head .col-head", { hasText: "Destination" });
    await dest.scrollIntoViewIfNeeded();
    const d = await dest.evaluate((e) => e.getBoundingClientRect().toJSON());
    assert.ok(d.left >= 0 && d.right <= 800, `the Destination column can be scrolled to: ${JSON.stringify(d)}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Last: it takes the engine service away.
  it("stops saying the service manages DNS once the service is gone", async () => {
    const { page, problems, context } = await open();
    await screen(page, "dns");
    const secure = page.getByTestId("posture-secure");
    // What the band says while the service is there is the unit tests' part: after the heavy traffic above the
    // program may already count the service as gone, so this test starts from whatever it shows.
    await secure.waitFor();
    await env.svc.close();
    await page.waitForFunction(() => /not connected/.test(document.querySelector('[data-testid="posture-secure"]')?.textContent ?? ""));
    assert.doesNotMatch(await secure.textContent(), /managed by/);
    await page.getByRole("tab", { name: "Settings" }).click();
    const card = page.getByTestId("secure-dns-card");
    await card.waitFor();
    await page.waitForFunction(() => /not connected/.test(document.querySelector('[data-testid="secure-dns-card"]')?.textContent ?? ""));
    assert.doesNotMatch(await card.textContent(), /DNS is managed by/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
