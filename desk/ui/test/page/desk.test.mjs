// The page served by the real quarnel-desk, started headless the way an
// operator starts it: its embedded assets under its own policy header, the
// bridge script it installs, the real dispatcher answering the commands that
// exist, and its event stream. `make ui-test` names the program in
// QUARNEL_DESK_PROGRAM; without it (npm test alone, nothing built) this file
// has nothing to drive and says so.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { downloadBytes, launch, openPage } from "./browser.mjs";
import { deskMissing, deskScratch, removeScratch, startDesk } from "./desk.mjs";

describe("the page served by quarnel-desk", { skip: deskMissing() ?? false }, () => {
  let scratch;
  let desk;
  let address;
  let browser;

  before(async () => {
    scratch = await deskScratch();
    desk = await startDesk(scratch);
    address = desk.address;
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    if (desk) assert.equal(await desk.stop(), 0, `quarnel-desk ends cleanly on SIGTERM\n${desk.out.stderr}`);
    await removeScratch(scratch);
  });

  it("runs in the shell with the real dispatcher and event stream", async () => {
    const { page, problems, violations, context } = await openPage(browser);
    const response = await page.goto(address);
    assert.match(response.headers()["content-security-policy"], /script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    // The bridge took the secret from the address and removed it from sight.
    assert.equal(new URL(page.url()).hash, "");
    assert.equal(await page.evaluate(() => typeof window.__QUARNEL_SHELL__?.invoke), "function");

    const result = await page.evaluate(async () => {
      const shell = window.__QUARNEL_SHELL__;
      const changed = new Promise((resolve) => shell.listen("rules-changed", (payload) => resolve({ payload })));
      const rules = await shell.invoke("get_rules");
      const first = rules[0];
      await shell.invoke("set_rule_active", { args: { rule_id: first.id, active: !first.active } });
      const event = await Promise.race([changed, new Promise((r) => setTimeout(() => r("no event"), 20_000))]);
      const refused = await shell.invoke("plugin:window|set_size").then(() => "resolved", (e) => String(e));
      const version = await shell.invoke("plugin:app|version");
      const after = await shell.invoke("get_rules");
      return { count: rules.length, event, refused, version, toggled: after[0].active !== first.active };
    });
    assert.equal(result.count, 3, "the three seed rules");
    assert.deepEqual(result.event, { payload: null });
    assert.equal(result.toggled, true);
    assert.match(result.refused, /plugin:window\|set_size not allowed on window "main"/);
    assert.equal(result.version, "1.0.3");

    // A page of another origin reaches no command, even with the secret.
    const secret = new URL(address).hash.split("=")[1];
    const foreign = await globalThis.fetch(new URL("/__ipc", address), {
      method: "POST",
      headers: { Origin: "http://evil.example", "Quarnel-Secret": secret, "Quarnel-Command": "get_rules" },
    });
    assert.equal(foreign.status, 403);

    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("draws the Dashboard, Connections and Events screens over the real dispatcher without a page error", async () => {
    const { page, problems, violations, context } = await openPage(browser);
    await page.goto(address);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    // The socket table observes: the rail, the banner and the card say so alike.
    await page.waitForFunction(
      () =>
        document.querySelector('[data-testid="posture"]')?.textContent === "Observing" &&
        document.querySelector('[data-testid="banner-posture"]')?.textContent === "Observing" &&
        document.querySelector('[data-testid="posture-word"]')?.textContent === "MONITORING",
    );
    for (const panel of ["connections", "events", "dashboard"]) {
      await page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
      await page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
    }
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens the Investigate screens over the real dispatcher: the SQL engine runs under the program's policy", async () => {
    const { page, problems, violations, context } = await openPage(browser);
    await page.goto(address);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    for (const panel of ["inspector", "forensics", "geomap", "workspace", "network", "analytics"]) {
      await page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
      await page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
    }
    await page.waitForFunction(() => !/not built yet/.test(document.querySelector('[data-testid="freshness"]')?.textContent ?? "not built yet"), null, { timeout: 60_000 });
    await page.getByTestId("sql-editor").fill("SELECT count(*) AS n FROM rules");
    await page.getByRole("button", { name: "Run (Ctrl+Enter)" }).click();
    await page.getByTestId("result-meta").getByText("1 row(s) · 1 columns").waitFor({ timeout: 60_000 });
    // The archive read answers or says it is not in this build; never a made-up list.
    await page.getByTestId("cold-range").getByRole("button", { name: "Apply" }).click();
    await page.getByTestId("cold-note").filter({ hasText: /connections_cold holds \d+ row\(s\)\.|not available yet in this build|Cold load failed/ }).waitFor();
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("creates, switches, reorders and deletes rules on the Rules screen through the real rule commands", async () => {
    const { page, problems, violations, context } = await openPage(browser);
    await page.goto(address);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    const served = () => page.evaluate(async () => (await window.__QUARNEL_SHELL__.invoke("get_rules")).map((r) => r.name));
    const shown = () => page.getByTestId("rule-row").locator(".rule-name bdi").allTextContents();
    const settle = async (want) => {
      for (let i = 0; i < 100; i += 1) {
        const [a, b] = [await served(), await shown()];
        if (JSON.stringify(a) === JSON.stringify(want) && JSON.stringify(b) === JSON.stringify(want)) return;
        await page.waitForTimeout(100);
      }
      assert.deepEqual({ served: await served(), shown: await shown() }, { served: want, shown: want });
    };
    await page.locator('nav.sidebar button.side-entry[data-panel="rules"]').click();
    await page.locator('section.screen[data-panel="rules"]').waitFor();
    const seed = await served();
    assert.equal(seed.length, 3, "the three seed rules");
    await settle(seed);

    // A new rule from the editor is what the program then serves, last.
    await page.getByRole("button", { name: "New rule" }).click();
    const editor = page.getByTestId("rule-editor");
    await editor.getByLabel("Name", { exact: true }).fill("Block telnet");
    await editor.getByLabel("Destination port", { exact: true }).fill("23");
    await editor.getByRole("button", { name: "Create rule" }).click();
    await editor.waitFor({ state: "detached" });
    await settle([...seed, "Block telnet"]);

    // The switch reaches the program's rule (in the shell it flips once the program has answered).
    await page.getByRole("switch", { name: "Enable Block telnet" }).click();
    for (let i = 0; i < 100; i += 1) {
      const rules = await page.evaluate(() => window.__QUARNEL_SHELL__.invoke("get_rules"));
      if (rules.find((r) => r.name === "Block telnet")?.active === false) break;
      assert.ok(i < 99, "the program's rule was switched off");
      await page.waitForTimeout(100);
    }
    await page.waitForFunction(() => document.querySelector('input[aria-label="Enable Block telnet"]')?.checked === false);

    // Keyboard reorder: the new rule moves up one place in the program's order.
    const id = await page.evaluate(async () => (await window.__QUARNEL_SHELL__.invoke("get_rules")).find((r) => r.name === "Block telnet").id);
    await page.locator(`[data-rule-id="${id}"] button[aria-label="Reorder rule"]`).focus();
    await page.keyboard.press("Space");
    await page.waitForFunction((rid) => document.querySelector(`[data-rule-id="${rid}"] .drag-handle`).getAttribute("aria-pressed") === "true", id);
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction((rid) => /translate3d\(0px, -/.test(document.querySelector(`[data-rule-id="${rid}"]`).style.transform), id);
    // The rule it passes moves down only once the drag knows what it is over; a drop before that changes nothing.
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll("[data-rule-id]")];
      return rows.length >= 2 && /translate3d\(0px, [1-9]/.test(rows[rows.length - 2].style.transform);
    });
    await page.keyboard.press("Space");
    await settle([seed[0], seed[1], "Block telnet", seed[2]]);

    // Delete: gone from the screen and from the program.
    await page.getByRole("button", { name: "Delete Block telnet" }).click();
    await settle(seed);

    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("edits the DNS lists and bypass prevention on the DNS screen through the real commands", async () => {
    const { page, problems, violations, context } = await openPage(browser);
    await page.goto(address);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    const shell = (command) => page.evaluate((c) => window.__QUARNEL_SHELL__.invoke(c), command);
    await page.locator('nav.sidebar button.side-entry[data-panel="dns"]').click();
    const screen = page.locator('section.screen[data-panel="dns"]');
    await screen.getByRole("tab", { name: "Settings" }).click();

    const allow = screen.getByTestId("allowlist-card");
    await allow.getByLabel("Domain allowlist domain").fill("  Intranet.Example ");
    await allow.getByRole("button", { name: "Add" }).click();
    await allow.locator('[data-domain="intranet.example"]').waitFor();
    assert.ok((await shell("get_dns_allowlist")).includes("intranet.example"));

    const block = screen.getByTestId("blocklist-card");
    await block.getByLabel("Domain block list domain").fill("tracker.example");
    await block.getByRole("button", { name: "Add" }).click();
    await page.locator(".toast", { hasText: "Domain blocked" }).waitFor();
    await block.locator('[data-domain="tracker.example"]').waitFor();
    assert.ok((await shell("get_user_blocklist")).includes("tracker.example"));
    await block.getByRole("button", { name: "Remove tracker.example" }).click();
    try {
      await block.locator('[data-domain="tracker.example"]').waitFor({ state: "detached" });
    } catch (err) {
      // Seen once in about ten runs: say whether the program kept the name or the card kept a stale read.
      const program = JSON.stringify(await shell("get_user_blocklist"));
      throw new Error(`${err.message}\nprogram's list: ${program}\ncard: ${await block.innerText()}`, { cause: err });
    }
    assert.ok(!(await shell("get_user_blocklist")).includes("tracker.example"));

    const bypass = screen.getByTestId("bypass-card");
    const before = (await shell("get_bypass_prevention")).enabled;
    await bypass.getByRole("switch", { name: "Bypass prevention" }).click();
    for (let i = 0; (await shell("get_bypass_prevention")).enabled === before; i += 1) {
      assert.ok(i < 100, "the program's switch changed");
      await page.waitForTimeout(100);
    }
    await page.waitForFunction((on) => document.querySelector('input[aria-label="Bypass prevention"]')?.checked === on, !before);
    // The hosts card shows the file the program reads, with its filter, never a not-available note.
    const hosts = screen.getByTestId("hosts-card");
    await hosts.getByRole("textbox", { name: "Filter hosts entries" }).waitFor();
    const path = (await shell("get_hosts_file_entries")).path;
    assert.ok(typeof path === "string" && path.length > 0, `hosts file path: ${path}`);
    assert.match(await hosts.textContent(), /read-only here/);
    assert.doesNotMatch(await hosts.textContent(), /not available yet/);

    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("enables and lifts lockdown through the real dispatcher; an update check it does not offer is said in place", async () => {
    const { page, problems, violations, context } = await openPage(browser);
    await page.goto(address);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.keyboard.press("Control+Space");
    const search = page.getByRole("combobox", { name: "Command palette search" });
    await search.fill("lockdown");
    await search.press("Enter");
    await page.getByRole("textbox", { name: "Type LOCKDOWN to confirm" }).fill(" lockdown");
    await page.getByRole("button", { name: "Enable Lockdown" }).click();
    await page.locator(".toast", { hasText: "Lockdown enabled" }).waitFor();
    assert.equal((await page.evaluate(() => window.__QUARNEL_SHELL__.invoke("get_lockdown_status"))).enabled, true);
    await page.getByTestId("lockdown-chip").click();
    await page.locator(".toast", { hasText: "Lockdown lifted" }).waitFor();
    await page.getByTestId("lockdown-chip").waitFor({ state: "detached" });
    assert.equal((await page.evaluate(() => window.__QUARNEL_SHELL__.invoke("get_lockdown_status"))).enabled, false);

    await page.keyboard.press("Control+Space");
    await search.fill("go to about");
    await search.press("Enter");
    const state = page.getByTestId("update-state");
    await state.waitFor();
    await page.getByRole("button", { name: "Check for updates" }).click();
    // The page tests run with loopback only: the real check cannot reach the
    // update server, and says so in place (never "up to date").
    await page.locator('[data-testid="update-state"][data-state="unreachable"]').waitFor();
    assert.equal(await state.textContent(), "Couldn’t reach the update server. We’ll retry on next launch.");
    assert.equal(await page.getByTestId("update-notice").count(), 0);
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Settings, opened on a tab through the address, over the real dispatcher.
  const settingsAt = async (tab) => {
    const opened = await openPage(browser);
    const at = new URL(address);
    at.searchParams.set("settings", tab);
    await opened.page.goto(at.href);
    await opened.page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await opened.page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
    const screen = opened.page.locator('section.screen[data-panel="settings"]');
    await screen.getByTestId(`settings-${tab}`).waitFor();
    const shell = (command, payload) => opened.page.evaluate(([c, p]) => window.__QUARNEL_SHELL__.invoke(c, p), [command, payload]);
    // Polls the program until `test` holds for what `command` answers.
    const until = async (command, test, what) => {
      for (let i = 0; ; i += 1) {
        const reply = await shell(command);
        if (test(reply)) return reply;
        assert.ok(i < 100, `${what}: ${JSON.stringify(reply)}`);
        await opened.page.waitForTimeout(100);
      }
    };
    return { ...opened, screen, shell, until };
  };

  it("writes the Engine tab's settings into the program, and says the program's own words when it refuses one", async () => {
    const { page, problems, violations, context, screen, shell, until } = await settingsAt("engine");
    const before = await shell("get_engine_settings");
    await screen.getByRole("radio", { name: /Most-specific/ }).check();
    await until("get_engine_settings", (s) => s.conflict_policy === "most-specific", "conflict policy");
    await screen.getByRole("switch", { name: "Keep blocks active when Quarnel isn't running" }).click();
    await until("get_engine_settings", (s) => s.persistent_blocks_enabled === !before.persistent_blocks_enabled, "persistent blocks");
    await screen.getByRole("switch", { name: "Use deep packet inspection" }).click();
    await until("get_engine_settings", (s) => s.deep_inspection_enabled === !before.deep_inspection_enabled, "deep inspection");
    await screen.getByRole("switch", { name: /Capture loopback/ }).click();
    await until("get_engine_settings", (s) => s.capture_loopback_enabled === !before.capture_loopback_enabled, "capture loopback");

    // A DoT host the program refuses: its own text in the toast, its settings unchanged.
    await screen.getByRole("tab", { name: "Preferences" }).click();
    const provider = screen.getByTestId("provider-card");
    await provider.getByRole("button", { name: "Edit custom endpoints" }).click();
    await provider.getByLabel("DOT endpoints").fill("bad!host.example");
    await provider.getByRole("button", { name: "Use custom endpoints" }).click();
    await page.locator(".toast", { hasText: "DNS provider could not be set" }).filter({ hasText: "invalid DoT host: 'bad!host.example'" }).waitFor();
    const after = await shell("get_engine_settings");
    assert.equal(after.dns_profile_id, before.dns_profile_id);
    assert.deepEqual(after.dns_dot_servers, before.dns_dot_servers);
    // The card shows the program's record again, not the refused choice.
    assert.notEqual(after.dns_profile_id, "custom");
    await page.waitForFunction(() => !document.querySelector('[data-testid="provider-card"] input[type="radio"]:checked')?.closest("label")?.textContent?.startsWith("Custom"));

    // Back to the program's defaults for the tests after this one.
    await shell("reset_engine_settings");
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("sets the retention caps in the program and shows what it then answers", async () => {
    const { page, problems, violations, context, screen, shell, until } = await settingsAt("storage");
    const start = await shell("get_retention_status");
    const card = screen.getByTestId("retention-caps-card");
    await card.getByTestId("cap-days").filter({ hasText: `${start.max_days} days` }).waitFor();
    assert.equal(await card.getByLabel("Days to keep").inputValue(), String(start.max_days));
    assert.equal(await card.getByLabel("Disk cap (MiB)").inputValue(), String(Math.floor(start.max_bytes / 2 ** 20)));

    await card.getByLabel("Days to keep").fill("366");
    await card.getByRole("button", { name: "Save caps" }).click();
    await card.getByText("Enter a whole number of days from 1 to 365").waitFor();
    assert.equal((await shell("get_retention_status")).max_days, start.max_days, "a refused form sends nothing");

    await card.getByLabel("Days to keep").fill("14");
    await card.getByLabel("Disk cap (MiB)").fill("300");
    await card.getByRole("button", { name: "Save caps" }).click();
    await page.locator(".toast", { hasText: "Retention caps saved" }).filter({ hasText: "Keeping 14 days, at most 300.0 MB." }).waitFor();
    await until("get_retention_status", (r) => r.max_days === 14 && r.max_bytes === 300 * 2 ** 20, "caps in the program");
    await card.getByTestId("cap-days").filter({ hasText: "14 days" }).waitFor();
    assert.equal(await card.getByTestId("cap-bytes").textContent(), "300.0 MB");
    // The figures are the program's record, every key as it writes it.
    const figures = await screen.getByTestId("retention-card").textContent();
    assert.match(figures, /Sealed days/);
    assert.match(figures, /Events dropped\d+/);
    assert.doesNotMatch(figures, /could not be read|not available yet/);
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps the program's local API token masked until Show, never stored, and regenerates it", async () => {
    const { page, problems, violations, context, screen, shell, until } = await settingsAt("engine");
    // A token is minted without turning the listener on (no port is taken).
    const first = (await shell("get_mcp_server_status")).token;
    const regenerate = async (old) => {
      await screen.getByRole("button", { name: "Regenerate token" }).click();
      await page.locator(".toast", { hasText: "New token minted" }).last().waitFor();
      return (await until("get_mcp_server_status", (s) => typeof s.token === "string" && s.token.length === 64 && s.token !== old, "a new token")).token;
    };
    const minted = await regenerate(first);
    const token = screen.getByTestId("mcp-token");
    await page.waitForFunction(() => (document.querySelector('[data-testid="mcp-token"]')?.textContent ?? "").length > 0);
    assert.equal((await token.textContent()).includes(minted), false, "masked until Show");
    await screen.getByRole("button", { name: "Show" }).click();
    await page.waitForFunction((t) => document.querySelector('[data-testid="mcp-token"]')?.textContent === t, minted);
    const fresh = await regenerate(minted);
    await page.waitForFunction((t) => document.querySelector('[data-testid="mcp-token"]')?.textContent === t, fresh);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(stored.includes(minted) || stored.includes(fresh), false);
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("exports the settings file from the program's page and imports only the keys it may set", async () => {
    const { page, problems, violations, context, screen } = await settingsAt("about");
    await page.evaluate(() => {
      localStorage.setItem("quarnel-theme", "nord");
      localStorage.setItem("quarnel-update-channel", "stable");
    });
    const [download] = await Promise.all([page.waitForEvent("download"), screen.getByRole("button", { name: "Export settings" }).click()]);
    assert.match(download.suggestedFilename(), /^quarnel-settings-\d+\.json$/);
    const exported = JSON.parse(await downloadBytes(download, "utf8"));
    assert.equal(exported.version, 1);
    assert.equal(exported.keys["quarnel-theme"], "nord");
    assert.equal("quarnel-update-channel" in exported.keys, false);

    const crafted = { ...exported, keys: { ...exported.keys, "quarnel-theme": "dracula", "quarnel-update-channel": "beta" } };
    await screen.getByLabel("Import settings…").setInputFiles({ name: "s.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(crafted)) });
    await screen.getByTestId("settings-import-note").filter({ hasText: /^Imported \d+ setting\(s\)\. Reload the window to apply\. Skipped 1 key/ }).waitFor();
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem("quarnel-theme"), localStorage.getItem("quarnel-update-channel")]),
      ["dracula", "stable"],
    );
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("blocks the pre-paint script under the program's own header once its text changes", async () => {
    const { page, violations, context } = await openPage(browser);
    const origin = new URL(address).origin;
    await page.route(`${origin}/`, async (route) => {
      const original = await route.fetch();
      const body = (await original.text()).replace("var root =", "var  root =");
      await route.fulfill({ response: original, body });
    });
    await page.route("**/assets/*.js", (route) => route.abort());
    await page.addInitScript(() => localStorage.setItem("quarnel-theme", "nord"));
    const response = await page.goto(address);
    assert.match(response.headers()["content-security-policy"], /'sha256-/);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "quarnel-dark");
    assert.ok((await violations()).some((v) => v.startsWith("script-src")), "a script-src violation is reported");
    await context.close();
  });
});
