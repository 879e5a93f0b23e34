// The guidance surfaces in the real page with the mock shell: onboarding
// resumed after a reload and then the DNS question once, the tour and What's
// New, the update notice through check, download, install and relaunch (and
// "Later" for one version only), lockdown enabled and lifted, the palette's
// themes and profiles, Help's linkable topics, About's diagnostics and the
// Dashboard's first-run callout.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { FIRST_START_SURFACES, openPage, downloadBytes, recordSurfaces, surfacesSeen } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

async function open(bridgeArg = {}, { guidance = false, init, path = "/" } = {}) {
  const p = await openPage(env.browser, { bridge: bridgeArg === null ? undefined : installMockBridge, bridgeArg: bridgeArg ?? undefined, guidance });
  if (guidance) await p.page.addInitScript(recordSurfaces, FIRST_START_SURFACES);
  if (init) await p.page.addInitScript(init);
  await p.page.goto(env.server.origin + path);
  await p.page.locator("section.screen").first().waitFor();
  return p;
}

const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n).map(([, a]) => a ?? null), name);
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

async function palette(page, query) {
  await page.keyboard.press("Control+Space");
  const box = page.getByRole("combobox", { name: "Command palette search" });
  await box.fill(query);
  return box;
}

describe("onboarding, the DNS question, the tour and What's New", () => {
  it("resumes onboarding after a reload, then asks the DNS question once", async () => {
    const capture = { dll_found_at: "C:\\Quarnel\\WinDivert.dll", dll_loadable: true, driver_service: "running", process_is_admin: true };
    const { page, problems, context } = await open({ answers: { get_dns_pin_consent: "unset", get_windivert_status: capture } }, { guidance: true });
    const dialog = page.getByTestId("onboarding");
    await dialog.waitFor();
    assert.equal(await page.getByTestId("onboarding-step").textContent(), "Step 1 of 4 · Welcome");
    await dialog.getByRole("button", { name: "Next" }).click();
    await page.getByTestId("onboarding-step").filter({ hasText: "Step 2 of 4 · Engine" }).waitFor();
    assert.equal(await stored(page, "quarnel-onboarding-step"), "1");
    // The consent question waits for onboarding.
    assert.equal(await page.getByTestId("dns-consent").count(), 0);

    await page.reload();
    await page.getByTestId("onboarding-step").filter({ hasText: "Step 2 of 4 · Engine" }).waitFor();
    await page.getByRole("button", { name: "Got it — continue" }).click();
    await page.getByTestId("onboarding-permission").and(page.locator('[data-state="granted"]')).waitFor();
    assert.equal(await stored(page, "quarnel-permission-granted"), "1");
    await dialog.getByRole("button", { name: "Next" }).click();
    await page.getByRole("radio", { name: /Strict/ }).click();
    assert.equal(await stored(page, "quarnel-onboarding-profile"), "strict");
    await dialog.getByRole("button", { name: "Finish" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await stored(page, "quarnel-onboarding-done"), "1");
    assert.equal(await stored(page, "quarnel-onboarding-step"), null);

    const consent = page.getByTestId("dns-consent");
    await consent.getByText("DNS filtering uses your system resolver").waitFor();
    await consent.getByText(/within about 90 seconds/).waitFor();
    await consent.getByRole("button", { name: "Keep DNS filtering on" }).click();
    await consent.waitFor({ state: "detached" });
    assert.deepEqual(await calls(page, "set_dns_pin_consent"), [{ args: { allow: true } }]);

    // Settled: What's New follows (this version never acknowledged), and replaying onboarding does not ask again.
    const news = page.getByTestId("whats-new");
    await news.getByText("What's new in Quarnel").waitFor();
    await news.getByRole("button", { name: "Got it" }).click();
    await news.waitFor({ state: "detached" });
    assert.equal(await stored(page, "quarnel-whats-new-seen"), "1.0.3");
    // The tour came last, once no dialog was open; Esc dismisses it for good.
    await page.getByTestId("tour").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("tour").waitFor({ state: "detached" });
    assert.equal(await stored(page, "quarnel-welcome-tour-seen"), "1");
    assert.equal((await calls(page, "get_dns_pin_consent")).length, 1);
    // One surface at a time, in this order (the reload started the watch again, at onboarding).
    assert.deepEqual(await surfacesSeen(page), { order: FIRST_START_SURFACES, together: [] });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("a stored step outside the steps starts at the first; skipping asks first; a failed consent write says so", async () => {
    const { page, problems, context } = await open(
      { answers: { get_dns_pin_consent: "unset" }, fail: { set_dns_pin_consent: "registry write denied" } },
      { guidance: true, init: () => localStorage.getItem("quarnel-onboarding-step") === null && localStorage.setItem("quarnel-onboarding-step", "9") },
    );
    await page.getByTestId("onboarding-step").filter({ hasText: "Step 1 of 4 · Welcome" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByText("Skip onboarding? You can replay it later from Settings.").waitFor();
    await page.getByRole("button", { name: "Skip", exact: true }).click();
    await page.getByTestId("onboarding").waitFor({ state: "detached" });
    assert.equal(await stored(page, "quarnel-onboarding-skipped"), "1");
    const consent = page.getByTestId("dns-consent");
    await consent.getByRole("button", { name: "Turn it off" }).click();
    await consent.getByText("Couldn't record your choice: registry write denied").waitFor();
    // Closing without a choice only settles the question for this page.
    await page.keyboard.press("Escape");
    await consent.waitFor({ state: "detached" });
    await page.getByTestId("whats-new").waitFor();
    // The tour waits its turn behind both dialogs.
    assert.equal(await page.getByTestId("tour").count(), 0);
    assert.deepEqual((await surfacesSeen(page)).together, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("the tour outlines its anchor and steps through", async () => {
    const { page, problems, context } = await open({}, { init: () => localStorage.removeItem("quarnel-welcome-tour-seen") });
    const tour = page.getByTestId("tour");
    await tour.getByText("Tour · step 1 of 9").waitFor();
    await page.getByTestId("tour-spotlight").waitFor();
    const [spot, nav] = await Promise.all([page.getByTestId("tour-spotlight").boundingBox(), page.locator('[data-tour="sidebar-nav"]').boundingBox()]);
    assert.ok(Math.abs(spot.x - (nav.x - 6)) <= 1 && Math.abs(spot.width - (nav.width + 12)) <= 1, `${JSON.stringify(spot)} around ${JSON.stringify(nav)}`);
    await tour.getByRole("button", { name: "Next" }).click();
    await tour.getByText("Dashboard — your traffic, right now 📡").waitFor();
    await tour.getByRole("button", { name: "Dismiss tour" }).click();
    await tour.waitFor({ state: "detached" });
    assert.equal(await stored(page, "quarnel-welcome-tour-seen"), "1");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the update notice", () => {
  const OFFER = { version: "1.0.4", notes: "Faster DNS.", date: "2026-12-20" };

  it("goes through check, progress, install and the relaunch request", async () => {
    const { page, problems, context } = await open({ answers: { check_update: OFFER }, hold: ["install_verified_update"] });
    const notice = page.getByTestId("update-notice");
    await notice.getByText("v1.0.4").waitFor();
    assert.deepEqual(await calls(page, "check_update"), [{ args: { channel: "stable" } }]);
    await notice.getByText("Active enforcement survives the swap via persistent WFP filters.").waitFor();
    await notice.getByRole("button", { name: "Install" }).click();
    await page.waitForFunction(() => window.__mock.isHeld("install_verified_update") && window.__mock.listening("update-progress") === 1);
    await page.evaluate(() => window.__mock.emit("update-progress", { downloaded: 50, total: 200 }));
    await notice.getByText("Downloading… 25%").waitFor();
    await page.evaluate(() => window.__mock.emit("update-progress", { downloaded: 900, total: 200 }));
    await notice.getByText("Downloading… 100%").waitFor();
    await page.evaluate(() => window.__mock.release("install_verified_update", null));
    await notice.getByText("Installed — relaunching…").waitFor();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "plugin:process|restart"));
    assert.deepEqual(await calls(page, "install_verified_update"), [{ args: { channel: "stable" } }]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("an install error keeps the current version; Later hides only that version", async () => {
    const { page, problems, context } = await open({ answers: { check_update: OFFER }, fail: { install_verified_update: "signature mismatch" } });
    const notice = page.getByTestId("update-notice");
    await notice.getByRole("button", { name: "Install" }).click();
    await notice.getByText("signature mismatch The current version is unaffected.").waitFor();
    await notice.getByRole("button", { name: "Later" }).click();
    await notice.waitFor({ state: "detached" });
    assert.equal(await stored(page, "quarnel-update-dismissed-1.0.4"), "1");
    // About checks again: the same version stays hidden, the next one shows.
    await (await palette(page, "go to about")).press("Enter");
    const state = page.getByTestId("update-state");
    await page.getByRole("button", { name: "Check for updates" }).click();
    await state.filter({ hasText: "1.0.4 is available — see the toast at bottom-left to install." }).waitFor();
    assert.equal(await notice.count(), 0);
    await page.evaluate(() => window.__mock.answer("check_update", { version: "1.0.5", notes: "", date: "" }));
    await page.getByRole("button", { name: "Check for updates" }).click();
    await notice.getByText("v1.0.5").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("outside the rollout bucket the check does not run; not offered by the shell, About says so", async () => {
    const deferred = await open({ answers: { check_update: OFFER } }, { init: () => localStorage.setItem("quarnel-rollout-percent", "0") });
    await (await palette(deferred.page, "go to about")).press("Enter");
    await deferred.page.getByTestId("update-state").filter({ hasText: "outside the current staged-rollout bucket" }).waitFor();
    assert.deepEqual(await calls(deferred.page, "check_update"), []);
    await deferred.context.close();

    const missing = await open({ fail: { check_update: "command check_update is not available yet in this build" } });
    await (await palette(missing.page, "go to about")).press("Enter");
    await missing.page.getByTestId("update-state").filter({ hasText: "Update check: not available yet in this build." }).waitFor();
    assert.equal(await missing.page.getByTestId("update-notice").count(), 0);
    assert.deepEqual(missing.problems, []);
    await missing.context.close();
  });
});

describe("the command palette and lockdown", () => {
  it("enables lockdown only with the typed word, and lifts it from the status bar", async () => {
    const { page, problems, context } = await open();
    await (await palette(page, "lockdown")).press("Enter");
    const dialog = page.getByTestId("lockdown-dialog");
    await dialog.getByText("Enable Lockdown mode?").waitFor();
    const word = dialog.getByRole("textbox", { name: "Type LOCKDOWN to confirm" });
    const enable = dialog.getByRole("button", { name: "Enable Lockdown" });
    await word.fill("LOCK");
    assert.equal(await enable.isDisabled(), true);
    await word.fill("lockdown ");
    await enable.click();
    await page.locator(".toast", { hasText: "Lockdown enabled" }).waitFor();
    assert.deepEqual(await calls(page, "set_lockdown"), [{ args: { enabled: true } }]);
    const chip = page.getByTestId("lockdown-chip");
    await chip.click();
    await page.locator(".toast", { hasText: "Lockdown lifted" }).waitFor();
    await chip.waitFor({ state: "detached" });
    assert.deepEqual((await calls(page, "set_lockdown")).at(-1), { args: { enabled: false } });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("a refused lockdown says that new connections are not blocked", async () => {
    const { page, context } = await open({ fail: { set_lockdown: "engine not running" } });
    await (await palette(page, "lockdown")).press("Enter");
    await page.getByRole("textbox", { name: "Type LOCKDOWN to confirm" }).fill("LOCKDOWN");
    await page.getByRole("button", { name: "Enable Lockdown" }).click();
    await page.locator(".toast", { hasText: "Lockdown failed to enable" }).filter({ hasText: "New outbound connections are NOT blocked." }).waitFor();
    assert.equal(await page.getByTestId("lockdown-dialog").count(), 1);
    await context.close();
  });

  it("switches theme and density, applies a profile and saves the rules as one", async () => {
    const { page, problems, context } = await open({ statefulRules: true });
    await (await palette(page, "theme: dracula")).press("Enter");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dracula");
    assert.equal(await stored(page, "quarnel-theme"), "dracula");
    await page.getByTestId("announce-polite").filter({ hasText: "Theme set to Dracula" }).waitFor();
    await palette(page, "theme: dracula");
    await page.getByRole("option", { name: "Theme: Dracula (current)" }).waitFor();
    await page.keyboard.press("Escape");
    await (await palette(page, "density: spacious")).press("Enter");
    await page.waitForFunction(() => document.documentElement.dataset.density === "spacious");

    await (await palette(page, "apply profile: strict")).press("Enter");
    await page.locator(".toast", { hasText: "Applied “Strict”" }).filter({ hasText: "6 rule(s) loaded" }).waitFor();
    assert.equal((await calls(page, "apply_profile"))[0].args.id, "builtin-strict");

    await (await palette(page, "save current rules")).press("Enter");
    const name = page.getByRole("textbox", { name: "Profile name" });
    assert.match(await name.inputValue(), /^Snapshot \d{4}-\d{2}-\d{2}$/);
    await name.fill("After strict");
    await name.press("Enter");
    await page.locator(".toast", { hasText: "Profile “After strict” saved" }).filter({ hasText: "6 rules captured" }).waitFor();
    const custom = JSON.parse(await stored(page, "quarnel-profiles-custom"));
    assert.equal(custom.at(-1).name, "After strict");
    assert.match(custom.at(-1).description, /^Rules snapshot from command palette on /);
    await palette(page, "zzqq");
    await page.getByText("No matches for zzqq").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("the shortcut sheet has its sections", async () => {
    const { page, context } = await open();
    await page.keyboard.press("?");
    for (const s of ["Global", "Switch panels", "Navigation history", "Shell rails", "View zoom", "Command palette"]) {
      await page.getByRole("region", { name: s }).waitFor();
    }
    await page.getByText("Toggle right rail (live signals)").waitFor();
    await context.close();
  });
});

describe("Help, About and the first-run callout", () => {
  it("Help opens the topic the address names and writes the chosen one back", async () => {
    const { page, problems, context } = await open({}, { path: "/?topic=rules" });
    await (await palette(page, "go to help")).press("Enter");
    await page.locator('[data-testid="help-topic"][data-topic="rules"]').waitFor();
    await page.getByRole("navigation", { name: "Help topics" }).getByRole("button", { name: "Geo Map" }).click();
    await page.locator('[data-testid="help-topic"][data-topic="geomap"]').waitFor();
    assert.equal(new URL(page.url()).searchParams.get("topic"), "geomap");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("exports diagnostics through the shell without secrets, or as a download outside it", async () => {
    const init = () => localStorage.setItem("quarnel-mcp-token", "tok-SECRET-123");
    const shell = await open({}, { init });
    await shell.page.evaluate(() => console.error("x".repeat(900)));
    await (await palette(shell.page, "go to about")).press("Enter");
    await shell.page.getByRole("button", { name: "Export diagnostics" }).click();
    await shell.page.locator(".toast", { hasText: "Diagnostics saved" }).waitFor();
    const [{ args }] = await calls(shell.page, "export_diagnostics_to_file");
    assert.match(args.default_name, /^quarnel-diagnostics-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.json$/);
    const bundle = JSON.parse(args.contents);
    assert.deepEqual(Object.keys(bundle), ["ts", "app", "build", "ua", "platform", "timezone", "theme", "density", "engine", "counts", "storage", "console_errors", "shell"]);
    assert.deepEqual(bundle.build, { mode: "release", in_shell: true });
    assert.equal(bundle.console_errors[0].text.length, 500);
    assert.ok(bundle.shell && typeof bundle.shell === "object");
    assert.doesNotMatch(args.contents, /tok-SECRET-123/);
    await shell.context.close();

    const browser = await open(null, { init });
    await (await palette(browser.page, "go to about")).press("Enter");
    const download = browser.page.waitForEvent("download");
    await browser.page.getByRole("button", { name: "Export diagnostics" }).click();
    const file = await download;
    assert.match(file.suggestedFilename(), /^quarnel-diagnostics-.*\.json$/);
    const text = await downloadBytes(file, "utf8");
    assert.equal(JSON.parse(text).shell, null);
    await browser.page.locator(".toast", { hasText: "Diagnostics exported" }).filter({ hasText: "Saved via browser download (no native dialog here)." }).waitFor();
    await browser.context.close();
  });

  it("the Dashboard's first-run callout shows until dismissed", async () => {
    const { page, problems, context } = await open({}, { init: () => localStorage.getItem("quarnel-first-run-callout") === "1" && localStorage.removeItem("quarnel-first-run-callout") });
    const callout = page.getByTestId("first-run-callout");
    await callout.waitFor();
    assert.match(await callout.locator("h3").textContent(), /^(Watching your real traffic|This is your real traffic — \d+ app\(s\) on the network right now|Waiting for a data source)$/);
    await callout.getByRole("button", { name: "Dismiss" }).click();
    await callout.waitFor({ state: "detached" });
    assert.equal(await stored(page, "quarnel-first-run-callout"), "1");
    assert.deepEqual(problems, []);
    await context.close();
  });
});
