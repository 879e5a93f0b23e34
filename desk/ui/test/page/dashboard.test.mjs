// The Dashboard in the real page with the mock shell: live and not-live
// states, the crash notice, the disconnect-all preview, tripwire failures, an
// export's escaping, and the Live Canvas's add, drag, resize and reset.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, setBox, downloadBytes } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();
// No slash in it: the process name is the path's last component.
const HOSTILE = `<img src=x onerror="alert(2)"><svg onload=alert(3)>.exe`;

const EVENTS = [
  { src: "10.0.0.5:50001", dst: "93.184.216.34:443", protocol: "Tcp", process_path: "C:\\tools\\curl.exe", domain: "example.com", verdict: "Accept", l7_protocol: "Https", direction: "Outbound" },
  { src: "10.0.0.5:50002", dst: "1.1.1.1:80", protocol: "Tcp", process_path: "C:\\tools\\curl.exe", verdict: "Accept", l7_protocol: "Http", direction: "Outbound" },
  { src: "10.0.0.5:50003", dst: "203.0.113.9:443", protocol: "Tcp", process_path: `C:\\apps\\${HOSTILE}`, domain: `<b>bad</b>.example`, verdict: "Block", direction: "Outbound" },
];

async function dashboard(bridgeOptions = {}, { events = EVENTS, init } = {}) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: bridgeOptions });
  if (init) await p.page.addInitScript(init);
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  if (events.length > 0) {
    await p.page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
    await p.page.evaluate((evs) => evs.forEach((e) => window.__mock.emit("packet-event", e)), events);
    await p.page.locator('[data-testid="kpi-flows"]', { hasText: String(events.length) }).waitFor();
  }
  return p;
}

const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n).map(([, a]) => a ?? null), name);

