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
