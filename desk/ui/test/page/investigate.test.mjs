import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { parquetReadObjects } from "hyparquet";
import { openPage, downloadBytes } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

const HOSTILE_SNI = '<b id="sni">evil</b>\u0007\u202e.test';
const HOSTILE_PROC = "<img src=x onerror=window.__pwned=1>\u202egpj.exe";
const QUOTED = "q'uo\"te\\back\u0001\u001b;--";

const EVENTS = [
  { src: "10.0.0.5:50001", dst: "93.184.216.34:443", protocol: "Tcp", process_path: `C:\\x\\${HOSTILE_PROC}`, tls_sni: HOSTILE_SNI, verdict: "Accept", pid: 11, direction: "Outbound" },
  { src: "10.0.0.5:50002", dst: "1.1.1.1:443", protocol: "Tcp", process_path: "C:\\tools\\curl.exe", domain: QUOTED, verdict: "Block", pid: 12 },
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
  return page.locator(`section.screen[data-panel="${panel}"]`).waitFor();
};

const downloaded = async (page, click) => {
  const [d] = await Promise.all([page.waitForEvent("download"), click()]);
  return { name: d.suggestedFilename(), bytes: await downloadBytes(d) };
};

describe("Inspector's Why?", () => {
  it("keeps a hostile SNI and process name as text on screen and in the copied evidence", async () => {
    const { page, problems, context } = await livePage();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.origin });
    await open(page, "connections");
    await page.waitForFunction(() => document.querySelector('[data-testid="flow-count"]')?.textContent === "2 flows");
    const row = page.locator('section.screen[data-panel="connections"] .flow-body [role="row"]:not(.flow-head)').filter({ hasNotText: "curl.exe" });
    await row.locator('[data-col="verdict"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Open in Inspector" }).click();
    await page.locator('section.screen[data-panel="inspector"]').waitFor();
    await page.getByRole("tab", { name: "Why?" }).click();
    const why = page.getByTestId("tab-why");
    await why.getByText("Why was this flow allowed?").waitFor();
    assert.equal(await page.locator("#sni").count(), 0);
    assert.equal(await why.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const text = await why.textContent();
    assert.ok(text.includes('TLS encrypted (SNI=<b id="sni">evil</b>'), text);
    assert.ok(text.includes("<img src=x onerror=window.__pwned=1>"), text);
    await why.getByRole("button", { name: "Copy evidence" }).click();
    await page.locator(".toast", { hasText: "Evidence copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.includes(`tls_sni: ${HOSTILE_SNI}\n`), copied);
    assert.ok(copied.includes(`process: ${HOSTILE_PROC}\n`), copied);
    assert.ok(copied.startsWith("# Quarnel Why? — flow "));
    // Without the command in this build, the AI summary says so in place.
    await why.getByRole("button", { name: "Generate AI summary" }).click();
    await why.getByTestId("ai-error").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("Analytics", () => {
  const runSql = async (page, sql) => {
    await page.getByTestId("sql-editor").fill(sql);
    await page.getByRole("button", { name: "Run (Ctrl+Enter)" }).click();
  };

  it("hands rows with quotes, backslashes and control characters back unchanged, and exports CSV and Parquet that read back", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "analytics");
    await page.waitForFunction(() => !/not built yet/.test(document.querySelector('[data-testid="freshness"]')?.textContent ?? "not built yet"), null, { timeout: 60_000 });
    await runSql(page, "SELECT hex(domain) AS h FROM connections WHERE domain IS NOT NULL AND domain <> ''");
    await page.getByTestId("result-meta").waitFor({ timeout: 60_000 });
    const hex = await page.locator('[data-testid="analytics-result"] tbody td').allTextContents();
    assert.deepEqual(hex, [Buffer.from(QUOTED, "utf8").toString("hex").toUpperCase()]);

    await runSql(page, `SELECT 'a,"b' AS t, 42 AS n, '=cmd' AS f, NULL AS z, ${"'" + QUOTED.replace(/'/g, "''") + "'"} AS q`);
    await page.getByTestId("result-meta").getByText("1 row(s) · 5 columns").waitFor();
    const csv = await downloaded(page, () => page.getByRole("button", { name: "CSV", exact: true }).click());
    assert.match(csv.name, /^quarnel-analytics-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.csv$/);
    assert.equal(csv.bytes.toString("utf8"), `t,n,f,z,q\n"a,""b",42,'=cmd,,"${QUOTED.replace(/"/g, '""')}"\n`);
    const pq = await downloaded(page, () => page.getByRole("button", { name: "Parquet", exact: true }).click());
    const file = pq.bytes.buffer.slice(pq.bytes.byteOffset, pq.bytes.byteOffset + pq.bytes.byteLength);
    assert.deepEqual(await parquetReadObjects({ file }), [{ t: 'a,"b', n: 42n, f: "=cmd", z: null, q: QUOTED }]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("cancels a query past a shortened limit with its message and stays usable", async () => {
    const { page, problems, context } = await livePage();
    await page.evaluate(() => sessionStorage.setItem("quarnel-analytics-timeout-ms", "400"));
    await open(page, "analytics");
    await runSql(page, "SELECT count(*) FROM range(100000) a, range(100000) b");
    await page.getByTestId("query-error").getByText("Query exceeded 30s timeout — cancelled").waitFor({ timeout: 60_000 });
    await page.locator(".toast", { hasText: "Query timed out" }).getByText("Cap is 30s.").waitFor();
    await runSql(page, "SELECT 7 AS seven");
    await page.getByTestId("result-meta").getByText("1 row(s) · 1 columns").waitFor({ timeout: 60_000 });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("refuses a cold range over 100,000 rows", async () => {
    const { page, context } = await livePage();
    await open(page, "analytics");
    await page.getByLabel("Row cap").fill("200000");
    await page.getByTestId("cold-range").getByRole("button", { name: "Apply" }).click();
    await page.getByTestId("cold-note").getByText("Row cap must be 1 to 100,000.").waitFor();
    assert.equal(await page.evaluate(() => window.__mock.calls.some(([c]) => c === "read_log_range")), false);
    await context.close();
  });
});

describe("Forensics bookmarks and notes", () => {
  it("round-trip through export and import, and a three-element note refuses the file", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "forensics");
    const events = page.getByTestId("forensics-events");
    await events.locator("li").nth(1).waitFor();
    await events.locator("li").first().getByRole("button", { name: "Bookmark" }).click();
    await page.getByTestId("scrubber").locator("button.bar").first().click();
    await page.getByRole("textbox", { name: /^Add note for / }).fill("looked at this");
    await page.getByRole("button", { name: "Save note" }).click();
    await page.getByTestId("note-list").getByText("looked at this").waitFor();
    const out = await downloaded(page, () => page.getByRole("button", { name: "Export", exact: true }).click());
    assert.match(out.name, /^quarnel-forensics-\d+\.json$/);
    const file = JSON.parse(out.bytes.toString("utf8"));
    assert.equal(file.version, 1);
    assert.equal(file.bookmarks.length, 1);
    assert.deepEqual(file.annotations.map(([, n]) => n), ["looked at this"]);
    assert.equal(typeof file.annotations[0][0], "number");

    await page.getByRole("button", { name: "Clear bookmarks" }).click();
    await page.waitForFunction(() => !document.querySelector('[data-testid="forensics-events"] [data-bookmarked]'));
    const input = page.getByTestId("forensics-import");
    await input.setInputFiles({ name: "f.json", mimeType: "application/json", buffer: out.bytes });
    await page.locator(".toast", { hasText: "1 new bookmark(s) (0 duplicate(s) skipped), 0 new note(s) imported." }).waitFor();
    await events.locator("[data-bookmarked]").first().waitFor();
    const bad = { ...file, bookmarks: ["another"], annotations: [[1, "a", "b"]] };
    await input.setInputFiles({ name: "bad.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(bad)) });
    await page.locator(".toast", { hasText: "Each annotation entry must be a 2-tuple [minuteMs, note]." }).waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("quarnel-forensics-bookmarks")));
    assert.deepEqual(stored, file.bookmarks);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("Geo Map", () => {
  const place = { country: "United States", country_code: "US", city: "Boston", asn: 15133, asn_org: "Edgecast", lat: 42.36, lon: -71.06, source: "mmdb" };
  for (const [name, table, counts, dots, note] of [
    ["with a GeoIP database", [["93.184.216.34", place]], "1 location(s) · 1 of 2 destinations geolocated", 1, false],
    ["without one", [], "0 location(s) · 0 of 2 destinations geolocated", 0, true],
  ]) {
    it(`draws the map and the globe ${name}`, async () => {
      const { page, problems, context } = await livePage({ answers: { get_geo_table: table, get_geo_info: null } });
      await open(page, "geomap");
      await page.getByTestId("geo-count").getByText(counts).waitFor();
      assert.equal(Number(await page.getByTestId("geo-map").getAttribute("data-dots")), dots);
      assert.equal(await page.getByTestId("geo-note").count(), note ? 1 : 0);
      if (dots > 0) await page.getByTestId("geo-countries").getByText("Dominant network: AS15133 Edgecast · 1 flows").waitFor();
      await page.getByRole("tab", { name: "Globe" }).click();
      const globe = page.getByTestId("globe");
      await globe.waitFor();
      assert.equal(Number(await globe.getAttribute("data-points")), dots);
      assert.equal(await globe.getAttribute("data-mode"), "points");
      await page.waitForFunction(() => document.querySelector('[data-testid="globe"] canvas') !== null, null, { timeout: 60_000 });
      assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-geo-view")), "globe");
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});

describe("Workspace board styles", () => {
  // The board is shared with the Dashboard's Live Canvas; opened first, ahead
  // of the Dashboard, it must bring its own styles. The Dashboard's stylesheet
  // is served empty so nothing of it can style the board by accident.
  it("apply when the Workspace is opened by a view link before the Dashboard", async () => {
    const { page, problems, context } = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
    await page.route(/\/assets\/Dashboard-[^/]*\.css$/, (route) => route.fulfill({ status: 200, contentType: "text/css", body: "" }));
    const payload = Buffer.from(JSON.stringify({ version: 1, panel: "workspace", filters: {} })).toString("base64url");
    await page.goto(env.server.origin + "/#view=" + payload);
    await page.locator('section.screen[data-panel="workspace"]').waitFor();
    const board = page.getByTestId("live-canvas");
    await board.locator(".dash-node").first().waitFor();
    const styles = await board.evaluate((el) => {
      const of = (sel) => getComputedStyle(el.querySelector(sel));
      return { viewport: of(".dash-viewport").overflow, node: of(".dash-node").position, resize: of(".dash-resize").cursor };
    });
    assert.deepEqual(styles, { viewport: "hidden", node: "absolute", resize: "nwse-resize" });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("Workspace layout files", () => {
  it("round-trip, and a wrong file is refused with its toast", async () => {
    const { page, problems, context } = await livePage();
    await open(page, "workspace");
    const board = page.getByTestId("live-canvas");
    await board.locator(".dash-node").first().waitFor();
    const before = await board.locator(".dash-node").count();
    const out = await downloaded(page, () => page.getByRole("button", { name: "Export layout" }).click());
    assert.match(out.name, /^quarnel-workspace-\d{4}-\d{2}-\d{2}\.json$/);
    for (let i = before; i > 0; i--) await board.locator(".dash-node").first().getByRole("button", { name: /^Remove / }).click();
    await page.getByTestId("workspace-empty").getByText("Your workspace is empty").waitFor();
    const input = page.getByTestId("workspace-import");
    await input.setInputFiles({ name: "mine.json", mimeType: "application/json", buffer: out.bytes });
    await page.locator(".toast", { hasText: "Workspace imported" }).getByText(`mine.json applied · ${before} nodes loaded.`).waitFor();
    assert.equal(await board.locator(".dash-node").count(), before);
    const wrong = { ...JSON.parse(out.bytes.toString("utf8")), version: 2 };
    await input.setInputFiles({ name: "wrong.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(wrong)) });
    await page
      .locator(".toast", { hasText: "Workspace import failed" })
      .getByText("wrong.json: not a valid Quarnel workspace layout (wrong shape or version).")
      .waitFor();
    assert.equal(await board.locator(".dash-node").count(), before);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
