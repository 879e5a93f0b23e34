import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, setBox } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

const EVENTS = [
  { src: "10.0.0.5:50001", dst: "93.184.216.34:443", protocol: "Tcp", process_path: "C:\\tools\\curl.exe", domain: "example.com", verdict: "Accept", pid: 11 },
  { src: "10.0.0.5:50002", dst: "1.1.1.1:443", protocol: "Tcp", process_path: "C:\\tools\\curl.exe", verdict: "Accept", pid: 11 },
  { src: "10.0.0.5:50003", dst: "8.8.8.8:53", protocol: "Udp", process_path: "C:\\Windows\\System32\\svchost.exe", verdict: "Accept", pid: 900 },
  { src: "10.0.0.5:50004", dst: "203.0.113.9:3389", protocol: "Tcp", process_path: "C:\\apps\\rdp.exe", verdict: "Block", pid: 77 },
];

async function livePage(bridgeOptions = {}) {
  const p = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: bridgeOptions });
  await p.page.goto(env.server.origin + "/");
  await p.page.locator('section.screen[data-panel="dashboard"]').waitFor();
  await p.page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
  await p.page.evaluate((evs) => evs.forEach((e) => window.__mock.emit("packet-event", e)), EVENTS);
  return p;
}

const open = async (page, panel) => {
  await page.locator(`nav.sidebar button.side-entry[data-panel="${panel}"]`).click();
  await page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
};
const rows = (page) => page.locator('section.screen[data-panel="connections"] .flow-body [role="row"]:not(.flow-head)');
const addRules = (page) => page.evaluate(() => window.__mock.calls.filter(([c]) => c === "add_rule").map(([, p]) => p.args.rule));

