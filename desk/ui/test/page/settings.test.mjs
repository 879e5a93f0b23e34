import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

describe("the Settings screen's interactive-firewall card", () => {
  it("opens on the Engine tab from the data-source chip and switches the prompt mode there", async () => {
    const { page, problems, context } = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
    await page.goto(env.server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.getByTitle("Data source").click();
    const screen = page.locator('section.screen[data-panel="settings"]');
    await screen.waitFor();
    assert.equal(await screen.getByRole("tab", { selected: true }).textContent(), "Engine");
    const card = screen.getByTestId("prompt-mode");
    await card.getByRole("heading", { name: "Interactive firewall" }).waitFor();
    await card.getByRole("button", { name: "Interactive" }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c, p]) => c === "set_prompt_mode" && p?.interactive === true));
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-prompt-mode")), "interactive");
    assert.equal(await card.getByRole("button", { name: "Interactive" }).getAttribute("aria-pressed"), "true");
    // Another tab is kept as the last one, and the card is only on Engine.
    await screen.getByRole("tab", { name: "Themes" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-settings-tab")), "themes");
    assert.equal(await screen.getByTestId("prompt-mode").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens the tab the address names, and offers Debug only with debug=1", async () => {
    const { page, problems, context } = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
    await page.addInitScript(() => localStorage.setItem("quarnel-settings-tab", "logging"));
    await page.goto(env.server.origin + "/?settings=engine");
    await page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
    const screen = page.locator('section.screen[data-panel="settings"]');
    await screen.getByTestId("prompt-mode").waitFor();
    assert.equal(await screen.getByRole("tab", { name: "Debug" }).count(), 0);
    await page.goto(env.server.origin + "/?debug=1");
    await page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
    await page.locator('section.screen[data-panel="settings"]').getByRole("tab", { name: "Debug" }).waitFor();
    // The stored tab opens when the address names none.
    assert.equal(await page.locator('section.screen[data-panel="settings"]').getByRole("tab", { selected: true }).textContent(), "Logging");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// Opens Settings on a tab through the address, with the mock bridge.
async function settingsAt(tab, bridgeArg = {}) {
  const opened = await openPage(env.browser, { bridge: installMockBridge, bridgeArg });
  await opened.page.goto(env.server.origin + `/?settings=${tab}`);
  await opened.page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
  const screen = opened.page.locator('section.screen[data-panel="settings"]');
  await screen.getByTestId(`settings-${tab}`).waitFor();
  return { ...opened, screen };
}

const sent = (page, command) => page.evaluate((c) => window.__mock.calls.filter(([n]) => n === c).map(([, p]) => p), command);

describe("the Settings screen's engine settings", () => {
  it("sends each engine-setting write with its arguments, and names the setting when the shell refuses one", async () => {
    const { page, problems, context, screen } = await settingsAt("engine");
    await screen.getByRole("radio", { name: /Most-specific/ }).check();
    await screen.getByRole("switch", { name: "Keep blocks active when Quarnel isn't running" }).click();
    await screen.getByRole("switch", { name: "Use deep packet inspection" }).click();
    await screen.getByRole("switch", { name: /Capture loopback/ }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "set_capture_handling"));
    assert.deepEqual(await sent(page, "set_rule_conflict_policy"), [{ args: { policy: "most-specific" } }]);
    assert.deepEqual(await sent(page, "set_persistent_blocks"), [{ args: { enabled: false } }]);
    assert.deepEqual(await sent(page, "set_deep_inspection"), [{ args: { enabled: false } }]);
    assert.deepEqual(await sent(page, "set_capture_handling"), [{ args: { terminate_on_block: false, capture_all_ip: false, capture_loopback: true } }]);

    // The shell refuses: a toast names the setting, and the card shows the shell's record again.
    await page.evaluate(() => window.__mock.fail("set_rule_conflict_policy", "access denied"));
    await screen.getByRole("radio", { name: /First-match/ }).check();
    await page.locator(".toast", { hasText: "Rule conflict policy could not be set" }).waitFor();
    await page.evaluate(() => window.__mock.fail("set_log_level", "access denied"));
    await screen.getByRole("tab", { name: "Preferences" }).click();
    await screen.getByRole("combobox", { name: "Engine log level" }).selectOption("debug");
    await page.locator(".toast", { hasText: "Log level could not be set" }).waitFor();
    assert.deepEqual(await sent(page, "set_log_level"), [{ args: { level: "debug" } }]);
    assert.equal(await screen.getByRole("combobox", { name: "Engine log level" }).inputValue(), "info");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps the local API token masked until Show, and never stores it", async () => {
    const { page, problems, context, screen } = await settingsAt("engine");
    const token = screen.getByTestId("mcp-token");
    await token.waitFor();
    assert.equal((await token.textContent()).includes("tok-SECRET-123"), false);
    await screen.getByRole("button", { name: "Show" }).click();
    assert.equal(await token.textContent(), "tok-SECRET-123");
    await screen.getByRole("button", { name: "Regenerate token" }).click();
    await page.locator(".toast", { hasText: "New token minted" }).waitFor();
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(stored.includes("tok-"), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows each engine action's reply, and refuses a purge of zero days without sending it", async () => {
    const { page, problems, context, screen } = await settingsAt("engine");
    await screen.getByRole("button", { name: "Clear cache" }).click();
    assert.equal(await screen.getByTestId("action-clear").textContent(), " Clear cache ✓ 5 entries evicted (DNS 5, GeoIP 0, intel 0)");
    await screen.getByRole("tab", { name: "Storage" }).click();
    await screen.getByLabel("Days", { exact: true }).fill("0");
    await screen.getByRole("button", { name: "Purge older than 0 days" }).click();
    await screen.getByText("Enter a valid number of days").waitFor();
    await screen.getByLabel("Days", { exact: true }).fill("14");
    await screen.getByRole("button", { name: "Purge older than 14 days" }).click();
    await page.locator(".toast", { hasText: "Purged logs older than 14 days" }).waitFor();
    assert.deepEqual(await sent(page, "purge_logs_older_than"), [{ args: { older_than_days: 14 } }]);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Storage tab's retention caps", () => {
  it("refuses caps the store would clamp without sending them, saves and reads back typed ones, and keeps them when the shell refuses", async () => {
    const { page, problems, context, screen } = await settingsAt("storage");
    const card = screen.getByTestId("retention-caps-card");
    await card.getByTestId("cap-days").filter({ hasText: "90 days" }).waitFor();
    assert.equal(await card.getByTestId("cap-bytes").textContent(), "2.0 GB");
    assert.equal(await card.getByLabel("Days to keep").inputValue(), "90");
    assert.equal(await card.getByLabel("Disk cap (MiB)").inputValue(), "2048");

    // Outside what the store keeps as typed: said in place, nothing sent.
    await card.getByLabel("Days to keep").fill("0");
    await card.getByLabel("Disk cap (MiB)").fill("20480");
    await card.getByRole("button", { name: "Save caps" }).click();
    await card.getByText("Enter a whole number of days from 1 to 365").waitFor();
    await card.getByText("Enter a whole number of MiB from 256 to 16384 (16 GiB)").waitFor();
    assert.deepEqual(await sent(page, "set_retention_caps"), []);

    await card.getByLabel("Days to keep").fill("30");
    await card.getByLabel("Disk cap (MiB)").fill("512");
    await card.getByRole("button", { name: "Save caps" }).click();
    await page.locator(".toast", { hasText: "Retention caps saved" }).filter({ hasText: "Keeping 30 days, at most 512.0 MB." }).waitFor();
    assert.deepEqual(await sent(page, "set_retention_caps"), [{ args: { days: 30, bytes: 536_870_912 } }]);
    await card.getByTestId("cap-days").filter({ hasText: "30 days" }).waitFor();
    assert.equal(await card.getByTestId("cap-bytes").textContent(), "512.0 MB");
    assert.equal(await card.getByRole("alert").count(), 0);

    // The shell refuses: its text in the toast, the caps in force unchanged.
    await page.evaluate(() => window.__mock.fail("set_retention_caps", "poisoned lock: another task failed inside"));
    await card.getByLabel("Days to keep").fill("7");
    await card.getByRole("button", { name: "Save caps" }).click();
    await page.locator(".toast", { hasText: "Retention caps could not be set" }).filter({ hasText: "poisoned lock: another task failed inside" }).waitFor();
    assert.equal((await sent(page, "set_retention_caps")).length, 2);
    assert.equal(await card.getByTestId("cap-days").textContent(), "30 days");
    assert.equal(await card.getByTestId("cap-bytes").textContent(), "512.0 MB");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Preferences tab's bypass prevention card", () => {
  it("says in full that nothing is enforced in this session, whichever way the switch stands, and saves a comma- or newline-separated allowlist", async () => {
    const { page, problems, context, screen } = await settingsAt("preferences");
    const card = screen.getByTestId("bypass-card");
    const sentence =
      "Toggle and allowlist persist now, but nothing is enforced in this session — start Quarnel as administrator in engine mode to activate blocking. Counters stay at zero until then.";
    assert.equal(await card.getByTestId("bypass-not-enforced").textContent(), sentence);
    await card.getByRole("switch", { name: "Bypass prevention" }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "set_bypass_prevention"));
    assert.equal(await card.getByTestId("bypass-not-enforced").textContent(), sentence);

    await card.getByLabel("Allowed program").fill(" Corp-VPN.exe, backup.exe ,,");
    await card.getByRole("button", { name: "Allow" }).click();
    await page.locator(".toast", { hasText: "Allowlist saved" }).filter({ hasText: "2 process(es) exempt from bypass prevention." }).waitFor();
    assert.deepEqual(await sent(page, "set_bypass_allowlist"), [{ args: { processes: ["Corp-VPN.exe", "backup.exe"] } }]);
    await card.getByRole("button", { name: "Remove corp-vpn.exe" }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows no such sentence while the session enforces it", async () => {
    const answers = { get_bypass_prevention: { enabled: true, blocked_total: 3, top_offenders: [{ name: "doh.exe", count: 3 }], allowlist: [], enforcement_active: true } };
    const { problems, context, screen } = await settingsAt("preferences", { answers });
    const card = screen.getByTestId("bypass-card");
    await card.getByTestId("bypass-total").filter({ hasText: "3" }).waitFor();
    assert.equal(await card.getByTestId("bypass-not-enforced").count(), 0);
    assert.match(await card.textContent(), /Top blocked apps/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the AI explanation key", () => {
  it("is held for the session only: never stored, an older build's stored key removed", async () => {
    const opened = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
    const { page, problems, context } = opened;
    await page.goto(env.server.origin + "/?settings=engine");
    await page.evaluate(() => localStorage.setItem("quarnel-explain-api-key", "sk-OLD-stored"));
    await page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
    const card = page.getByTestId("explain-key-card");
    await card.waitFor();
    const status = card.getByTestId("explain-key-status");
    assert.match(await status.textContent(), /^No key set\. Falls back to the QUARNEL_EXPLAIN_API_KEY/);
    const field = card.getByLabel("AI explanation API key");
    await field.fill("  sk-NEW-typed  ");
    assert.match(await status.textContent(), /^Unsaved/);
    await field.blur();
    await card.getByRole("button", { name: "Forget key" }).waitFor();
    assert.match(await status.textContent(), /never stored/);
    assert.equal(await field.inputValue(), "");
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(stored.includes("sk-"), false, stored);
    await card.getByRole("button", { name: "Forget key" }).click();
    assert.match(await status.textContent(), /^No key set/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the settings file", () => {
  it("imports the theme it carries and nothing else, however the file is crafted", async () => {
    const { page, problems, context, screen } = await settingsAt("about");
    await page.evaluate(() => {
      localStorage.setItem("quarnel-update-channel", "stable");
      localStorage.setItem("quarnel-density", "compact");
    });
    const file = {
      version: 1,
      exported: "2026-01-01T00:00:00.000Z",
      keys: {
        "quarnel-theme": "nord",
        "quarnel-density": "huge",
        "quarnel-update-channel": "beta",
        "quarnel-profile-schedules": "[]",
        "session::conn:filters": JSON.stringify({ verdict: "Block", evil: "x" }),
      },
    };
    await screen.getByLabel("Import settings…").setInputFiles({ name: "s.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(file)) });
    const note = screen.getByTestId("settings-import-note");
    await note.waitFor();
    assert.match(await note.textContent(), /^Imported 2 setting\(s\)\. Reload the window to apply\. Skipped 3 key/);
    const after = await page.evaluate(() => ({
      theme: localStorage.getItem("quarnel-theme"),
      density: localStorage.getItem("quarnel-density"),
      channel: localStorage.getItem("quarnel-update-channel"),
      schedules: localStorage.getItem("quarnel-profile-schedules"),
      filters: sessionStorage.getItem("conn:filters"),
    }));
    assert.deepEqual(after, { theme: "nord", density: "compact", channel: "stable", schedules: null, filters: '{"verdict":"Block"}' });

    await screen.getByLabel("Import settings…").setInputFiles({ name: "v2.json", mimeType: "application/json", buffer: Buffer.from('{"version":2,"keys":{}}') });
    await page.getByText("Import failed: Unsupported version").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the coexistence strip", () => {
  it("shows under the Dashboard and Connections headers while another firewall runs, and follows the override", async () => {
    const coexistence = {
      mode: "observe-alongside",
      detected: [{ name: "Zephran", process_hint: "zephran.exe", api_endpoint: null, detected_at_ms: 1, quarnel_overrides: false }],
      last_checked_ms: 1,
      advised_action: "Zephran enforces; Quarnel observes.",
      windows_firewall: { enabled_profiles: ["Domain", "Private"], any_enabled: true, arbitration: "Both filter traffic." },
    };
    const { page, problems, context } = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: { coexistence } });
    await page.goto(env.server.origin + "/");
    const strip = page.getByTestId("coex-strip");
    await strip.waitFor();
    assert.match(await strip.textContent(), /Observing alongside Zephran — enforcement handled by Zephran\./);
    await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').click();
    await page.locator('section.screen[data-panel="connections"]').getByTestId("coex-strip").waitFor();

    await page.goto(env.server.origin + "/?settings=engine");
    await page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
    const card = page.getByTestId("coex-card");
    await card.getByText("Windows Firewall — on (Domain, Private)").waitFor();
    await card.getByLabel("Coexistence override").selectOption("cooperative");
    await card.getByText("Manual override — Quarnel is forced to cooperative mode regardless of detection.").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-coexistence-override")), "cooperative");
    await page.locator('nav.sidebar button.side-entry[data-panel="dashboard"]').click();
    await page.getByText("Cooperative with Zephran — surfacing decisions in Connections.").waitFor();
    assert.equal(await page.evaluate(() => window.__mock.calls.some(([c]) => /coexistence/.test(c) && c.startsWith("set"))), false);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
