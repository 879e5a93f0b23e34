import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { launch, openPage } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { decodePng, distinctColours } from "./png.mjs";
import { dist } from "./harness.mjs";
import { serveDist } from "./server.mjs";

const shots = fileURLToPath(new URL("../../test-results/screens", import.meta.url));

const PANELS = [
  ["dashboard", "Dashboard"], ["connections", "Connections"], ["events", "Events"], ["dns", "DNS"],
  ["inspector", "Inspector"], ["forensics", "Forensics"], ["analytics", "Analytics"], ["geomap", "Geo Map"],
  ["workspace", "Workspace"], ["network", "Network"], ["threats", "Threats"], ["anomalies", "Anomalies"],
  ["intel", "Intel"], ["rules", "Rules"], ["forwarding", "Forwarding"], ["webhooks", "Webhooks"],
  ["profiles", "Profiles"], ["notifications", "Notifications"], ["settings", "Settings"], ["help", "Help"],
  ["about", "About"],
];

const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString("base64url");

let browser;
let server;
before(async () => {
  browser = await launch();
  server = await serveDist(dist);
  await mkdir(shots, { recursive: true });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function shellPage(bridgeOptions = {}, pageOptions = {}) {
  const p = await openPage(browser, { bridge: installMockBridge, bridgeArg: bridgeOptions, ...pageOptions });
  p.warnings = [];
  p.page.on("console", (m) => {
    if (m.type() === "warning") p.warnings.push(m.text());
  });
  return p;
}

const shownPanel = (page) => page.locator("section.screen").first().getAttribute("data-panel");

describe("the frame in the shell", () => {
  it("lists every screen in the sidebar and renders each one under the policy", async () => {
    const { page, problems, violations, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    const entries = await page.locator("nav.sidebar button.side-entry").evaluateAll((els) => els.map((e) => e.dataset.panel));
    assert.deepEqual(entries, PANELS.map(([id]) => id));

    for (const [id, label] of PANELS) {
      await page.locator(`nav.sidebar button.side-entry[data-panel="${id}"]`).click();
      const screen = page.locator(`section.screen[data-panel="${id}"]`);
      await screen.waitFor();
      assert.equal(await screen.locator("h1").textContent(), label);
      const png = await page.screenshot();
      await writeFile(`${shots}/${id}.png`, png);
      const image = decodePng(png);
      assert.equal(image.width, 1440);
      assert.ok(distinctColours(image) >= 16, `${id} renders more than a blank page`);
    }
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("sends arguments under args except for plain-key commands, and none to argument-free commands", async () => {
    const { page, problems, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "set_app_zoom"));
    const calls = await page.evaluate(() => window.__mock.calls);
    assert.deepEqual(calls.find(([c]) => c === "set_app_zoom"), ["set_app_zoom", { factor: 0.8 }]);
    for (const name of ["get_status", "get_engine_stats", "get_rules", "get_startup_warnings"]) {
      assert.deepEqual(calls.find(([c]) => c === name), [name], `${name} is sent without a payload`);
    }
    assert.ok(await page.evaluate(() => window.__mock.listening("packet-event")) === 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens the rule editor without a port from a start-up link with an out-of-range port", async () => {
    const { page, problems, context } = await shellPage({ startupLinks: ["quarnel://rule/new?dst_port=70000&type=block&name=x"] });
    await page.goto(server.origin + "/");
    const editor = page.locator('section.screen[data-panel="rules"] [data-testid="rule-editor"]');
    await editor.waitFor();
    const fields = await editor.locator("dl > div").evaluateAll((els) => els.map((e) => e.dataset.field));
    assert.deepEqual(fields, ["name", "action"]);
    assert.equal(await editor.locator('[data-field="action"] dd').textContent(), "block");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("follows deep links that arrive while running, and ignores ones that do not parse", async () => {
    const { page, problems, warnings, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.waitForFunction(() => window.__mock.listening("deep-link://new-url") === 1);
    await page.evaluate(() => window.__mock.emit("deep-link://new-url", ["quarnel://panel/geomap"]));
    await page.locator('section.screen[data-panel="geomap"]').waitFor();
    await page.evaluate(() => window.__mock.emit("deep-link://new-url", ["quarnel://panel/nowhere"]));
    await page.evaluate(() => window.__mock.emit("deep-link://new-url", ["quarnel://flow/f-7"]));
    await page.locator('section.screen[data-panel="inspector"]').waitFor();
    // The link's flow is selected even though this page never saw it.
    assert.equal(await page.getByTestId("inspected").getAttribute("data-uid"), "f-7");
    await page.getByText("This flow is no longer in the live list.").waitFor();
    assert.ok(warnings.some((w) => w.includes("unknown panel: nowhere")));
    const dnsLink = "quarnel://view/" + b64url({ version: 1, panel: "dns", filters: { search: "example" } });
    await page.evaluate((l) => window.__mock.emit("deep-link://new-url", [l]), dnsLink);
    await page.locator('section.screen[data-panel="dns"]').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("dns:filters")), '{"search":"example"}');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("refuses a version-2 view link and removes the fragment", async () => {
    const { page, problems, warnings, context } = await shellPage();
    await page.goto(server.origin + "/#view=" + b64url({ version: 2, panel: "dns", filters: {} }));
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.waitForFunction(() => window.location.hash === "");
    assert.ok(warnings.some((w) => w.includes("Unsupported view-link version: 2")), warnings.join("\n"));
    await page.locator(".toast", { hasText: "Link not opened" }).filter({ hasText: "Unsupported view-link version: 2" }).waitFor();
    assert.equal(await shownPanel(page), "dashboard");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens a browser view link with its filters", async () => {
    const { page, problems, context } = await shellPage();
    await page.goto(server.origin + "/#view=" + b64url({ version: 1, panel: "connections", filters: { verdict: "Block" } }));
    await page.locator('section.screen[data-panel="connections"]').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("conn:filters")), '{"verdict":"Block"}');
    assert.equal(await page.evaluate(() => window.location.hash), "");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens screens with Ctrl+digits, but not while typing in a search box", async () => {
    const { page, problems, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.keyboard.press("Control+/");
    const search = page.locator("input.side-search");
    await search.waitFor();
    await search.focus();
    await page.keyboard.press("Control+3");
    await page.waitForTimeout(200);
    assert.equal(await shownPanel(page), "dashboard");
    await search.press("Escape");
    await page.locator("body").click({ position: { x: 700, y: 400 } });
    await page.keyboard.press("Control+3");
    await page.locator('section.screen[data-panel="events"]').waitFor();
    await page.keyboard.press("Control+0");
    await page.locator('section.screen[data-panel="geomap"]').waitFor();
    await page.keyboard.press("Alt+ArrowLeft");
    await page.locator('section.screen[data-panel="events"]').waitFor();
    await page.keyboard.press("Alt+ArrowRight");
    await page.locator('section.screen[data-panel="geomap"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows start-up warnings and the engine banner", async () => {
    const { page, problems, context } = await shellPage({ startupWarnings: ["DNS port 53 is taken by another program"] });
    await page.goto(server.origin + "/");
    const toast = page.locator(".toast", { hasText: "Startup warning" });
    await toast.waitFor();
    assert.match(await toast.textContent(), /DNS port 53 is taken by another program/);
    const banner = page.locator('[data-testid="engine-banner"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="engine-banner"] strong')?.textContent === "Engine active");
    assert.match(await banner.textContent(), /Engine active — monitoring for traffic \(blocking requires Administrator\)\./);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("renders wire text as text, never as markup", async () => {
    const { page, problems, violations, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.waitForFunction(() => window.__mock.listening("deep-link://new-url") === 1);
    const hostile = "<img src=x onerror=\"window.__pwned=1\">";
    await page.evaluate((h) => window.__mock.emit("deep-link://new-url", [`quarnel://rule/new?name=${encodeURIComponent(h)}`]), hostile);
    const dd = page.locator('[data-testid="rule-editor"] [data-field="name"] dd');
    await dd.waitFor();
    assert.equal(await dd.textContent(), hostile);
    assert.equal(await dd.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("loads every drawing package and the SQL engine's WebAssembly under the policy", async () => {
    const { page, problems, violations, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.keyboard.press("Alt+p");
    await page.locator('[data-testid="devhud-check"]').click();
    await page.waitForFunction(
      () => [...document.querySelectorAll(".lib-checks tr")].every((r) => r.dataset.state === "ok" || r.dataset.state === "failed"),
      null,
      { timeout: 60_000 },
    );
    const rows = await page.locator(".lib-checks tr").evaluateAll((els) =>
      els.map((e) => [e.dataset.kind, e.dataset.state, e.lastElementChild.textContent]));
    for (const [kind, state, detail] of rows) assert.equal(state, "ok", `${kind}: ${detail}`);
    const detail = (kind) => rows.find(([k]) => k === kind)[2];
    assert.equal(detail("in-browser SQL engine"), "ok: 42; replaced table has 3 rows; long query cancelled (engine kept); csv answer|42");
    assert.equal(detail("HTML sanitiser"), "ok: <b>ok</b><a>x</a>");
    assert.equal(detail("CSV parser"), 'ok: [["a","b"],["1","x,y"]]');
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the frame's preferences and overlays", () => {
  it("follows a theme chosen in another window of the page", async () => {
    const { page, context, problems } = await openPage(browser);
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    const other = await context.newPage();
    await other.goto(server.origin + "/");
    await other.evaluate(() => localStorage.setItem("quarnel-theme", "dracula"));
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dracula");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens split view from the command palette and leaves it for a link", async () => {
    const { page, problems, violations, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.keyboard.press("Control+Space");
    await page.locator(".palette").getByRole("option", { name: "Split view (two panels)" }).click();
    await page.locator('.split section.screen[data-panel="connections"]').waitFor();
    await page.locator('.split section.screen[data-panel="dns"]').waitFor();
    const divider = page.locator(".split-divider");
    await divider.focus();
    await page.keyboard.press("End");
    assert.equal(await divider.getAttribute("aria-valuenow"), "80");
    await divider.dblclick();
    assert.equal(await divider.getAttribute("aria-valuenow"), "50");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-split")));
    assert.deepEqual(stored, { enabled: true, left: "connections", right: "dns", ratio: 0.5 });
    await page.waitForFunction(() => window.__mock.listening("deep-link://new-url") === 1);
    await page.evaluate(() => window.__mock.emit("deep-link://new-url", ["quarnel://panel/threats"]));
    await page.locator('section.screen[data-panel="threats"]').waitFor();
    assert.equal(await page.locator(".split").count(), 0);
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("live data in the frame", () => {
  it("folds packet events into the store and drills into blocked flows from the ribbon", async () => {
    const { page, problems, violations, context } = await shellPage();
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.waitForFunction(() => window.__mock.listening("packet-event") === 1);
    await page.evaluate(() => {
      const now = Date.now();
      for (let i = 0; i < 5; i++) {
        window.__mock.emit("packet-event", {
          src: `10.0.0.2:${40000 + i}`, dst: "203.0.113.9:443", dst_port: 443, protocol: "Tcp",
          verdict: i < 2 ? "Block" : "Accept", timestamp_ms: now, process_path: "/usr/bin/curl", source: "engine",
        });
      }
    });
    const ribbon = page.locator('[data-testid="alert-ribbon"] button', { hasText: "blocked flows this session" });
    await ribbon.waitFor();
    assert.equal(await ribbon.textContent(), "2 blocked flows this session — click to filter");
    await page.waitForFunction(() => document.querySelector(".status-bar")?.textContent.includes("5 flows"));
    assert.equal(await page.locator('button.side-entry[data-panel="connections"] .badge').textContent(), "5");
    await ribbon.click();
    await page.locator('section.screen[data-panel="connections"]').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("conn:filters")), '{"verdict":"Block"}');
    assert.deepEqual(await page.locator(".crumbs button").allTextContents(), ["Dashboard", "Blocked"]);
    await page.locator(".crumbs button", { hasText: "Dashboard" }).click();
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    assert.deepEqual(await page.locator(".crumbs button").allTextContents(), ["Dashboard"]);

    // Paused, the published slices stand still while events keep arriving.
    await page.keyboard.press("Control+.");
    const pause = page.locator(".status-bar button", { hasText: "Paused" });
    await pause.waitFor();
    assert.match(await pause.getAttribute("title"), /^Resume live data \(paused at \d\d:\d\d:\d\d\)$/);
    await page.evaluate(() => window.__mock.emit("packet-event", { src: "10.0.0.3:1", dst: "198.51.100.7:80", verdict: "Accept" }));
    await page.waitForTimeout(1200);
    assert.match(await page.locator(".status-bar").textContent(), /5 flows/);
    await page.keyboard.press("Control+.");
    await page.waitForFunction(() => document.querySelector(".status-bar")?.textContent.includes("6 flows"));
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("copies both written forms of a screen's view link", async () => {
    const { page, problems, context } = await shellPage();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    const filters = { verdict: "Block" };
    await page.goto(server.origin + "/#view=" + b64url({ version: 1, panel: "connections", filters }));
    const screen = page.locator('section.screen[data-panel="connections"]');
    await screen.waitFor();
    const share = screen.getByRole("button", { name: "Share" });
    assert.equal(await share.getAttribute("title"), "Copy a shareable link for this panel + current filters");
    await share.click();
    await page.locator(".toast", { hasText: "View link copied" }).waitFor();
    const text = await page.evaluate(() => navigator.clipboard.readText());
    const payload = b64url({ version: 1, panel: "connections", filters });
    assert.equal(text, `quarnel://view/${payload}\n#view=${payload}`);
    assert.match(await page.locator(".toast").last().textContent(), /Paste anywhere to restore this Connections view \+ filters\./);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the screen host", () => {
  it("contains a screen that fails to load and loads it again on Try again", async () => {
    const { page, violations, context } = await openPage(browser);
    let refuse = true;
    await page.route(/\/assets\/Events-[^/]+\.js$/, (route) => (refuse ? route.abort() : route.continue()));
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.locator('nav.sidebar button.side-entry[data-panel="events"]').click();
    const crash = page.locator(".screen-crash");
    await crash.waitFor();
    assert.equal(await crash.locator("h2").textContent(), "Events crashed");
    assert.match(await crash.locator("p").textContent(), /^TypeError: .+/);
    refuse = false;
    await crash.getByRole("button", { name: "Try again" }).click();
    await page.locator('section.screen[data-panel="events"]').waitFor();
    assert.deepEqual(await violations(), []);
    await context.close();
  });
});

describe("the frame outside the shell", () => {
  it("runs as a labelled browser demo with no console errors", async () => {
    const { page, problems, violations, context } = await openPage(browser);
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    assert.match(await page.locator('[data-testid="engine-banner"]').textContent(), /^Browser demo/);
    assert.equal(await page.locator("button.chip").textContent(), "Browser demo");
    await page.locator('nav.sidebar button.side-entry[data-panel="rules"]').click();
    await page.locator('section.screen[data-panel="rules"]').waitFor();
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("scales its own root for zoom and hides Intel while its feature flag is off", async () => {
    const { page, problems, context } = await openPage(browser);
    await page.addInitScript(() => localStorage.setItem("quarnel-feature-ioc", "0"));
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    const zoom = () => page.evaluate(() => document.documentElement.style.getPropertyValue("zoom"));
    assert.equal(await zoom(), "0.8");
    await page.keyboard.press("Control+=");
    await page.keyboard.press("Control+=");
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("zoom") === "");
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-app-zoom-v3")), "100");
    await page.keyboard.press("Control+-");
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("zoom") === "0.9");
    assert.equal(await page.locator('button.side-entry[data-panel="intel"]').count(), 0);
    await page.keyboard.press("Control+9");
    await page.waitForTimeout(200);
    assert.equal(await shownPanel(page), "dashboard");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("starts with every default when storage is blocked", async () => {
    const { page, problems, context } = await openPage(browser);
    await page.addInitScript(() => {
      for (const name of ["localStorage", "sessionStorage"]) {
        Object.defineProperty(window, name, { get() { throw new DOMException("blocked", "SecurityError"); } });
      }
    });
    await page.goto(server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    const root = await page.evaluate(() => ({ ...document.documentElement.dataset }));
    assert.equal(root.theme, "quarnel-dark");
    assert.equal(root.density, "comfortable");
    await page.keyboard.press("Control+2");
    await page.locator('section.screen[data-panel="connections"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});