describe("the Connections screen", () => {
  it("filters by verdict and search, with removable chips", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "connections");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "4 flows");
    await page.getByLabel("Verdict", { exact: true }).selectOption("Block");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "1 of 4 flows");
    assert.match(await rows(page).first().textContent(), /rdp\.exe/);
    await page.getByRole("button", { name: "Remove verdict: Block" }).click();
    await page.getByLabel("Search").fill("example");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "1 of 4 flows");
    assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem("conn:filters"))), { search: "example" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("selects flows and bulk-blocks their apps and destinations once each", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "connections");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "4 flows");
    await page.getByRole("button", { name: "Select", exact: true }).click();
    await page.getByLabel("Verdict", { exact: true }).selectOption("");
    await page.getByLabel("Process", { exact: true }).selectOption("curl.exe");
    for (const box of await page.getByRole("checkbox", { name: "Select curl.exe" }).all()) await setBox(box, true);
    await page.getByTestId("bulk-bar").getByText("2 selected").waitFor();
    await page.getByRole("button", { name: "Block app(s)" }).click();
    await page.locator(".toast", { hasText: "Blocked 1 app(s)" }).waitFor();
    const apps = await addRules(page);
    assert.equal(apps.length, 1);
    assert.match(apps[0].id, /^app-block-\d+-[0-9a-z]{5}$/);
    assert.deepEqual(
      { name: apps[0].name, process_path: apps[0].process_path, rule_type: apps[0].rule_type, priority: apps[0].priority, domain: apps[0].domain, dst_ip: apps[0].dst_ip },
      { name: "Block curl.exe", process_path: "C:\\tools\\curl.exe", rule_type: "Block", priority: 10, domain: "", dst_ip: null },
    );
    // The same selection again: the app is now under an active Block rule.
    await page.getByRole("button", { name: "Select", exact: true }).click();
    for (const box of await page.getByRole("checkbox", { name: "Select curl.exe" }).all()) await setBox(box, true);
    await page.getByRole("button", { name: "Block app(s)" }).click();
    await page.locator(".toast", { hasText: "The app(s) already have active Block rules." }).waitFor();
    await page.getByRole("button", { name: "Select", exact: true }).click();
    for (const box of await page.getByRole("checkbox", { name: "Select curl.exe" }).all()) await setBox(box, true);
    await page.getByRole("button", { name: "Block dest(s)" }).click();
    await page.locator(".toast", { hasText: "Blocked 2 destination(s)" }).waitFor();
    const dests = (await addRules(page)).slice(1).map((r) => [r.name, r.dst_ip, r.dst_port]);
    assert.deepEqual(dests.sort(), [["Block 1.1.1.1", "1.1.1.1", null], ["Block 93.184.216.34", "93.184.216.34", null]]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("asks before blocking a core process from the entity menu; cancelling adds no rule", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "connections");
    const cell = page.locator('[role="cell"][data-col="process"]', { hasText: "svchost.exe" });
    await cell.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Block this app" }).click();
    const dialog = page.getByTestId("confirm");
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "Block svchost.exe?");
    await dialog.getByRole("button", { name: "Keep allowed" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await addRules(page), []);
    await cell.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Block this app" }).click();
    await page.getByTestId("confirm").getByRole("button", { name: "Block anyway" }).click();
    await page.locator(".toast", { hasText: "Blocked svchost.exe" }).waitFor();
    const made = await addRules(page);
    assert.equal(made.length, 1);
    assert.equal(made[0].process_path, "C:\\Windows\\System32\\svchost.exe");
    // Undo deletes the rule it made.
    await page.locator(".toast", { hasText: "Blocked svchost.exe" }).getByRole("button", { name: "Undo" }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "delete_rule"));
    const del = await page.evaluate(() => window.__mock.calls.find(([c]) => c === "delete_rule"));
    assert.deepEqual(del, ["delete_rule", { args: { rule_id: made[0].id } }]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens the detail sheet with its recorder and force-closes the app", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "connections");
    await rows(page).filter({ hasText: "rdp.exe" }).click();
    const sheet = page.getByTestId("detail-sheet");
    await sheet.waitFor();
    assert.equal(await sheet.getByTestId("flow-state").textContent(), "Blocked");
    await sheet.getByTestId("recorder-empty").waitFor();
    const logs = await page.evaluate(() => window.__mock.calls.find(([c]) => c === "get_recent_logs"));
    assert.deepEqual(logs, ["get_recent_logs", { args: { process_name: "rdp.exe", limit: 500 } }]);
    await sheet.getByRole("button", { name: /^Disconnect/ }).click();
    await page.getByTestId("confirm").getByRole("button", { name: "Disconnect" }).click();
    await page.locator(".toast", { hasText: "Disconnected rdp.exe" }).waitFor();
    const close = await page.evaluate(() => window.__mock.calls.find(([c]) => c === "close_app_connections"));
    assert.deepEqual(close, ["close_app_connections", { args: { pid: 77, include_remote_admin: false, include_vpn: false, dry_run: false } }]);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("Open in Inspector", () => {
  it("selects the flow the menu was opened on, steps with J and K, and clears", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "inspector");
    await page.getByTestId("inspector-empty").getByText("Inspect any connection").waitFor();
    await open(page, "connections");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "4 flows");
    const order = await rows(page).evaluateAll((rs) => rs.map((r) => r.getAttribute("data-uid")));
    const rdp = rows(page).filter({ hasText: "rdp.exe" });
    const uid = await rdp.getAttribute("data-uid");
    await rdp.locator('[data-col="verdict"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Open in Inspector" }).click();
    await page.locator('section.screen[data-panel="inspector"]').waitFor();
    const inspected = page.getByTestId("inspected");
    assert.equal(await inspected.getAttribute("data-uid"), uid);
    const details = page.getByTestId("flow-details");
    assert.match(await details.textContent(), /Processrdp\.exe.*VerdictBlock.*Destination203\.0\.113\.9:3389/);
    assert.match(await details.textContent(), /Closedno — live/);
    // J and K step through the list in its order (newest first); the ends disable their button. Flows that arrived
    // in the same millisecond keep their arrival order, so rdp.exe (the last sent) may be last in the list: step
    // away from it with the key that has a neighbour to go to, then back with the other.
    const at = order.indexOf(uid);
    const showing = (u) => page.waitForFunction((want) => document.querySelector('[data-testid="inspected"]')?.getAttribute("data-uid") === want, u);
    const [away, back, by] = at + 1 < order.length ? ["j", "k", 1] : ["k", "j", -1];
    await page.keyboard.press(away);
    await showing(order[at + by]);
    await page.keyboard.press(back);
    await showing(uid);
    for (let i = 0; i < order.length; i++) await page.keyboard.press("k");
    // The last key's step is drawn on the screen's next redraw, not by the time the key is sent.
    await showing(order[0]);
    assert.equal(await inspected.getAttribute("data-uid"), order[0]);
    assert.equal(await page.getByRole("button", { name: "Previous flow (K)" }).isDisabled(), true);
    await page.getByRole("button", { name: "Clear" }).click();
    await page.getByTestId("inspector-empty").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the grouped view", () => {
  it("shows each process's identity families and its allowed/blocked split", async () => {
    const { page, problems, context } = await livePage();
    await page.evaluate(() => window.__mock.emit("packet-event", {
      src: "10.0.0.5:50030", dst: "192.0.2.7:445", protocol: "Tcp", process_path: "C:\\tools\\curl.exe", verdict: "Accept", pid: 11, smb_share: "IPC$",
    }));
    await open(page, "connections");
    await page.getByRole("button", { name: "Group", exact: true }).click();
    const curl = page.locator('.group-card[data-process="curl.exe"]');
    await curl.waitFor();
    assert.equal(await curl.getByTestId("families").textContent(), " · shares & resources 1");
    assert.match(await curl.getByTestId("split").textContent(), /3 allowed \/ 0 blocked/);
    const rdp = page.locator('.group-card[data-process="rdp.exe"]');
    assert.equal(await rdp.getByTestId("families").textContent(), " · no deep-inspection identities");
    assert.match(await rdp.getByTestId("split").textContent(), /0 allowed \/ 1 blocked/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the grouped view at the flow bound", () => {
  it("draws only the lines in sight with every group open, and scrolls to the last one", async () => {
    const { page, problems, context } = await livePage();
    // 60 processes with 3 flows each (plus the four of the fixture): 184 flow lines once all are open.
    await page.evaluate(() => {
      for (let i = 0; i < 180; i++) {
        window.__mock.emit("packet-event", {
          src: `10.0.1.${i % 250}:${41000 + i}`, dst: `198.51.100.${i % 200}:443`, protocol: "Tcp",
          process_path: `C:\\apps\\app${String(i % 60).padStart(2, "0")}.exe`, verdict: "Accept", pid: 2000 + (i % 60),
        });
      }
    });
    await open(page, "connections");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "184 flows");
    await page.getByRole("button", { name: "Group", exact: true }).click();
    const view = page.getByTestId("grouped");
    await view.waitFor();
    await page.getByRole("button", { name: "Expand all" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="grouped"]')?.getAttribute("data-open-rows") === "184");
    assert.equal(await view.getAttribute("data-groups"), "63");
    const drawn = async () => page.locator(".group-body .group-flow").count();
    const atTop = await drawn();
    assert.ok(atTop > 0 && atTop < 60, `lines drawn at the top: ${atTop}`);
    const firstTop = await page.locator(".group-body .group-card").first().getAttribute("data-process");
    await page.locator(".group-body").evaluate((b) => (b.scrollTop = b.scrollHeight));
    // The window moves: the first header drawn is another process, and the last line is a flow of the last group.
    await page.waitForFunction((first) => document.querySelector(".group-body .group-card")?.getAttribute("data-process") !== first, firstTop);
    assert.ok((await drawn()) < 60);
    const last = page.locator(".group-body .group-flow").last();
    const process = await last.getAttribute("data-process");
    const box = await page.locator(".group-body").evaluate((b) => [b.scrollTop + b.clientHeight, b.scrollHeight]);
    assert.ok(box[0] >= box[1] - 1, `scrolled to the end: ${box}`);
    await last.getByRole("button").click();
    const sheet = page.getByTestId("detail-sheet");
    await sheet.waitFor();
    assert.equal(await sheet.getByRole("heading").first().textContent(), process);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the connection detail sheet's optional sections", () => {
  const INSPECTED = {
    src: "10.0.0.5:50020", dst: "198.51.100.80:8443", protocol: "Tcp", process_path: "C:\\tools\\fetch.exe", verdict: "Accept", pid: 31,
    l7_protocol: "Http", http_method: "GET", http_host: "files.example", http_path: "/a.zip", port_l7_mismatch: true,
    snmp_community: "s3cret-community", ip_ttl: 57, ssh_banner: "SSH-2.0-Test",
  };

  it("shows publisher, lineage, host name, first contact and the inspector's sections", async () => {
    const { page, problems, context } = await livePage({
      answers: {
        get_signature_info: { status: "signed", publisher: "Fetch Project", thumbprint: "AB12" },
        get_process_lineage: {
          target: { pid: 31, ppid: 5, name: "fetch.exe" }, parent: { pid: 5, ppid: 1, name: "cmd.exe" },
          children: [], siblings: [{ pid: 32, ppid: 5, name: "conhost.exe" }],
        },
        resolve_reverse_dns: "edge.example.net",
      },
    });
    await page.evaluate((e) => {
      localStorage.setItem("quarnel-reverse-dns-enabled", "1");
      window.__mock.emit("packet-event", e);
    }, INSPECTED);
    await open(page, "connections");
    await rows(page).filter({ hasText: "fetch.exe" }).click();
    const sheet = page.getByTestId("detail-sheet");
    await sheet.getByTestId("publisher").getByText("Signed — Fetch Project").waitFor();
    await sheet.getByTestId("lineage").getByText("cmd.exe (5)").waitFor();
    await sheet.getByTestId("lineage").getByText("conhost.exe (32)").waitFor();
    // Drawn as a tree: the parent at the root, the process and its sibling one level under it, the process marked.
    const tree = sheet.getByRole("tree", { name: "Process lineage" });
    const levels = await tree.locator('[role="treeitem"]').evaluateAll((items) =>
      items.map((li) => [li.getAttribute("data-pid"), li.getAttribute("data-role"), li.parentElement.closest('[role="treeitem"]')?.getAttribute("data-pid") ?? null]));
    assert.deepEqual(levels, [["5", "parent", null], ["31", "target", "5"], ["32", "sibling", "5"]]);
    assert.match(await tree.locator('[aria-current="true"]').textContent(), /^fetch\.exe \(31\)/);
    await sheet.getByText("edge.example.net").waitFor();
    assert.equal(await sheet.getByTestId("first-contact").textContent(), "First contact — fetch.exe reached a destination new to this session");
    assert.match(await sheet.getByTestId("port-mismatch").textContent(), /^Port mismatch: Http on port 8443/);
    assert.match(await sheet.locator('[data-section="HTTP request"]').textContent(), /GET.*files\.example.*\/a\.zip/);
    assert.match(await sheet.locator('[data-section="Service banners & tokens"]').textContent(), /SSH-2\.0-Test/);
    assert.match(await sheet.locator('[data-section="Credentials & auth"]').textContent(), /seen \(not shown\)/);
    assert.doesNotMatch(await sheet.textContent(), /s3cret/);
    const calls = await page.evaluate(() => window.__mock.calls.filter(([c]) => ["get_process_lineage", "resolve_reverse_dns", "get_signature_info"].includes(c)));
    assert.deepEqual(calls.sort(), [
      ["get_process_lineage", { pid: 31 }],
      ["get_signature_info", { path: "C:\\tools\\fetch.exe" }],
      ["resolve_reverse_dns", { ip: "198.51.100.80" }],
    ]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows lineage as unavailable when the shell lacks it and asks no host name unless turned on", async () => {
    const { page, problems, context } = await livePage();
    await page.evaluate((e) => window.__mock.emit("packet-event", e), INSPECTED);
    await open(page, "connections");
    await rows(page).filter({ hasText: "fetch.exe" }).click();
    const sheet = page.getByTestId("detail-sheet");
    assert.match(await sheet.getByTestId("lineage-unavailable").textContent(), /^Process lineage unavailable: unknown command: get_process_lineage/);
    assert.equal(await sheet.getByTestId("publisher").count(), 0);
    assert.equal(await page.evaluate(() => window.__mock.calls.filter(([c]) => c === "resolve_reverse_dns").length), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Connections table's columns", () => {
  it("shows, pins and sorts columns, keeps them for the session, and marks an estimated country", async () => {
    const geo = { country: "United States", country_code: "US", city: "", asn: 0, asn_org: "", lat: 0, lon: 0, source: "fallback" };
    const { page, problems, context } = await livePage({ answers: { get_geo_info: geo } });
    await page.evaluate(() => window.__mock.emit("packet-event", {
      src: "10.0.0.5:50010", dst: "192.0.2.44:443", protocol: "Tcp", process_path: "C:\\tools\\big.exe", verdict: "Accept", pid: 12,
      bytes_total: 900000, ja4: "t13d1516h2_8daaf6152771_e5627efa2ab1",
    }));
    await open(page, "connections");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "5 flows");
    const head = page.locator('.flow-head [role="columnheader"]');
    assert.equal(await page.locator('.flow-head [data-col="ja4"]').count(), 0);
    await page.getByRole("button", { name: "Columns" }).click();
    const list = page.getByTestId("column-list");
    await setBox(list.getByLabel("JA4", { exact: true }), true);
    await setBox(list.getByLabel("Country", { exact: true }), true);
    await list.getByRole("button", { name: "Pin Destination" }).click();
    // The header is drawn again on the next frame, not within the click.
    await page.waitForFunction(() => document.querySelector('.flow-head [role="columnheader"]')?.getAttribute("data-col") === "destination");
    assert.equal(await head.first().getAttribute("data-col"), "destination");
    await page.locator('.flow-head [data-col="bytes"] button').click();
    assert.equal(await page.locator('.flow-head [data-col="bytes"]').getAttribute("aria-sort"), "descending");
    const first = rows(page).first();
    assert.match(await first.locator('[data-col="ja4"]').textContent(), /^t13d1516h2_8daaf6152771_e5627efa2ab1$/);
    await first.locator('[data-col="country"] .estimated[title="estimated (built-in fallback table, no MaxMind DB installed)"]').waitFor();
    assert.equal(await first.locator('[data-col="destination"]').textContent(), "192.0.2.44");
    const stored = await page.evaluate(() => ["conn:column-visibility", "conn:column-pinning", "conn:sort"].map((k) => JSON.parse(sessionStorage.getItem(k))));
    assert.equal(stored[0].ja4, true);
    assert.deepEqual(stored.slice(1), [["destination"], { id: "bytes", desc: true }]);
    // Another screen and back: the choices hold.
    await open(page, "events");
    await open(page, "connections");
    assert.equal(await head.first().getAttribute("data-col"), "destination");
    assert.equal(await page.locator('.flow-head [data-col="ja4"]').count(), 1);
    assert.equal(await page.locator('.flow-head [data-col="bytes"]').getAttribute("aria-sort"), "descending");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Connections table's column widths and order", () => {
  const headIds = (page) => page.locator('.flow-head [role="columnheader"]').evaluateAll((hs) => hs.map((h) => h.getAttribute("data-col")));
  const widthOf = (page, id) => page.locator(`.flow-head [data-col="${id}"]`).evaluate((h) => Math.round(h.getBoundingClientRect().width));
  const stored = (page) => page.evaluate(() => ["conn:column-widths", "conn:column-order"].map((k) => JSON.parse(sessionStorage.getItem(k))));

  it("resizes by pointer and keys, reorders by dragging a header and from the picker, and keeps both", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "connections");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "4 flows");
    assert.deepEqual((await headIds(page)).slice(0, 3), ["process", "verdict", "severity"]);

    // Drag the Port header onto Process: Port takes its place.
    // The drag's events are sent as the browser sends them: a pointer-driven native drag races the page under load.
    const dt = await page.evaluateHandle(() => new window.DataTransfer());
    await page.locator('.flow-head [data-col="port"] .col-sort').dispatchEvent("dragstart", { dataTransfer: dt });
    await page.locator('.flow-head [data-col="process"]').dispatchEvent("dragover", { dataTransfer: dt });
    await page.locator('.flow-head [data-col="process"]').dispatchEvent("drop", { dataTransfer: dt });
    await page.waitForFunction(() => document.querySelector('.flow-head [role="columnheader"]')?.getAttribute("data-col") === "port");
    assert.deepEqual((await headIds(page)).slice(0, 3), ["port", "process", "verdict"]);
    assert.deepEqual((await stored(page))[1].slice(0, 3), ["port", "process", "verdict"]);
    // Sorting still answers a plain click on a header.
    await page.locator('.flow-head [data-col="port"] .col-sort').click();
    assert.equal(await page.locator('.flow-head [data-col="port"]').getAttribute("aria-sort"), "descending");

    // Drag the Destination edge 80 px wider: the cells follow the header.
    assert.equal(await widthOf(page, "destination"), 200);
    // The pointer's events are sent to the handle as the browser sends them (a real pointer races the page under load).
    const handle = page.getByRole("separator", { name: "Resize Destination" });
    const edge = await handle.boundingBox();
    const at = (dx) => ({ pointerId: 1, isPrimary: true, button: 0, buttons: 1, clientX: edge.x + edge.width / 2 + dx, clientY: edge.y + edge.height / 2 });
    await handle.dispatchEvent("pointerdown", at(0));
    await handle.dispatchEvent("pointermove", at(40));
    // While dragged the column is drawn at the new width but not yet kept.
    assert.equal(await widthOf(page, "destination"), 240);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("conn:column-widths")), null);
    await handle.dispatchEvent("pointermove", at(80));
    await handle.dispatchEvent("pointerup", { ...at(80), buttons: 0 });
    assert.equal(await widthOf(page, "destination"), 280);
    assert.equal(await rows(page).first().locator('[data-col="destination"]').evaluate((c) => Math.round(c.getBoundingClientRect().width)), 280);
    // Keys: Shift+ArrowLeft narrows Process by 40; the width never goes under the minimum.
    const procEdge = page.getByRole("separator", { name: "Resize Process" });
    await procEdge.focus();
    await page.keyboard.press("Shift+ArrowLeft");
    assert.equal(await widthOf(page, "process"), 130);
    for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowLeft");
    assert.equal(await procEdge.getAttribute("aria-valuenow"), "40");
    assert.deepEqual((await stored(page))[0], { destination: 280, process: 40 });
    // A double click returns a column to its default width.
    await procEdge.dblclick();
    assert.equal(await widthOf(page, "process"), 170);
    assert.deepEqual((await stored(page))[0], { destination: 280 });

    // The picker moves a column past its drawn neighbour; a pinned one stays among the pins.
    await page.getByRole("button", { name: "Columns" }).click();
    const list = page.getByTestId("column-list");
    await list.getByRole("button", { name: "Move Process left" }).click();
    assert.deepEqual((await headIds(page)).slice(0, 2), ["process", "port"]);
    await list.getByRole("button", { name: "Pin Age" }).click();
    assert.equal((await headIds(page))[0], "age");
    assert.equal(await list.getByRole("button", { name: "Move Age right" }).isDisabled(), true);

    // Another screen and back: widths and order hold.
    await open(page, "events");
    await open(page, "connections");
    assert.deepEqual((await headIds(page)).slice(0, 3), ["age", "process", "port"]);
    assert.equal(await widthOf(page, "destination"), 280);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the Events screen", () => {
  it("follows the page-wide process filter once its sync is turned on", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "connections");
    await page.getByTestId("proc-sync").click();
    await page.getByLabel("Process", { exact: true }).selectOption("curl.exe");
    await open(page, "events");
    const list = page.getByTestId("event-list");
    await list.getByText("rdp.exe").waitFor();
    const sync = page.getByTestId("proc-sync");
    assert.equal(await sync.textContent(), "Independent");
    await sync.click();
    assert.equal(await sync.textContent(), "Synced");
    await page.getByText("No events match your filters").waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quarnel-filter-sync:events")), "1");
    await page.getByRole("button", { name: "Remove proc: curl.exe" }).click();
    await list.getByText("rdp.exe").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows the interesting flows and leaves the Prompts tab when the source leaves engine mode", async () => {
    const { page, problems, context } = await livePage();
    await page.evaluate(() => window.__mock.emit("packet-event", {
      src: "10.0.0.5:50009", dst: "198.51.100.4:443", protocol: "Tcp", process_path: "C:\\apps\\ask.exe", verdict: "Prompt", pid: 5,
    }));
    await open(page, "events");
    await page.getByTestId("event-list").waitFor();
    const tab = page.getByRole("tab", { name: "Prompts" });
    await tab.click();
    assert.equal(await tab.getAttribute("aria-selected"), "true");
    await page.getByTestId("event-list").getByText("ask.exe").waitFor();
    // The engine status poll now reports the socket table as the source.
    await page.evaluate(() => {
      window.__QUARNEL_SHELL__.invoke = ((orig) => (c, p) =>
        c === "get_status"
          ? Promise.resolve({ engine_running: true, data_source: "conntrack", last_heartbeat_ms: Date.now() })
          : orig(c, p))(window.__QUARNEL_SHELL__.invoke.bind(window.__QUARNEL_SHELL__));
    });
    await page.waitForFunction(() => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent === "All");
    assert.equal(await tab.isDisabled(), true);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