describe("the Dashboard", () => {
  it("is live with a running engine: posture, description and the cards", async () => {
    const { page, problems, context } = await dashboard();
    assert.equal(await page.getByTestId("posture-word").textContent(), "PROTECTED");
    assert.equal(await page.getByTestId("dash-description").textContent(), "Live overview · real engine");
    await page.getByTestId("dash-cards").waitFor();
    // Two classifiable outbound flows: https encrypted, http cleartext; the blocked one has no protocol.
    assert.equal(await page.getByTestId("egress-pct").textContent(), "50% encrypted · 2 flows");
    // The world-reachable RDP listener is the risky row and offers a Block rule.
    await page.getByTestId("card-surface").getByText("3 listening/bound sockets · 1 world-reachable — not a vulnerability scan.").waitFor();
    const risky = page.locator('[data-testid="card-surface"] li[data-risky]');
    assert.equal(await risky.count(), 1);
    await risky.getByRole("button", { name: "Block" }).click();
    const editor = page.getByTestId("rule-editor");
    await editor.waitFor();
    assert.equal(await editor.getByLabel("Name", { exact: true }).inputValue(), "Block inbound RDP 3389");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("waits for live data with no engine and no flows, and offers the elevated restart where it applies", async () => {
    const stopped = { engine_running: false, rules_count: 0, data_source: "conntrack", pipe_connected: false, last_heartbeat_ms: 0 };
    const waiting = await dashboard({ answers: { get_status: stopped } }, { events: [] });
    await waiting.page.getByTestId("dash-empty").getByText("Waiting for live data").waitFor();
    assert.equal(await waiting.page.getByTestId("posture-word").textContent(), "AT RISK");
    assert.equal(await waiting.page.getByTestId("dash-cards").count(), 0);
    assert.deepEqual(waiting.problems, []);
    await waiting.context.close();

    const unelevated = { dll_found_at: "C:\\q\\WinDivert.dll", dll_loadable: true, driver_service: "stopped", process_is_admin: false };
    const { page, problems, context } = await dashboard({ answers: { get_status: stopped, get_windivert_status: unelevated } }, { events: [] });
    const empty = page.getByTestId("dash-empty");
    await empty.getByText("Enforcement & detection need administrator").waitFor();
    await empty.getByRole("button", { name: "Restart as administrator" }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "relaunch_elevated"));
    assert.deepEqual(problems.filter((p) => !p.includes("relaunch_elevated")), []);
    await context.close();
  });

  it("shows the crash notice for a new report until dismissed, across a reload", async () => {
    const { page, problems, context } = await dashboard({ crashReports: [{ name: "crash-1765000000000.txt", contents: "panic" }] }, { events: [] });
    const notice = page.getByTestId("crash-notice");
    await notice.getByText("Quarnel closed unexpectedly last time").waitFor();
    await notice.getByRole("button", { name: "Dismiss crash notice" }).click();
    await notice.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-crash-notice-dismissed")), "crash-1765000000000.txt");
    await page.reload();
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "get_rust_diagnostics"));
    await page.getByTestId("dash-posture").waitFor();
    assert.equal(await notice.count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("recounts the disconnect preview on each option change without closing, then locks down and closes", async () => {
    const { page, problems, context } = await dashboard();
    const card = page.getByTestId("card-disconnect");
    await card.getByRole("button", { name: "Disconnect all" }).click();
    const count = card.getByTestId("disconnect-count");
    await count.getByText("This will force-close 5 TCP connection(s) across 3 app(s).").waitFor();
    await setBox(card.getByLabel(/Include remote-admin/), true);
    await count.getByText("This will force-close 6 TCP connection(s) across 4 app(s).").waitFor();
    await setBox(card.getByLabel(/Include VPN tunnels/), true);
    await count.getByText("This will force-close 8 TCP connection(s) across 5 app(s).").waitFor();
    await setBox(card.getByLabel(/Include remote-admin/), false);
    await count.getByText("This will force-close 7 TCP connection(s) across 4 app(s).").waitFor();
    let sent = await calls(page, "close_all_connections");
    assert.equal(sent.length, 4);
    assert.ok(sent.every((p) => p.args.dry_run === true), "only dry runs so far");
    assert.deepEqual(await calls(page, "set_lockdown"), []);

    await card.getByRole("button", { name: "Disconnect 7" }).click();
    const confirm = card.getByTestId("disconnect-confirm");
    await confirm.getByText("Force-close 7 TCP connection(s)?").waitFor();
    assert.equal((await calls(page, "close_all_connections")).length, 4, "asking closes nothing");
    await confirm.getByRole("button", { name: "Disconnect 7" }).click();
    await page.locator(".toast", { hasText: "Disconnected 7 connection(s)" }).waitFor();
    const order = await page.evaluate(() => window.__mock.calls.map(([c]) => c).filter((c) => c === "set_lockdown" || c === "close_all_connections"));
    assert.deepEqual(order.slice(-2), ["set_lockdown", "close_all_connections"]);
    sent = await calls(page, "close_all_connections");
    assert.deepEqual(sent.at(-1), { args: { include_remote_admin: false, include_vpn: true, dry_run: false } });
    assert.deepEqual(await calls(page, "set_lockdown"), [{ args: { enabled: true } }]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("reports a denied force-close as needing administrator", async () => {
    const denied = { eligible: 5, closed: 2, failed: 3, apps: 3, denied: 3, dry_run: false, supported: true };
    const { page, problems, context } = await dashboard({ answers: { close_all_connections: denied } });
    const card = page.getByTestId("card-disconnect");
    await card.getByRole("button", { name: "Disconnect all" }).click();
    await setBox(card.getByLabel(/Also enable Lockdown/), false);
    await card.getByRole("button", { name: "Disconnect 5" }).click();
    await card.getByTestId("disconnect-confirm").getByRole("button", { name: "Disconnect 5" }).click();
    await page.locator(".toast", { hasText: "Force-close needs administrator" }).getByText("Closed 2 of 5. Run Quarnel elevated to sever every connection.").waitFor();
    assert.deepEqual(await calls(page, "set_lockdown"), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("reports tripwire arm and disarm failures and keeps the state it had", async () => {
    const { page, problems, context } = await dashboard({ fail: { arm_canaries: "bind failed: access denied" } });
    const wires = page.getByTestId("tripwires");
    const status = wires.getByTestId("tripwire-status");
    assert.equal(await status.textContent(), "Off — arm decoy listeners to catch anything scanning this host.");
    await wires.getByRole("button", { name: "Arm" }).click();
    await page.locator(".toast", { hasText: "Couldn't arm the tripwires" }).getByText("No decoy ports were bound. Try again, or check Settings → Engine.").waitFor();
    assert.equal(await status.textContent(), "Off — arm decoy listeners to catch anything scanning this host.");
    assert.deepEqual(await calls(page, "arm_canaries"), [{ args: { ports: [] } }]);

    await page.evaluate(() => {
      window.__mock.fail("arm_canaries", null);
      window.__mock.fail("disarm_canaries", "still bound");
    });
    await wires.getByRole("button", { name: "Arm" }).click();
    // Armed now; a scan touches a decoy and the next status poll reports it.
    await page.evaluate(() =>
      window.__mock.answer("get_canary_status", { enabled: true, rows: [{ port: 2222, armed: true, touches: 1, last_touch_ms: 1765000000000, last_peer: "10.0.0.9:5555" }] }),
    );
    await status.getByText(/^1 decoy port\(s\) armed · last probe .* from 10\.0\.0\.9:5555 — tripwires, not honeypots/).waitFor();
    await wires.getByRole("button", { name: "Disarm" }).click();
    await page.locator(".toast", { hasText: "Couldn't disarm the tripwires" }).getByText("They may still be armed. Try again, or check Settings → Engine.").waitFor();
    assert.match(await status.textContent(), /^1 decoy port\(s\) armed/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("exports the security digest with every wire text escaped and no script", async () => {
    const { page, problems, context } = await dashboard();
    const card = page.getByTestId("card-digest");
    await card.getByText("3 observed · 1 blocked · 2 allowed").waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), card.getByRole("button", { name: "Export" }).click()]);
    assert.match(download.suggestedFilename(), /^quarnel-digest-\d{4}-\d{2}-\d{2}\.html$/);
    const html = await downloadBytes(download, "utf8");
    assert.match(html, /<title>Quarnel Security Digest<\/title>/);
    assert.doesNotMatch(html, /<script|<img|<svg|<b>/i);
    assert.ok(html.includes("&lt;img src=x onerror=&quot;alert(2)&quot;&gt;&lt;svg onload=alert(3)&gt;.exe"), "the hostile process name is escaped");
    assert.ok(html.includes("&lt;b&gt;bad&lt;/b&gt;.example"), "the hostile domain is escaped");

    const [posture] = await Promise.all([page.waitForEvent("download"), page.getByTestId("card-assessment").getByRole("button", { name: "Export" }).click()]);
    assert.match(posture.suggestedFilename(), /^quarnel-posture-\d{4}-\d{2}-\d{2}\.html$/);
    const text = await downloadBytes(posture, "utf8");
    assert.match(text, /Self-assessment of THIS host&#39;s Quarnel configuration — not a certification or audit\./);
    // Two of seven counted controls fail here (no per-app rule, no encrypted resolver); SIEM is n/a.
    assert.match(text, /Score: 71%/);
    assert.doesNotMatch(text, /<script/i);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("adds, drags, resizes and resets Live Canvas widgets, keeping the layout", async () => {
    const { page, problems, context } = await dashboard({}, { init: () => localStorage.setItem("quarnel-dashboard-globe-open", "0") });
    await page.getByTestId("workspace").getByRole("button", { name: /Workspace canvas/ }).click();
    const canvas = page.getByTestId("live-canvas");
    await canvas.waitFor();
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("quarnel-dashboard-canvas") ?? "null"));
    assert.equal(await canvas.locator(".dash-node").count(), 8);

    await canvas.getByLabel("Widget type").selectOption("dns-volume");
    await canvas.getByRole("button", { name: "Add widget" }).click();
    const added = canvas.locator('.dash-node[data-type="dns-volume"]');
    await added.waitFor();
    let layout = await stored();
    const node = layout.nodes.find((n) => n.type === "dns-volume");
    assert.match(node.id, /^dc-dns-volume-\d+$/);
    assert.deepEqual([node.w, node.h], [360, 240]);

    // Drag the first KPI far up and left: it stops at the board's corner.
    const handle = canvas.locator('.dash-node[data-node="kpi-rate"] [data-testid="node-handle"]');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x - 600, box.y - 400, { steps: 5 });
    await page.mouse.up();
    layout = await stored();
    assert.deepEqual(layout.nodes.find((n) => n.id === "kpi-rate").x, 0);
    assert.deepEqual(layout.nodes.find((n) => n.id === "kpi-rate").y, 0);

    // Resize the flows KPI by 100 × 50 pixels at zoom 1.
    const grip = canvas.locator('.dash-node[data-node="kpi-flows"] [data-testid="node-resize"]');
    const g = await grip.boundingBox();
    await page.mouse.move(g.x + 7, g.y + 7);
    await page.mouse.down();
    await page.mouse.move(g.x + 107, g.y + 57, { steps: 5 });
    await page.mouse.up();
    layout = await stored();
    const kpi = layout.nodes.find((n) => n.id === "kpi-flows");
    assert.deepEqual([kpi.w, kpi.h], [340, 242]);

    await canvas.getByRole("button", { name: "Reset" }).click();
    layout = await stored();
    assert.equal(layout.nodes.length, 8);
    assert.equal(await added.count(), 0);
    assert.deepEqual(layout.nodes.find((n) => n.id === "kpi-rate"), { id: "kpi-rate", type: "kpi-rate", x: 288, y: 24, w: 240, h: 192 });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
