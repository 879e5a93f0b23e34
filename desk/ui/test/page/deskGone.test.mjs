// The page of the real quarnel-desk when the program stops under it: the page
// never goes blank. It says the program is not reachable, and parts it
// fetches only now (the keyboard-shortcut sheet, the notification centre)
// that cannot arrive say so in their places with a way to try again, while
// the rest of the page stays.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage } from "./browser.mjs";
import { deskMissing, leftByStoppedDesk, ownDesk } from "./desk.mjs";

describe("the page when its quarnel-desk stops", { skip: deskMissing() ?? false }, () => {
  const env = ownDesk();

  it("shows the program not reachable and keeps the page when a part cannot be fetched", async () => {
    const { page, problems, context } = await openPage(env.browser);
    await page.goto(env.desk.address);
    await page.locator('section.screen[data-panel="dashboard"]').waitFor();
    const banner = page.getByTestId("engine-banner");
    assert.notEqual(await banner.getAttribute("data-kind"), "unreachable");

    assert.equal(await env.desk.stop(), 0, env.desk.out.stderr);
    // The page's next calls meet no program.
    await page.locator('[data-testid="engine-banner"][data-kind="unreachable"]').waitFor();
    assert.match(await banner.textContent(), /^The Quarnel program is not reachable\./);

    // The shortcut sheet and the notification centre are fetched on first
    // use: now they cannot be. Each says so in a place of its own.
    await page.keyboard.press("?");
    await page.getByTestId("bell").click();
    for (const name of ["Shortcuts", "Notifications"]) {
      const failed = page.locator(".screen-crash", { hasText: `${name} crashed` });
      await failed.waitFor();
      assert.match(await failed.textContent(), /Failed to fetch dynamically imported module/);
    }
    // The rest of the page is still there, and each part offers another try,
    // which fails the same way while the program is gone.
    assert.equal(await page.locator('nav.sidebar button.side-entry[data-panel="connections"]').count(), 1);
    assert.equal(await page.locator('section.screen[data-panel="dashboard"]').count(), 1);
    for (const name of ["Shortcuts", "Notifications"]) {
      const failed = page.locator(".screen-crash", { hasText: `${name} crashed` });
      await failed.getByRole("button", { name: "Try again" }).click();
      await failed.waitFor();
    }
    assert.ok((await page.locator("#root").evaluate((root) => root.childElementCount)) > 0, "the page is not blank");

    // With the program gone, its requests fail and the part that could not
    // come is reported; nothing else may go wrong.
    const gone = leftByStoppedDesk(env.desk.address);
    assert.deepEqual(problems.filter((p) => !gone(p)), []);
    await context.close();
  });
});
