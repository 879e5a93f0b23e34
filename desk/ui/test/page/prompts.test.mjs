import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

const PROMPT = {
  prompt_id: "41", process_name: "curl.exe", process_path: "C:\\tools\\curl.exe", src_ip: "10.0.0.5", src_port: 50123,
  dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp", direction: "Outbound", domain: "example.com", tls_sni: "example.com",
};

/** A shell page in interactive mode (or as `prefs` say), with the dashboard shown. */
async function promptPage({ prefs = { "quarnel-prompt-mode": "interactive" }, clock = false } = {}) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
  await p.page.addInitScript((kv) => {
    for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
  }, prefs);
  if (clock) await p.page.clock.install();
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.waitForFunction(() => window.__mock.listening("connection-prompt") === 1);
  return p;
}

const emit = (page, event, payload) => page.evaluate(([e, v]) => window.__mock.emit(e, v), [event, payload]);
const callsOf = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n), name);
const history = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("quarnel-prompt-history") ?? "[]"));

describe("connection prompts", () => {
  it("sends the stored mode at start and surfaces the window for the first prompt", async () => {
    const { page, problems, context } = await promptPage();
    assert.deepEqual((await callsOf(page, "set_prompt_mode"))[0], ["set_prompt_mode", { interactive: true }]);
    await emit(page, "connection-prompt", PROMPT);
    const strip = page.getByRole("alertdialog", { name: "New connection — action required" });
    await strip.waitFor();
    assert.match(await strip.textContent(), /curl\.exe/);
    assert.match(await strip.textContent(), /SNI: example\.com/);
    await emit(page, "connection-prompt", { ...PROMPT, prompt_id: "42", process_name: "git.exe" });
    await page.getByText("+1 more").waitFor();
    assert.equal((await callsOf(page, "surface_window")).length, 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  const HELD = { src_ip: "10.0.0.5", src_port: 50123, dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp" };

  it("collapses a process's connections into one inbox entry and blocks them in bulk (toast style, grouping on)", async () => {
    const { page, problems, context } = await promptPage();
    await emit(page, "connection-prompt", PROMPT);
    await emit(page, "connection-prompt", { ...PROMPT, prompt_id: "43", dst_ip: "1.1.1.1", src_port: 50200 });
    await emit(page, "connection-prompt", { ...PROMPT, prompt_id: "44", process_name: "git.exe", src_port: 50300 });
    const inbox = page.getByTestId("prompt-inbox");
    await inbox.locator('[data-prompt="41"]', { hasText: "2 connections" }).waitFor();
    await inbox.locator('[data-prompt="44"]', { hasText: "1 connection" }).waitFor();
    await inbox.getByRole("button", { name: "Block 2 from curl.exe" }).click();
    await inbox.locator('[data-prompt="41"]').waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "resolve_held_flow").length === 2);
    assert.deepEqual(await callsOf(page, "resolve_held_flow"), [
      ["resolve_held_flow", { args: { ...HELD, action: "block" } }],
      ["resolve_held_flow", { args: { ...HELD, dst_ip: "1.1.1.1", src_port: 50200, action: "block" } }],
    ]);
    assert.deepEqual((await history(page)).map((d) => [d.prompt_id, d.action]), [["43", "block"], ["41", "block"]]);
    // git.exe is now the head; with one connection left the inbox goes away.
    await page.locator('[data-testid="prompt"]', { hasText: "git.exe" }).waitFor();
    assert.equal(await page.getByTestId("prompt-inbox").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
  for (const [key, action, held] of [
    ["a", "allow", HELD],
    ["b", "block", { ...HELD, action: "block" }],
  ]) {
    it(`answers key ${key} with resolve_held_flow and a history entry`, async () => {
      const { page, problems, context } = await promptPage();
      await emit(page, "connection-prompt", PROMPT);
      await page.locator('[data-testid="prompt"]').waitFor();
      await page.keyboard.press(key);
      await page.locator('[data-testid="prompt"]').waitFor({ state: "detached" });
      await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "resolve_held_flow"));
      assert.deepEqual(await callsOf(page, "resolve_held_flow"), [["resolve_held_flow", { args: held }]]);
      assert.deepEqual((await history(page)).map((d) => d.action), [action]);
      assert.deepEqual(await callsOf(page, "add_rule"), []);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  it("turns the chosen scope of an always answer into a rule (S, host, IPv6)", async () => {
    const { page, problems, context } = await promptPage();
    await emit(page, "connection-prompt", { ...PROMPT, dst_ip: "2606:4700::1111", domain: null, tls_sni: null });
    await page.getByRole("radio", { name: "This host (any app)" }).click();
    await page.keyboard.press("s");
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "add_rule"));
    const [[, payload]] = await callsOf(page, "add_rule");
    assert.equal(payload.args.rule.id, "prompt-41");
    assert.equal(payload.args.rule.rule_type, "Allow");
    assert.equal(payload.args.rule.dst_ip, "2606:4700::1111/128");
    assert.equal(payload.args.rule.process_path, null);
    assert.equal(payload.args.rule.name, "Allow 2606:4700::1111");
    assert.deepEqual(await callsOf(page, "resolve_held_flow"), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("X for this app without a path warns and adds no rule", async () => {
    const { page, problems, context } = await promptPage();
    await emit(page, "connection-prompt", { ...PROMPT, process_path: "" });
    await page.getByRole("radio", { name: "This app (any host)" }).click();
    await page.keyboard.press("x");
    await page.locator(".toast", { hasText: "Couldn't block this app" }).waitFor();
    assert.deepEqual(await callsOf(page, "add_rule"), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("Esc dismisses without a command or a history entry", async () => {
    const { page, problems, context } = await promptPage();
    await emit(page, "connection-prompt", PROMPT);
    await page.locator('[data-testid="prompt"]').waitFor();
    await page.keyboard.press("Escape");
    await page.locator('[data-testid="prompt"]').waitFor({ state: "detached" });
    assert.deepEqual(await callsOf(page, "resolve_held_flow"), []);
    assert.deepEqual(await history(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("lets the countdown run out on a controlled clock: no command, no history", async () => {
    const { page, problems, context } = await promptPage({ clock: true });
    await emit(page, "connection-prompt", PROMPT);
    await page.locator('[data-testid="prompt"]').waitFor();
    await page.clock.runFor(5000);
    assert.match(await page.getByTestId("prompt-countdown").textContent(), /Auto-allows in 15s/);
    await page.clock.runFor(16_000);
    await page.locator('[data-testid="prompt"]').waitFor({ state: "detached" });
    assert.deepEqual(await callsOf(page, "resolve_held_flow"), []);
    assert.deepEqual(await callsOf(page, "add_rule"), []);
    assert.deepEqual(await history(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("ignores prompts in silent mode", async () => {
    const { page, problems, context } = await promptPage({ prefs: {} });
    await emit(page, "connection-prompt", PROMPT);
    await page.waitForTimeout(300);
    assert.equal(await page.locator('[data-testid="prompt"]').count(), 0);
    assert.deepEqual(await callsOf(page, "surface_window"), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the notification centre", () => {
  it("archives engine-event toasts and filters them by intent", async () => {
    const { page, problems, context } = await promptPage({ prefs: {} });
    await page.waitForFunction(() => window.__mock.listening("engine-mode") === 1);
    await emit(page, "engine-mode", "engine");
    await emit(page, "engine-mode", "stopped");
    await emit(page, "engine-mode", "pipe");
    await emit(page, "engine-restarted", null);
    await page.waitForFunction(() => document.querySelector('[data-testid="bell"] .bell-count')?.textContent === "3");
    await page.getByTestId("bell").click();
    const centre = page.getByTestId("notification-centre");
    await centre.waitFor();
    const count = (f) => centre.locator(`[data-filter="${f}"] .count`).textContent();
    assert.deepEqual(await Promise.all(["all", "error", "warn", "info", "success"].map(count)), ["3", "0", "1", "1", "1"]);
    await centre.locator('[data-filter="warn"]').click();
    assert.deepEqual(await centre.locator('[data-testid="centre-list"] li strong').allTextContents(), ["Engine stopped"]);
    await centre.locator('[data-filter="error"]').click();
    assert.equal(await centre.getByTestId("centre-empty").locator("strong").textContent(), "No Errors notifications");
    await page.keyboard.press("Escape");
    await centre.waitFor({ state: "detached" });
    assert.equal(await page.locator('[data-testid="bell"] .bell-count').textContent(), "0");
    assert.deepEqual(problems, []);
    await context.close();
  });
});
