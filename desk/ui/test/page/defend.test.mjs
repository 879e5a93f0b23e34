import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

async function openScreen(panel, bridge) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: bridge });
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
  const screen = p.page.locator(`section.screen[data-panel="${panel}"]`);
  await screen.waitFor();
  return { ...p, screen };
}
const sent = (page, command) => page.evaluate((c) => window.__mock.calls.filter(([n]) => n === c).map(([, p]) => p?.args), command);

const STATUS = {
  engine_active: true, enforcement_enabled: false, kill_switch: false, evaluated: 9, enforced: 1, withheld_observe_only: 4,
  active_rules: [{ id: "auto-block-1", name: "Port scan from 203.0.113.9", src_ip: "203.0.113.9", expires_at_secs: 99 }], detector_actions: {},
};
const RULES = [
  { id: "port-scan", name: "Port scan", mitre_tactic: "Discovery", mitre_technique: "T1046", severity: "high", tracker_kind: "distinct_dst_ports", default_window_secs: 60, default_threshold: 20 },
];

describe("the Threats screen", () => {
  it("sets a detector to Block after confirmation, and reverts a refused change with its toast", async () => {
    const { page, screen, problems, context } = await openScreen("threats", {
      answers: { get_detection_rules: RULES, get_auto_response_status: STATUS, set_detector_action: null },
    });
    await screen.getByRole("tab", { name: "Rules" }).click();
    const row = screen.locator('[data-testid="det-rule"][data-id="port-scan"]');
    await row.getByText("fire on 20 distinct destination ports within 1 min").waitFor();
    await row.getByRole("radio", { name: "Block" }).click();
    await page.getByTestId("confirm").getByText('Set "Port scan" to Block?').waitFor();
    await page.getByTestId("confirm").getByRole("button", { name: "Set to Block" }).click();
    await row.locator('[role="radio"][aria-checked="true"]').filter({ hasText: "Block" }).waitFor();
    assert.deepEqual(await sent(page, "set_detector_action"), [{ detector_id: "port-scan", action: "block" }]);

    await page.evaluate(() => window.__mock.fail("set_detector_action", "detector table is locked"));
    await row.getByRole("radio", { name: "Alert" }).click();
    await page.locator(".toast", { hasText: "Couldn't change that detector's response" })
      .getByText("It's reverted to its previous setting. Try again, or check Settings → Engine.").waitFor();
    // The shell still says observe (its status was never changed): the row shows what the shell holds.
    await row.locator('[role="radio"][aria-checked="true"]').filter({ hasText: "Observe" }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("saves a snapped threshold override, shows it modified and resets it", async () => {
    const { page, screen, problems, context } = await openScreen("threats", {
      answers: { get_detection_rules: RULES, get_auto_response_status: STATUS, save_detection_override: null },
    });
    await screen.getByRole("tab", { name: "Rules" }).click();
    const row = screen.locator('[data-testid="det-rule"][data-id="port-scan"]');
    await row.getByRole("button", { name: "Edit" }).click();
    const editor = row.getByTestId("rule-editor");
    await editor.getByLabel("Threshold", { exact: true }).fill("12");
    await editor.getByLabel("Threshold", { exact: true }).blur();
    await editor.getByText("Fire when ≥ 10 distinct destination ports accumulate within the window.").waitFor();
    await editor.getByRole("button", { name: "Save changes" }).click();
    await row.getByText("fire on 10 distinct destination ports within 1 min").waitFor();
    const [saved] = await sent(page, "save_detection_override");
    assert.deepEqual({ ...saved.override_, updated_at: 0 }, { rule_id: "port-scan", disabled: false, threshold: 10, window_secs: null, severity: null, updated_at: 0 });
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-detection-overrides")))["port-scan"].threshold, 10);
    await screen.getByLabel("Rule state").selectOption("modified");
    await row.waitFor();
    await row.getByRole("button", { name: "Reset", exact: true }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual({ ...(await sent(page, "save_detection_override"))[1].override_, updated_at: 0 }, {
      rule_id: "port-scan", disabled: false, threshold: null, window_secs: null, severity: null, updated_at: 0,
    });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps the editor open and the rule as it was when the override is refused", async () => {
    const { page, screen, problems, context } = await openScreen("threats", {
      answers: { get_detection_rules: RULES, get_auto_response_status: STATUS },
      fail: { save_detection_override: "detection overrides are read-only on this machine" },
    });
    await screen.getByRole("tab", { name: "Rules" }).click();
    const row = screen.locator('[data-testid="det-rule"][data-id="port-scan"]');
    const before = await row.locator("p.muted").first().textContent();
    await row.getByRole("button", { name: "Edit" }).click();
    const editor = row.getByTestId("rule-editor");
    await editor.getByLabel("Threshold", { exact: true }).fill("50");
    await editor.getByRole("button", { name: "Save changes" }).click();
    await screen.getByTestId("override-refused").filter({ hasText: "keeps its previous setting: detection overrides are read-only on this machine" }).waitFor();
    assert.equal(await editor.isVisible(), true, "the editor stays open with what was typed");
    assert.equal(await editor.getByLabel("Threshold", { exact: true }).inputValue(), "50");
    assert.equal(await row.locator("p.muted").first().textContent(), before);
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-detection-overrides")), null);
    assert.equal(await screen.getByRole("switch", { name: "Port scan enabled" }).isChecked(), true);
    await screen.getByRole("switch", { name: "Port scan enabled" }).click();
    await page.waitForTimeout(300);
    assert.equal(await screen.getByRole("switch", { name: "Port scan enabled" }).isChecked(), true, "a refused switch springs back");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("resets every override with Reset all, not only the last one saved", async () => {
    const rules = [...RULES, { ...RULES[0], id: "beacon", name: "Beaconing", tracker_kind: "periodicity" }];
    const { page, screen, problems, context } = await openScreen("threats", {
      answers: { get_detection_rules: rules, get_auto_response_status: STATUS, save_detection_override: null },
    });
    await screen.getByRole("tab", { name: "Rules" }).click();
    for (const name of ["Port scan", "Beaconing"]) await screen.getByRole("switch", { name: `${name} enabled` }).click();
    await screen.getByText("Total rules 2 · Disabled 2 · Modified 2").waitFor();
    await screen.getByRole("button", { name: "Reset all" }).click();
    await page.getByTestId("confirm").getByText("All 2 override(s) revert to their built-in defaults. This can't be undone.").waitFor();
    await page.getByTestId("confirm").getByRole("button", { name: "Reset all" }).click();
    await screen.getByText("Total rules 2 · Disabled 0 · Modified 0").waitFor();
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-detection-overrides"))), {});
    assert.deepEqual((await sent(page, "save_detection_override")).slice(2).map((a) => [a.override_.rule_id, a.override_.disabled]).sort(), [
      ["beacon", false],
      ["port-scan", false],
    ]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("enables enforcement after confirmation, engages the kill switch and reverts an auto-block", async () => {
    const { page, screen, problems, context } = await openScreen("threats", {
      answers: { get_auto_response_status: STATUS, set_auto_response_enforcement: null, revert_auto_block: null },
    });
    const card = screen.getByTestId("ips-card");
    await card.getByTestId("ips-posture").filter({ hasText: "Observe-only — 4 would-block decision(s) withheld." }).waitFor();
    // The shell holds what it was sent, as the real one does.
    const holds = (patch) => page.evaluate((p) => window.__mock.answer("get_auto_response_status", { ...window.__mock.answers.get_auto_response_status, ...p }), patch);
    await card.getByRole("switch", { name: "Enforce" }).click();
    await holds({ enforcement_enabled: true });
    await page.getByTestId("confirm").getByRole("button", { name: "Enable enforcement" }).click();
    await card.getByTestId("ips-badge").filter({ hasText: "enforcing" }).waitFor();
    await holds({ kill_switch: true });
    await card.getByRole("switch", { name: "Kill switch" }).click();
    await card.getByTestId("ips-badge").filter({ hasText: "kill switch" }).waitFor();
    assert.deepEqual(await sent(page, "set_auto_response_enforcement"), [
      { enabled: true, kill_switch: null },
      { enabled: true, kill_switch: true },
    ]);
    await page.evaluate(() => window.__mock.fail("revert_auto_block", "rule is gone"));
    await card.getByRole("button", { name: "Revert" }).click();
    await page.locator(".toast", { hasText: "Couldn't revert that auto-block" }).waitFor();
    await page.evaluate(() => window.__mock.fail("revert_auto_block", null));
    await card.getByRole("button", { name: "Revert" }).click();
    assert.deepEqual(await sent(page, "revert_auto_block"), [{ rule_id: "auto-block-1" }, { rule_id: "auto-block-1" }]);
    await page.evaluate(() => window.__mock.emit("auto-response", { id: "aresp-1", kind: "reverted", src_ip: "203.0.113.9", detector_id: "port-scan", downgrade_reason: "" }));
    await card.getByTestId("ar-feed").getByText("port-scan").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps a repeated detection once and hides it when acknowledged", async () => {
    const { page, screen, problems, context } = await openScreen("threats", {});
    const det = { id: "det-1-0", rule_id: "port-scan", rule_name: "Port scan", severity: "high", mitre_tactic: "Discovery", process_name: "nmap.exe", src_ip: "10.0.0.9", matched_count: 25, last_fired_at: Date.now() };
    await page.evaluate((d) => [d, d].forEach((x) => window.__mock.emit("detection", x)), det);
    await screen.getByTestId("detection").waitFor();
    assert.equal(await screen.getByTestId("detection").count(), 1);
    await screen.getByRole("button", { name: "Acknowledge (A)" }).click();
    await screen.getByText("No detections match your filters").waitFor();
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-acked-dets"))), ["det-1-0"]);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Intel screen", () => {
  it("refuses a MISP feed without a key before sending, and registers one with it without keeping the key", async () => {
    const { page, screen, problems, context } = await openScreen("intel", { answers: { register_feed: null } });
    const form = screen.getByTestId("add-feed");
    await form.getByLabel("Name").fill("Corp MISP");
    await form.getByLabel("Feed URL").fill("https://misp.corp.example/events/restSearch");
    await form.getByLabel("Feed format").selectOption("misp_json");
    // Enter submits the form (the button itself may sit under the bottom rail at this window size).
    await form.getByLabel("Name").press("Enter");
    assert.equal(await form.getByTestId("feed-error").textContent(), "MISP feeds require an API key");
    assert.deepEqual(await sent(page, "register_feed"), []);
    await form.getByLabel("MISP API key (required)").fill("s3cret-key");
    await form.getByLabel("TTL, hours (blank = never expire)").fill("24");
    await form.getByLabel("TTL, hours (blank = never expire)").press("Enter");
    await page.locator(".toast", { hasText: "Feed registered" }).getByText('"Corp MISP" will be fetched on the next refresh.').waitFor();
    const [args] = await sent(page, "register_feed");
    assert.equal(args.auth_token, "s3cret-key");
    assert.equal(args.ttl_secs, 86_400);
    await screen.getByTestId("feeds").getByText("Corp MISP").waitFor();
    const stored = await page.evaluate(() => Object.entries(localStorage).map(([k, v]) => `${k}=${v}`).join("\n"));
    assert.ok(!stored.includes("s3cret-key"), "the key stays out of storage");
    assert.ok(stored.includes("Corp MISP"));
    assert.equal(await screen.getByTestId("feed").filter({ hasText: "Feodo Tracker" }).getByRole("switch").isDisabled(), true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("adds custom indicators and sends each new one to the shell", async () => {
    const { page, screen, problems, context } = await openScreen("intel", { answers: { add_custom_indicator: null } });
    const box = screen.getByTestId("custom-indicators");
    await box.getByLabel("Indicators").fill("203.0.113.7, evil.example\nt13d1516h2_8daaf6152771_02713d6af862\nx13d1516h2_8daaf6152771_02713d6af862");
    assert.equal(await box.getByTestId("indicator-summary").textContent(), "4 indicator(s): 1 IP · 2 domain · 1 JA4");
    await box.getByTestId("indicator-warnings").getByText(/missing the t\/q\/d transport prefix/).waitFor();
    await box.getByRole("button", { name: "Add to list" }).click();
    await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "add_custom_indicator").length === 4);
    assert.deepEqual((await sent(page, "add_custom_indicator")).map((a) => a.indicator).slice(0, 2), ["203.0.113.7", "evil.example"]);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-intel-custom-list"))).length, 4);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("draws a hostile malware name as text and caps the stored confidence at 100", async () => {
    const { page, screen, problems, context } = await openScreen("intel", {});
    await page.evaluate(() =>
      window.__mock.emit("intel-match", {
        id: "intel-9", feed: "ThreatFox", threat_type: "botnet_cc", malware: "<script>alert(1)</script>\u202Ekcilc", confidence: 255,
        dst_ip: "198.51.100.77", dst_port: 443, matched_on: "ip", matched_value: "198.51.100.77", created_at: 1, first_seen: 0, last_seen: 0,
      }),
    );
    const card = screen.getByTestId("intel-match");
    await card.getByText("conf 100").waitFor();
    assert.match(await card.locator(".malware").textContent(), /^<script>alert\(1\)<\/script><RLO>kcilc$/);
    assert.equal(await screen.locator("script").count(), 0);
    await card.getByText("last confirmed never").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Anomalies screen", () => {
  it("shows warm-up progress until an anomaly fires, then the histogram and the process's signals", async () => {
    const { page, screen, problems, context } = await openScreen("anomalies", {});
    await page.evaluate(() =>
      window.__mock.emit("packet-event", { src: "10.0.0.5:50000", dst: "203.0.113.1:443", protocol: "Tcp", process_path: "C:\\x\\agent.exe", verdict: "Accept", source: "engine" }),
    );
    await screen.getByTestId("warmup").getByText("agent.exe 1 / 20").waitFor();
    await page.evaluate(() => {
      const at = Date.now();
      const a = (id, score, reasons) => ({ id, process_path: "C:\\x\\agent.exe", score, reasons, dst_ip: "203.0.113.1", dst_port: 4444, l7_protocol: "Tls", fired_at: at });
      window.__mock.emit("anomaly", a("anom-1", 60, ["rare destination port 4444"]));
      window.__mock.emit("anomaly", a("anom-2", 92, ["new destination port 4444", "<b>burst</b>"]));
      window.__mock.emit("anomaly", a("anom-2", 92, []));
    });
    const counts = screen.getByTestId("histogram").getByTestId("bucket-count");
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="bucket-count"]')].map((e) => e.textContent).join() === "1,0,0,1,0");
    assert.equal(await counts.count(), 5);
    await screen.getByTestId("flagged-row").getByRole("button").click();
    await screen.getByText("Contributing signals (2)").waitFor();
    await screen.getByText("<b>burst</b>").waitFor();
    assert.equal(await screen.locator("b").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
