import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, setBox } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

async function openScreen(panel, bridge) {
  const p = await openPage(env.browser, bridge === null ? {} : { bridge: installMockBridge, bridgeArg: bridge });
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
  await p.page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
  return p;
}

const sent = (page, command) => page.evaluate((c) => window.__mock.calls.filter(([n]) => n === c).map(([, p]) => p?.args), command);
const waitCalls = (page, command, n) => page.waitForFunction(([c, k]) => window.__mock.calls.filter(([x]) => x === c).length >= k, [command, n]);

describe("the Forwarding screen", () => {
  it("saves each field of a card, reads it back and tests the connection", async () => {
    const { page, problems, context } = await openScreen("forwarding", {
      statefulConfig: true,
      answers: { siem_get_stats: { forwarded: 12, dropped: 1, retries: 2, queue_depth: 3, consecutive_failures: 2, last_err: "connection refused", last_ok: 1, truncated: 0, channel_full: 391 } },
    });
    const card = page.locator('[data-testid="siem-card"][data-id="splunk_hec"]');
    await card.getByTestId("forwarded").filter({ hasText: "12" }).waitFor();
    assert.equal(await card.getByTestId("channel-full").textContent(), "391", "events lost at the full channel are shown");
    assert.equal(await card.getByTestId("health").textContent(), "2 consecutive failed flush(es) — connection refused");
    assert.equal(await card.getByLabel("Endpoint").inputValue(), "https://splunk.example.internal:8088");
    assert.equal(await card.getByLabel("Auth token").getAttribute("type"), "password");

    await setBox(card.getByRole("switch", { name: "Splunk HEC enabled" }), true);
    await waitCalls(page, "siem_set_config", 1);
    await card.getByLabel("Endpoint").fill("https://hec.corp:8088");
    await card.getByLabel("Auth token").fill("hec-secret");
    await card.getByLabel("Index").fill("main");
    await card.getByLabel("Batch size").fill("250");
    await card.getByLabel("Batch size").press("Enter");
    await waitCalls(page, "siem_set_config", 5);
    const writes = await sent(page, "siem_set_config");
    assert.deepEqual(writes.at(-1), {
      id: "splunk_hec", config: { enabled: true, endpoint: "https://hec.corp:8088", auth_token: "hec-secret", channel: "main", batch_size: 250 },
    });
    assert.deepEqual(writes.map((w) => w.id), Array(5).fill("splunk_hec"));
    await page.waitForFunction(() => document.querySelector('[data-id="splunk_hec"] [role="switch"]').checked);

    await card.getByRole("button", { name: "Test connection" }).click();
    await card.getByRole("status").filter({ hasText: "Connected" }).waitFor();
    assert.deepEqual(await sent(page, "siem_test_connection"), [{ id: "splunk_hec" }]);
    await page.evaluate(() => window.__mock.fail("siem_test_connection", "TLS handshake failed"));
    await card.getByRole("button", { name: "Test connection" }).click();
    await card.getByRole("status").filter({ hasText: "Failed — TLS handshake failed" }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows a refused write and keeps the shell's configuration", async () => {
    const { page, problems, context } = await openScreen("forwarding", { fail: { siem_set_config: "endpoint must use tls://" } });
    const card = page.locator('[data-testid="siem-card"][data-id="cef"]');
    await card.getByRole("switch", { name: "CEF Syslog enabled" }).click();
    assert.equal(await card.getByTestId("card-error").textContent(), "endpoint must use tls://");
    assert.equal(await card.getByRole("switch", { name: "CEF Syslog enabled" }).isChecked(), false);
    assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("quarnel-siem")).length), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps tokens out of local storage in the browser demo", async () => {
    const { page, problems, context } = await openScreen("forwarding", null);
    const card = page.locator('[data-testid="siem-card"][data-id="elastic_ecs"]');
    await card.getByLabel("Auth token").fill("ApiKey abc");
    await card.getByLabel("Pipeline").click();
    await page.waitForFunction(() => localStorage.getItem("quarnel-siem-elastic_ecs") !== null);
    const stored = await page.evaluate(() => localStorage.getItem("quarnel-siem-elastic_ecs"));
    assert.ok(!stored.includes("ApiKey"), stored);
    assert.equal(await card.getByLabel("Auth token").inputValue(), "ApiKey abc");
    await card.getByRole("button", { name: "Test connection" }).click();
    await card.getByRole("status").filter({ hasText: "Connected" }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Webhooks screen", () => {
  it("saves each field, tests only with a URL, and shows a refusal", async () => {
    const { page, problems, context } = await openScreen("webhooks", { statefulConfig: true, answers: { webhooks_get_stats: { sent: 40, dropped: 0 } } });
    const card = page.locator('[data-testid="webhook-card"][data-id="webhook-2"]');
    await card.getByTestId("sent").filter({ hasText: "40" }).waitFor();
    assert.equal(await card.getByRole("button", { name: "Test" }).isDisabled(), true);
    assert.equal(await card.getByLabel("Auth header").getAttribute("type"), "password");
    await card.getByLabel("URL").fill("https://hooks.example.com/q");
    await card.getByLabel("Auth header").fill("Bearer t0k");
    await card.getByLabel("Events").selectOption("blocks");
    await card.getByLabel("Batch size").fill("5");
    await setBox(card.getByRole("switch", { name: "Webhook 2 enabled" }), true);
    await waitCalls(page, "webhooks_set_config", 5);
    assert.deepEqual((await sent(page, "webhooks_set_config")).at(-1), {
      id: "webhook-2", config: { enabled: true, url: "https://hooks.example.com/q", auth_header: "Bearer t0k", event_filter: "blocks", batch_size: 5 },
    });
    await card.getByRole("button", { name: "Test" }).click();
    await card.getByRole("status").filter({ hasText: "Reached" }).waitFor();
    assert.deepEqual(await sent(page, "webhooks_test_connection"), [{ id: "webhook-2" }]);

    await page.evaluate(() => window.__mock.fail("webhooks_set_config", "url is not https"));
    await card.getByLabel("Events").selectOption("all");
    await card.getByTestId("card-error").filter({ hasText: "url is not https" }).waitFor();
    assert.equal(await card.getByLabel("Events").inputValue(), "blocks");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

const CUSTOM = { id: "custom-1", name: "Travel", mode: "strict", description: "", builtin: false, created_at: 1, rules: [
  { id: "t-1", name: "Block all", rule_type: "Block", domain: "global", active: true, priority: 1, direction: "Inbound" },
] };

describe("the Profiles screen", () => {
  it("applies a profile after asking, clones one, and deletes the active one with undo", async () => {
    const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: { statefulRules: true } });
    const { page, problems, context } = p;
    await page.addInitScript((c) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("quarnel-profiles-custom", JSON.stringify([c]));
        sessionStorage.setItem("seeded", "1");
      }
    }, CUSTOM);
    await page.goto(env.server.origin + "/");
    await page.locator('nav.sidebar button.side-entry[data-panel="profiles"]').click();
    await page.locator('section.screen[data-panel="profiles"]').waitFor();
    assert.equal(await page.getByTestId("profile-counts").textContent(), "4 total · 3 built-in · 1 custom");

    const travel = page.locator('[data-testid="profile-card"][data-id="custom-1"]');
    await travel.getByRole("button", { name: "Apply" }).click();
    const confirm = page.getByTestId("confirm");
    assert.equal(await confirm.getByRole("heading").textContent(), "Apply Travel?");
    await confirm.getByRole("button", { name: "Apply and replace" }).click();
    await page.locator(".toast", { hasText: "Applied “Travel”" }).filter({ hasText: "1 rule(s) loaded" }).waitFor();
    assert.deepEqual((await sent(page, "apply_profile"))[0], { id: "custom-1", rules: CUSTOM.rules });
    assert.deepEqual((await sent(page, "set_active_profile_id")).at(-1), { id: "custom-1" });
    await travel.getByTestId("active-badge").waitFor();
    await page.locator(".status-bar", { hasText: "Travel" }).waitFor();

    await page.locator('[data-testid="profile-card"][data-id="builtin-strict"]').getByRole("button", { name: "Clone" }).click();
    await page.locator('[data-testid="profile-card"]', { hasText: "Strict (copy)" }).waitFor();
    assert.equal(await page.getByTestId("profile-counts").textContent(), "5 total · 3 built-in · 2 custom");

    await travel.getByRole("button", { name: "Delete" }).click();
    await travel.waitFor({ state: "detached" });
    await page.locator('[data-testid="profile-card"][data-id="builtin-balanced"]').getByTestId("active-badge").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-active-profile")), "builtin-balanced");
    await page.locator(".toast", { hasText: "Deleted profile “Travel”" }).getByRole("button", { name: "Undo" }).click();
    await travel.getByTestId("active-badge").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-active-profile")), "custom-1");
    assert.deepEqual((await sent(page, "set_active_profile_id")).at(-1), { id: "custom-1" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows a failed apply and keeps the previous active profile", async () => {
    const { page, problems, context } = await openScreen("profiles", { fail: { apply_profile: "engine not running" } });
    await page.locator('[data-testid="profile-card"][data-id="builtin-strict"]').getByRole("button", { name: "Apply" }).click();
    await page.getByTestId("confirm").getByRole("button", { name: "Apply and replace" }).click();
    await page.locator(".toast", { hasText: "Couldn't apply Strict" }).waitFor();
    await page.locator('[data-testid="profile-card"][data-id="builtin-balanced"]').getByTestId("active-badge").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-active-profile")), null);
    assert.deepEqual(await sent(page, "set_active_profile_id"), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("imports a profile file, refusing a malformed one", async () => {
    const { page, problems, context } = await openScreen("profiles", {});
    const input = page.getByTestId("profile-file-input");
    await input.setInputFiles({ name: "bad.quarnelprofile", mimeType: "application/json", buffer: Buffer.from(JSON.stringify({ v: 1, profile: { name: "X", mode: "loose", rules: [] } })) });
    await page.locator(".toast", { hasText: 'Profile "mode" must be "permissive", "balanced", or "strict".' }).waitFor();
    await input.setInputFiles({ name: "ok.quarnelprofile", mimeType: "application/json", buffer: Buffer.from(JSON.stringify({ v: 1, profile: { name: "Home", mode: "permissive", rules: [] } })) });
    await page.locator(".toast", { hasText: "Imported “Home”" }).waitFor();
    await page.locator('[data-testid="profile-card"]', { hasText: "Home" }).waitFor();
    assert.equal(await page.getByTestId("profile-counts").textContent(), "4 total · 3 built-in · 1 custom");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("switches by schedule: a Wi-Fi schedule for the network the machine is on applies its profile", async () => {
    const { page, problems, context } = await openScreen("profiles", { statefulRules: true, answers: { current_network_name: "Office" } });
    await page.getByRole("button", { name: "Add schedule" }).click();
    const row = page.getByTestId("schedule");
    await row.getByLabel("Trigger").selectOption("wifi");
    await row.getByLabel("Profile to apply").selectOption("builtin-strict");
    await row.getByLabel("Wi-Fi name (SSID)").fill("Office");
    await page.locator(".toast", { hasText: "Applied Strict profile" }).filter({ hasText: "Switched automatically by your profile schedule." }).waitFor();
    assert.equal((await sent(page, "apply_profile"))[0].id, "builtin-strict");
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-active-profile")), "builtin-strict");
    assert.deepEqual(problems, []);
    await context.close();
  });
});
