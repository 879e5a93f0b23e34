import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, setBox } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

const CHROME = {
  id: "r-chrome", name: "Block chrome", rule_type: "Block", domain: "global", active: true, priority: 10,
  process_path: "chrome", dst_ip: null, dst_port: null, protocol: null, direction: null,
};
const CHROME_443 = {
  id: "r-chrome-443", name: "Block chrome 443", rule_type: "Block", domain: "global", active: true, priority: 20,
  process_path: "chrome.exe", dst_ip: null, dst_port: { min: 443, max: 443 }, protocol: null, direction: null,
};
const ALLOW_DNS = {
  id: "r-dns", name: "Allow DNS", rule_type: "Allow", domain: "global", active: true, priority: 30,
  process_path: null, dst_ip: null, dst_port: { min: 53, max: 53 }, protocol: "Udp", direction: null,
};

async function rulesPage(bridge = {}) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: { statefulRules: true, ...bridge } });
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.locator('nav.sidebar button.side-entry[data-panel="rules"]').click();
  await p.page.locator('section.screen[data-panel="rules"]').waitFor();
  return p;
}

const names = (page) => page.getByTestId("rule-row").locator(".rule-name bdi").allTextContents();
const sent = (page, command) => page.evaluate((c) => window.__mock.calls.filter(([n]) => n === c).map(([, p]) => p?.args), command);
const waitCalls = (page, command, n) =>
  page.waitForFunction(([c, k]) => window.__mock.calls.filter(([x]) => x === c).length >= k, [command, n]);
const waitNames = async (page, expected) => {
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('[data-testid="rule-row"] .rule-name bdi')].map((e) => e.textContent)) === JSON.stringify(want),
    expected,
  );
};

