import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, setBox } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

const dnsEvent = (port, domain, process = "C:\\tools\\curl.exe") => ({
  src: `10.0.0.5:${port}`, dst: "1.1.1.1:53", protocol: "Udp", process_path: process, verdict: "Accept", pid: 11, ...(domain === undefined ? {} : { domain }),
});

async function dnsPage(answers) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: { answers } });
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  return p;
}

const appended = (page) => page.evaluate(() => window.__mock.calls.filter(([c]) => c === "append_user_blocklist").map(([, p]) => p));

describe("the DNS log's bulk block", () => {
  it("adds each selected domain once, leaves out listed ones, and reports a failing one while trying the rest", async () => {
    const { page, problems, context } = await dnsPage({ get_user_blocklist: ["listed.example"] });
    // One domain's append fails; the others still go through.
    await page.evaluate(() => {
      const shell = window.__QUARNEL_SHELL__;
      const invoke = shell.invoke.bind(shell);
      shell.invoke = (c, p) => (c === "append_user_blocklist" && p?.args?.domain === "fails.example" ? (invoke(c, p), Promise.reject("list is read-only")) : invoke(c, p));
    });
    await page.evaluate((evs) => evs.forEach((e) => window.__mock.emit("packet-event", e)), [
      dnsEvent(50001, "A.Example"), dnsEvent(50002, "a.example"), dnsEvent(50003, "Listed.example"), dnsEvent(50004, "fails.example"),
      dnsEvent(50005, "b.example"), dnsEvent(50006),
    ]);
    await page.locator('nav.sidebar button.side-entry[data-panel="dns"]').click();
    const screen = page.locator('section.screen[data-panel="dns"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="dns-footer"]')?.textContent === "Showing 6 of 6");
    await screen.getByRole("button", { name: "Select", exact: true }).click();
    for (const box of await screen.getByRole("checkbox").all()) await setBox(box, true);
    await screen.getByTestId("bulk-bar").getByText("6 selected").waitFor();
    await screen.getByRole("button", { name: "Block domain" }).click();
    await page.locator(".toast", { hasText: "Blocked 2 domain(s)" }).waitFor();
    await page.locator(".toast", { hasText: "Couldn't block fails.example" }).getByText("list is read-only").waitFor();
    assert.deepEqual((await appended(page)).map((p) => p.args.domain).sort(), ["a.example", "b.example", "fails.example"]);
    assert.equal(await screen.getByTestId("bulk-bar").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("says there is nothing new to block when every selected row is listed or has no domain", async () => {
    const { page, problems, context } = await dnsPage({ get_user_blocklist: ["a.example"] });
    await page.evaluate((evs) => evs.forEach((e) => window.__mock.emit("packet-event", e)), [dnsEvent(50001, "a.example"), dnsEvent(50002)]);
    await page.locator('nav.sidebar button.side-entry[data-panel="dns"]').click();
    const screen = page.locator('section.screen[data-panel="dns"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="dns-footer"]')?.textContent === "Showing 2 of 2");
    await screen.getByRole("button", { name: "Select", exact: true }).click();
    for (const box of await screen.getByRole("checkbox").all()) await setBox(box, true);
    await screen.getByRole("button", { name: "Block domain" }).click();
    await page.locator(".toast", { hasText: "Nothing new to block" }).getByText("The domain(s) are already on your blocklist.").waitFor();
    assert.deepEqual(await appended(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

async function dnsSettings(bridge) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: bridge });
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.locator('nav.sidebar button.side-entry[data-panel="dns"]').click();
  const screen = p.page.locator('section.screen[data-panel="dns"]');
  await screen.getByRole("tab", { name: "Settings" }).click();
  return { ...p, screen };
}
const sentArgs = (page, command) => page.evaluate((c) => window.__mock.calls.filter(([n]) => n === c).map(([, p]) => p?.args), command);

describe("the DNS screen's Settings tab", () => {
  it("edits the allow and block lists with their error texts and draws hostile names as text", async () => {
    const hostile = "\u202Eexe.tset<img src=x onerror=alert(1)>.example";
    const { page, screen, problems, context } = await dnsSettings({ answers: { get_dns_allowlist: [], get_user_blocklist: ["ads.example", hostile], append_dns_allowlist: 1 } });
    const allow = screen.getByTestId("allowlist-card");
    const box = allow.getByLabel("Domain allowlist domain");
    await box.fill("bad domain");
    await allow.getByRole("button", { name: "Add" }).click();
    assert.equal(await allow.getByTestId("list-error").textContent(), "Invalid domain: 'bad domain'");
    // The shell lists the new entry once it took it.
    await page.evaluate(() => window.__mock.answer("get_dns_allowlist", ["example.com"]));
    await box.fill("  Example.COM ");
    await allow.getByRole("button", { name: "Add" }).click();
    await allow.locator('[data-domain="example.com"]').waitFor();
    assert.deepEqual(await sentArgs(page, "append_dns_allowlist"), [{ domain: "example.com" }]);
    await box.fill("example.com");
    await allow.getByRole("button", { name: "Add" }).click();
    assert.equal(await allow.getByTestId("list-error").textContent(), "'example.com' is already allowlisted");
    await page.evaluate(() => window.__mock.fail("append_dns_allowlist", "allowlist store is read-only"));
    await box.fill("cdn.example");
    await allow.getByRole("button", { name: "Add" }).click();
    await allow.getByTestId("list-error").filter({ hasText: "allowlist store is read-only" }).waitFor();

    const block = screen.getByTestId("blocklist-card");
    await block.getByLabel("Domain block list domain").fill("tracker.example");
    await block.getByRole("button", { name: "Add" }).click();
    await page.locator(".toast", { hasText: "Domain blocked" }).getByText("'tracker.example' added — DNS queries for it will be NXDOMAIN'd.").waitFor();
    await block.getByRole("button", { name: "Remove ads.example" }).click();
    await page.locator(".toast", { hasText: "Domain unblocked" }).getByText("'ads.example' removed from the user blocklist.").waitFor();
    assert.deepEqual(await sentArgs(page, "remove_user_blocklist"), [{ domain: "ads.example" }]);
    // The hostile entry is text: its direction override is a visible mark and no element is made from it.
    const entry = block.locator("li").filter({ hasText: "tset<img" });
    assert.equal(await entry.locator(".wire-mark").first().textContent(), "<RLO>");
    assert.equal(await screen.locator("img").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("stores each leak test, records one that could not run as failed to run, never as leaking, and the band keeps the last answer", async () => {
    const { page, screen, problems, context } = await dnsSettings({
      answers: { dns_leak_test: { verdict: "partial", summary: "1 of 2 resolvers bypass the proxy", provider_reached: true, probe_latency_ms: 12, probed_at_ms: 1_800_000_000_000 } },
    });
    const card = screen.getByTestId("leak-card");
    await card.getByRole("button", { name: "Run leak test" }).click();
    await card.getByTestId("leak-result").filter({ hasText: "partial — 1 of 2 resolvers bypass the proxy" }).waitFor();
    await page.evaluate(() => window.__mock.fail("dns_leak_test", "probe socket refused"));
    await card.getByRole("button", { name: "Re-run test" }).click();
    await card.locator('[data-testid="leak-result"][data-verdict="failed"]').filter({ hasText: "failed to run — probe socket refused" }).waitFor();
    assert.deepEqual(await card.getByTestId("leak-history").locator("li").evaluateAll((li) => li.map((e) => e.textContent.split(" · ")[1])), ["failed to run", "partial"]);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-dns-leak-history")));
    assert.deepEqual(stored.map((e) => e.verdict), ["partial", "failed"]);
    assert.equal(stored[0].at, 1_800_000_000_000);
    await screen.getByRole("tab", { name: "Monitor" }).click();
    assert.equal(await screen.getByTestId("posture-leak").textContent(), "partial · last run failed to run");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("writes the custom DoH list through the engine-settings helper, refusing a bad URL and reporting a refused write", async () => {
    const { page, screen, problems, context } = await dnsSettings({ answers: { set_dns_profile: null } });
    const card = screen.getByTestId("doh-card");
    const input = card.getByLabel("DoH URL");
    await input.fill("http://dns.example/dns-query");
    await card.getByRole("button", { name: "Add" }).click();
    assert.equal(await card.getByTestId("doh-error").textContent(), "DoH URL must start with https://");
    await input.fill("https://dns.one.example/dns-query");
    await card.getByRole("button", { name: "Add" }).click();
    await page.locator(".toast", { hasText: "DoH endpoint added" }).getByText("Added https://dns.one.example/dns-query — proxy hot-swapped on next query.").waitFor();
    assert.deepEqual(await sentArgs(page, "set_dns_profile"), [
      { profile_id: "custom-doh", dot_servers: [], doq_servers: [], doh_servers: ["https://dns.one.example/dns-query"], transport: "doh" },
    ]);
    // The shell announces the record it now holds; the card follows it.
    await page.evaluate(() => window.__mock.emit("settings-changed", { settings: { dns_doh_servers: ["https://dns.one.example/dns-query"] } }));
    await card.getByRole("button", { name: "Remove https://dns.one.example/dns-query" }).click();
    await page.locator(".toast", { hasText: "DoH endpoint removed" }).getByText("List is now empty; transport set to System.").waitFor();
    assert.equal((await sentArgs(page, "set_dns_profile")).at(-1).transport, "system");

    await page.evaluate(() => window.__mock.fail("set_dns_profile", "profile store is read-only"));
    await input.fill("https://dns.two.example/dns-query");
    await card.getByRole("button", { name: "Add" }).click();
    await page.locator(".toast", { hasText: "Custom DoH endpoints could not be set" }).getByText("profile store is read-only").waitFor();
    // The shell's record (read again after the refusal) holds no endpoint.
    await card.getByTestId("doh-entry").waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("counts blocked bypass attempts into the top offenders and sends the switch", async () => {
    const { page, screen, problems, context } = await dnsSettings({
      answers: {
        get_bypass_prevention: { enabled: true, blocked_total: 2, top_offenders: [{ name: "b.exe", count: 1 }], allowlist: ["corp-vpn.exe"], enforcement_active: true },
        set_bypass_prevention: null,
      },
    });
    const card = screen.getByTestId("bypass-card");
    await card.getByTestId("bypass-total").filter({ hasText: "2" }).waitFor();
    await page.evaluate(() => ["a.exe", "a.exe", "a.exe"].forEach((n) => window.__mock.emit("bypass-attempt-blocked", n)));
    await card.getByTestId("bypass-total").filter({ hasText: "5" }).waitFor();
    assert.deepEqual(await card.getByTestId("offenders").locator("li").allTextContents(), ["a.exe (3)", "b.exe (1)"]);
    await card.getByRole("switch", { name: "Bypass prevention" }).click();
    assert.deepEqual(await sentArgs(page, "set_bypass_prevention"), [{ enabled: false }]);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the live pipeline's judges", () => {
  it("raises a flow's severity for a risky domain and for a known-bad JA4 fingerprint", async () => {
    const { page, problems, context } = await dnsPage();
    const ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
    await page.evaluate((fp) => {
      window.__mock.emit("intel-match", { id: "intel-1", feed: "ThreatFox", matched_on: "ja4", matched_value: fp, dst_ip: "203.0.113.50", confidence: 90, created_at: 1 });
      window.__mock.emit("packet-event", { src: "10.0.0.5:50100", dst: "198.51.100.7:443", protocol: "Tcp", process_path: "C:\\x\\dropper.exe", verdict: "Accept", domain: "kq8z3xv9tpl2w7rn5hm.xyz", source: "engine" });
      window.__mock.emit("packet-event", { src: "10.0.0.5:50101", dst: "198.51.100.8:443", protocol: "Tcp", process_path: "C:\\x\\beacon.exe", verdict: "Accept", ja4: fp, source: "engine" });
      window.__mock.emit("packet-event", { src: "10.0.0.5:50102", dst: "93.184.216.34:443", protocol: "Tcp", process_path: "C:\\x\\ok.exe", verdict: "Accept", domain: "example.com", source: "engine" });
    }, ja4);
    await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').click();
    const severityOf = (proc) =>
      page.locator('section.screen[data-panel="connections"] .flow-body [role="row"]').filter({ hasText: proc }).locator('[data-col="severity"]');
    await severityOf("dropper.exe").filter({ hasText: "high" }).waitFor();
    await severityOf("beacon.exe").filter({ hasText: "high" }).waitFor();
    assert.equal(await severityOf("ok.exe").textContent(), "");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the DNS screen in the browser demo", () => {
  it("says which status exists only in the desktop app and keeps list edits in the page", async () => {
    const { page, problems, context } = await openPage(env.browser, {});
    await page.goto(env.server.origin + "/");
    await page.locator('nav.sidebar button.side-entry[data-panel="dns"]').click();
    const screen = page.locator('section.screen[data-panel="dns"]');
    assert.equal(
      await screen.getByTestId("posture-secure").textContent(),
      "Secure DNS: the real status exists only in the desktop application.",
    );
    await screen.getByRole("tab", { name: "Settings" }).click();
    await screen.getByTestId("hosts-card").getByText("Hosts file: the real status exists only in the desktop application.").waitFor();
    await screen.getByTestId("leak-card").getByRole("button", { name: "Run leak test" }).click();
    await screen.getByTestId("leak-card").locator('[data-testid="leak-result"][data-verdict="failed"]').getByText(/Browser mode/).waitFor();
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-dns-leak-history"))).map((e) => e.verdict), ["failed"]);
    const block = screen.getByTestId("blocklist-card");
    await block.getByLabel("Domain block list domain").fill("demo.example");
    await block.getByRole("button", { name: "Add" }).click();
    await block.locator('[data-domain="demo.example"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});
