// Debian's chromium, headless, driven through playwright-core; the page's
// console errors, uncaught exceptions and policy violations are collected so
// that any of them fails a test.

import { existsSync } from "node:fs";
import { chromium } from "playwright-core";

export function chromiumPath() {
  const candidates = [process.env.QUARNEL_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"];
  const found = candidates.find((p) => p && existsSync(p));
  if (!found) throw new Error("chromium not found: run scripts/bootstrap (or set QUARNEL_CHROMIUM)");
  return found;
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--use-gl=swiftshader", "--enable-unsafe-swiftshader"],
  });
}

/**
 * A fresh page with problem collection. `bridge`, when given, is a function
 * evaluated before any page script (it installs the mock shell bridge).
 */
export async function openPage(browser, { bridge, bridgeArg, viewport = { width: 1440, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`uncaught: ${err.message}`));
  page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()} ${req.failure()?.errorText ?? ""}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (bridge) await page.addInitScript(bridge, bridgeArg);
  const violations = () => page.evaluate(() => window.__violations.slice());
  return { context, page, problems, violations };
}