describe("the Rules screen", () => {
  it("creates, edits, reorders and deletes rules through the write path", async () => {
    const { page, problems, context } = await rulesPage({ answers: { get_rules: [CHROME, ALLOW_DNS] } });
    await waitNames(page, ["Block chrome", "Allow DNS"]);
    assert.equal(await page.getByTestId("rule-count").textContent(), "2 rule(s) · drag the handle to reorder priority");

    await page.getByRole("button", { name: "New rule" }).click();
    const editor = page.getByTestId("rule-editor");
    await editor.getByLabel("Name", { exact: true }).fill("Block telnet");
    await editor.getByLabel("Destination port", { exact: true }).fill("23");
    await editor.getByRole("button", { name: "Create rule" }).click();
    await editor.waitFor({ state: "detached" });
    await waitNames(page, ["Block chrome", "Allow DNS", "Block telnet"]);
    const [made] = await sent(page, "add_rule");
    assert.match(made.rule.id, /^rule-\d+-[0-9a-z]{6}$/);
    assert.deepEqual(
      { name: made.rule.name, rule_type: made.rule.rule_type, domain: made.rule.domain, priority: made.rule.priority, active: made.rule.active, dst_port: made.rule.dst_port },
      { name: "Block telnet", rule_type: "Block", domain: "global", priority: 1000, active: true, dst_port: { min: 23, max: 23 } },
    );

    // Editing keeps id, domain and priority; a range whose end is below its start is stored as one port.
    await page.getByRole("button", { name: "Edit Block telnet" }).click();
    await editor.getByLabel("Name", { exact: true }).fill("Block range");
    await editor.getByLabel("Destination port", { exact: true }).fill("500");
    await editor.getByLabel("…through (range)").fill("100");
    await editor.getByRole("button", { name: "Save changes" }).click();
    await editor.waitFor({ state: "detached" });
    await waitNames(page, ["Block chrome", "Allow DNS", "Block range"]);
    const edited = (await sent(page, "add_rule"))[1].rule;
    assert.equal(edited.id, made.rule.id);
    assert.equal(edited.priority, 1000);
    assert.deepEqual(edited.dst_port, { min: 500, max: 500 });

    // Keyboard drag: the last rule moves up one place.
    const handle = page.locator(`[data-rule-id="${made.rule.id}"] button[aria-label="Reorder rule"]`);
    await handle.focus();
    await page.keyboard.press("Space");
    await page.waitForFunction((id) => document.querySelector(`[data-rule-id="${id}"] .drag-handle`).getAttribute("aria-pressed") === "true", made.rule.id);
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction((id) => /translate3d\(0px, -/.test(document.querySelector(`[data-rule-id="${id}"]`).style.transform), made.rule.id);
    // The rule it passes moves down only once the drag knows what it is over; a drop before that changes nothing.
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll("[data-rule-id]")];
      return rows.length >= 2 && /translate3d\(0px, [1-9]/.test(rows[rows.length - 2].style.transform);
    });
    await page.keyboard.press("Space");
    await waitCalls(page, "reorder_rules", 1);
    assert.deepEqual((await sent(page, "reorder_rules"))[0], { rule_ids: ["r-chrome", made.rule.id, "r-dns"] });
    await waitNames(page, ["Block chrome", "Block range", "Allow DNS"]);

    // The switch sends set_rule_active.
    await setBox(page.getByRole("switch", { name: "Enable Allow DNS" }), false);
    await waitCalls(page, "set_rule_active", 1);
    assert.deepEqual((await sent(page, "set_rule_active"))[0], { rule_id: "r-dns", active: false });

    // Delete, then undo: the same rule goes back.
    await page.getByRole("button", { name: "Delete Block range" }).click();
    await waitNames(page, ["Block chrome", "Allow DNS"]);
    assert.deepEqual((await sent(page, "delete_rule"))[0], { rule_id: made.rule.id });
    await page.locator(".toast", { hasText: "Deleted 1 rule(s)" }).getByRole("button", { name: "Undo" }).click();
    await waitNames(page, ["Block chrome", "Block range", "Allow DNS"]);
    assert.equal((await sent(page, "add_rule")).at(-1).rule.id, made.rule.id);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows enforcement pills with their details and filters the list to the rules that need attention", async () => {
    const noTarget = { ...ALLOW_DNS, id: "r-none", name: "Block nothing", rule_type: "Block", dst_port: null, protocol: null, priority: 40 };
    const { page, problems, context } = await rulesPage({
      answers: { get_rules: [CHROME, ALLOW_DNS, noTarget], get_wfp_enforcer_status: { active: false }, get_rule_hits: { "r-chrome": 15400 } },
    });
    await waitNames(page, ["Block chrome", "Allow DNS", "Block nothing"]);
    const row = (id) => page.locator(`[data-rule-id="${id}"]`);
    await row("r-chrome").getByTestId("rule-hits").filter({ hasText: "15.4k hits since boot" }).waitFor();
    await row("r-chrome").getByTestId("enforcement-pill").filter({ hasText: "Armed" }).click();
    assert.match(await row("r-chrome").getByTestId("enforcement-detail").textContent(), /^Armed — not enforcing right now\./);
    assert.equal(await row("r-dns").getByTestId("enforcement-pill").count(), 0);
    assert.equal(await row("r-none").getByTestId("enforcement-pill").textContent(), "Not enforced");
    const summary = page.getByTestId("enforcement-summary");
    assert.equal(await summary.textContent(), "1 active rule(s) enforce nowhere (no match target). 0 more need deep inspection. Click to filter the list to them.");
    await summary.click();
    await waitNames(page, ["Block nothing"]);
    await summary.click();
    await page.getByLabel("Search rules").fill("chrome block");
    await waitNames(page, ["Block chrome"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows a refused write as its error and leaves the list unchanged", async () => {
    const refusal = "country RU is over the per-rule filter budget";
    const { page, problems, context } = await rulesPage({ answers: { get_rules: [CHROME] }, fail: { add_rule: refusal } });
    await waitNames(page, ["Block chrome"]);
    await page.getByRole("button", { name: "New rule" }).click();
    const editor = page.getByTestId("rule-editor");
    await editor.getByLabel("Name", { exact: true }).fill("Block RU");
    await editor.getByLabel("Process path (substring or glob)").fill("C:\\apps\\x.exe");
    await editor.getByRole("button", { name: "Create rule" }).click();
    assert.equal(await editor.getByTestId("editor-error").textContent(), refusal);
    await editor.getByRole("button", { name: "Cancel" }).click();
    await editor.waitFor({ state: "detached" });
    assert.deepEqual(await names(page), ["Block chrome"]);
    assert.equal((await sent(page, "add_rule")).length, 1);
    // A refused switch leaves the rule as it was, with the error shown.
    await page.evaluate(() => window.__mock.fail("set_rule_active", "engine not running"));
    await page.getByRole("switch", { name: "Enable Block chrome" }).click();
    await page.locator(".toast", { hasText: "Couldn't change rule" }).waitFor();
    assert.equal(await page.getByRole("switch", { name: "Enable Block chrome" }).isChecked(), true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("checks the editor's fields in order and reports shadowing", async () => {
    const { page, problems, context } = await rulesPage({ answers: { get_rules: [CHROME, CHROME_443] } });
    await waitNames(page, ["Block chrome", "Block chrome 443"]);
    await page.getByRole("button", { name: "Edit Block chrome 443" }).click();
    const editor = page.getByTestId("rule-editor");
    assert.match(
      await editor.getByTestId("shadowing").textContent(),
      /^This rule is shadowed by “Block chrome” — that rule already matches every event this one targets, so this rule will never fire\.$/,
    );
    await editor.getByLabel("Name", { exact: true }).fill("");
    await editor.getByRole("button", { name: "Save changes" }).click();
    assert.equal(await editor.getByTestId("editor-error").textContent(), "Name is required.");
    await editor.getByLabel("Name", { exact: true }).fill("x");
    await editor.getByLabel("Destination port", { exact: true }).fill("70000");
    await editor.getByRole("button", { name: "Save changes" }).click();
    assert.equal(await editor.getByTestId("editor-error").textContent(), "Port must be 0–65535.");
    assert.equal((await sent(page, "add_rule")).length, 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("previews an import, replaces with undo, merges, and refuses another version", async () => {
    const file = {
      v: 1, exported_at: 1, source_device: "laptop-7",
      rules: [
        { ...ALLOW_DNS, id: "imp-1", name: "Imported one" },
        { ...CHROME, id: "r-chrome", name: "Imported chrome" },
      ],
    };
    const { page, problems, context } = await rulesPage({
      answers: { get_rules: [CHROME, CHROME_443], import_rules_from_file: { path: "C:\\x\\team.qrules", contents: JSON.stringify({ ...file, v: 2 }) } },
    });
    await waitNames(page, ["Block chrome", "Block chrome 443"]);
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.locator(".toast", { hasText: "Unsupported .qrules version 2. Expected v1." }).waitFor();
    assert.equal(await page.getByTestId("import-preview").count(), 0);

    await page.evaluate((c) => window.__mock.answer("import_rules_from_file", { path: "C:\\x\\team.qrules", contents: c }), JSON.stringify(file));
    await page.getByRole("button", { name: "Import", exact: true }).click();
    const preview = page.getByTestId("import-preview");
    assert.equal(await preview.locator("h3").textContent(), "Import preview — 2 rule(s) from team.qrules");
    await preview.getByRole("button", { name: "Replace" }).click();
    await waitNames(page, ["Imported chrome", "Imported one"]);
    assert.deepEqual((await sent(page, "delete_rule")).map((a) => a.rule_id), ["r-chrome-443"]);
    const snaps = await page.evaluate(() => JSON.parse(localStorage.getItem("quarnel-rule-snapshots")));
    assert.equal(snaps.snaps[0].label, "Before team.qrules");
    assert.deepEqual(snaps.snaps[0].rules.map((r) => r.id), ["r-chrome", "r-chrome-443"]);
    await page.locator(".toast", { hasText: "Replaced 2 rule(s) with 2 from import" }).getByRole("button", { name: "Undo" }).click();
    await waitNames(page, ["Block chrome", "Block chrome 443"]);

    await page.getByRole("button", { name: "Import", exact: true }).click();
    await preview.getByRole("button", { name: "Merge" }).click();
    await waitNames(page, ["Imported chrome", "Block chrome 443", "Imported one"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("stages a pack inactive and adds a template active", async () => {
    const { page, problems, context } = await rulesPage();
    await page.getByTestId("rules-empty").waitFor();
    await page.getByRole("button", { name: "Packs" }).click();
    await page.getByRole("menuitem", { name: "Lateral-movement guard" }).click();
    await page.locator(".toast", { hasText: "All pack rules import disabled — review each one and enable what you want." }).waitFor();
    const pack = (await sent(page, "add_rule")).map((a) => a.rule);
    assert.deepEqual(pack.map((r) => [r.id.startsWith("pack-lateral-"), r.active, r.priority]), Array(5).fill([true, false, 1000]));
    assert.deepEqual(pack.map((r) => r.name), [
      "Block outbound TCP (445)", "Block outbound TCP (139)", "Block outbound TCP (135)", "Block outbound TCP (3389)", "Block outbound TCP (5985-5986)",
    ]);
    await page.getByRole("button", { name: "Templates" }).click();
    await page.getByRole("menuitem", { name: "Block QUIC (UDP 443)" }).click();
    await page.locator(".toast", { hasText: "Added Block QUIC (UDP 443)" }).waitFor();
    const quic = (await sent(page, "add_rule")).at(-1).rule;
    assert.deepEqual([quic.active, quic.priority, quic.protocol, quic.dst_port, quic.domain], [true, 1000, "Udp", { min: 443, max: 443 }, "global"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("exports the rules or the selection as a rule file through the save dialog", async () => {
    const { page, problems, context } = await rulesPage({ answers: { get_rules: [CHROME, ALLOW_DNS] } });
    await waitNames(page, ["Block chrome", "Allow DNS"]);
    await page.getByRole("button", { name: "Export", exact: true }).click();
    await page.locator(".toast", { hasText: "Exported 2 rule(s)" }).waitFor();
    const [all] = await sent(page, "export_rules_to_file");
    assert.match(all.default_name, /^quarnel-rules-\d{4}-\d{2}-\d{2}\.qrules$/);
    const doc = JSON.parse(all.contents);
    assert.equal(doc.v, 1);
    assert.equal(typeof doc.exported_at, "number");
    assert.deepEqual(doc.rules.map((r) => r.id), ["r-chrome", "r-dns"]);
    await setBox(page.getByRole("checkbox", { name: "Select Allow DNS" }), true);
    await page.getByTestId("rule-selection").getByRole("button", { name: "Export selected" }).click();
    await waitCalls(page, "export_rules_to_file", 2);
    assert.deepEqual(JSON.parse((await sent(page, "export_rules_to_file"))[1].contents).rules.map((r) => r.id), ["r-dns"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("adds an app profile with the broad-glob warning and shows a refused save", async () => {
    const { page, problems, context } = await rulesPage({ answers: { get_app_profiles: [] } });
    const section = page.getByTestId("app-profiles");
    await section.getByLabel("Profile name").fill("Browsers");
    await section.getByLabel("Executable glob").fill("*chrome*");
    assert.equal(await section.getByTestId("glob-warning").textContent(), "“*chrome*” matches any app whose path contains “chrome” — including unrelated apps");
    await section.getByLabel("Executable glob").fill("*\\chrome.exe");
    assert.equal(await section.getByTestId("glob-warning").count(), 0);
    await section.getByRole("button", { name: "Add" }).click();
    await page.locator(".toast", { hasText: "App profile added" }).filter({ hasText: "Browsers — default Block for *\\chrome.exe" }).waitFor();
    const [saved] = await sent(page, "set_app_profiles");
    assert.equal(saved.profiles.length, 1);
    assert.match(saved.profiles[0].id, /^prof-[0-9a-z]+-[0-9a-z]{6}$/);
    assert.deepEqual({ ...saved.profiles[0], id: "" }, { id: "", name: "Browsers", exe_glob: "*\\chrome.exe", default_action: "Block", rules: [], active: true });
    await page.evaluate(() => window.__mock.fail("set_app_profiles", "profile glob refused"));
    await section.getByRole("button", { name: "Default Block" }).click();
    await page.locator(".toast", { hasText: "Couldn't save app profiles" }).filter({ hasText: "profile glob refused" }).waitFor();
    assert.equal(await section.getByRole("button", { name: "Default Block" }).count(), 1);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
