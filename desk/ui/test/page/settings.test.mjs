import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage } from "./browser.mjs";
import { installMockBridge } from "./mockBridge.mjs";
import { builtPage } from "./harness.mjs";

const env = builtPage();

describe("the Settings screen's interactive-firewall card", () => {
  it("opens on the Engine tab from the data-source chip and switches the prompt mode there", async () => {
    const { page, problems, context } = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
    await page.goto(env.server.origin + "/");
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    await page.getByTitle("Data source").click();
    const screen = page.locator('section.screen[data-panel="settings"]');
    await screen.waitFor();
    assert.equal(await screen.getByRole("tab", { selected: true }).textContent(), "Engine");
    const card = screen.getByTestId("prompt-mode");
    await card.getByRole("heading", { name: "Interactive firewall" }).waitFor();
    await card.getByRole("button", { name: "Interactive" }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c, p]) => c === "set_prompt_mode" && p?.interactive === true));
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-prompt-mode")), "interactive");
    assert.equal(await card.getByRole("button", { name: "Interactive" }).getAttribute("aria-pressed"), "true");
    // Another tab is kept as the last one, and the card is only on Engine.
    await screen.getByRole("tab", { name: "Themes" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("quarnel-settings-tab")), "themes");
    assert.equal(await screen.getByTestId("prompt-mode").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("opens the tab the address names, and offers Debug only with debug=1", async () => {
    const { page, problems, context } = await openPage(env.browser, { bridge: installMockBridge, bridgeArg: {} });
    await page.addInitScript(() => localStorage.setItem("quarnel-settings-tab", "logging"));
    await page.goto(env.server.origin + "/?settings=engine");
    await page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
    const screen = page.locator('section.screen[data-panel="settings"]');
    await screen.getByTestId("prompt-mode").waitFor();
    assert.equal(await screen.getByRole("tab", { name: "Debug" }).count(), 0);
    await page.goto(env.server.origin + "/?debug=1");
    await page.locator('nav.sidebar button.side-entry[data-panel="settings"]').click();
    await page.locator('section.screen[data-panel="settings"]').getByRole("tab", { name: "Debug" }).waitFor();
    // The stored tab opens when the address names none.
    assert.equal(await page.locator('section.screen[data-panel="settings"]').getByRole("tab", { selected: true }).textContent(), "Logging");
    assert.deepEqual(problems, []);
    await context.close();
  });
});
