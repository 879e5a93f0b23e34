// Debian's chromium, headless, driven through playwright-core; the page's
// console errors, uncaught exceptions and policy violations are collected so
// that any of them fails a test.

import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { closePool, HANG_GUARD_MS, leasePage, newContext, pagePoolEnabled } from "./pagePool.mjs";

export { HANG_GUARD_MS };

/**
 * The bytes of a finished download (text when `encoding` is given). Saved
 * through the connection, since a browser shared by the run is reached
 * remotely and its own download folder is not ours to read.
 */
export async function downloadBytes(download, encoding) {
  const dir = await mkdtemp(join(tmpdir(), "quarnel-download-"));
  try {
    const file = join(dir, "download");
    await download.saveAs(file);
    return await readFile(file, encoding);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

export function chromiumPath() {
  const candidates = [process.env.QUARNEL_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"];
  const found = candidates.find((p) => p && existsSync(p));
  if (!found) throw new Error("chromium not found: run scripts/bootstrap (or set QUARNEL_CHROMIUM)");
  return found;
}

export function launchOptions() {
  return {
    executablePath: chromiumPath(),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--use-gl=swiftshader", "--enable-unsafe-swiftshader"],
  };
}

/**
 * The browser of a test file: the one chromium that test/page/sharedBrowser.mjs started for the whole run
 * (QUARNEL_BROWSER_ENDPOINT), else one of the file's own. Each test opens contexts of its own either way, and
 * closing a shared browser only ends this file's connection and the contexts it made.
 */
export async function launch() {
  const endpoint = process.env.QUARNEL_BROWSER_ENDPOINT;
  const browser = endpoint ? await chromium.connect(endpoint) : await chromium.launch(launchOptions());
  // The pool's pages are closed here, waited for, rather than left to the shared browser to close after the
  // connection ends, while the next file's first test runs.
  const close = browser.close.bind(browser);
  browser.close = async (...args) => {
    await closePool(browser);
    return close(...args);
  };
  return browser;
}

/** The marks of an operator who has been through the first-start guidance (onboarding, tour, What's New, the first-run callout). */
export const GUIDANCE_SEEN = {
  "quarnel-onboarding-done": "1",
  "quarnel-welcome-tour-seen": "1",
  "quarnel-whats-new-seen": "1.0.3",
  "quarnel-first-run-callout": "1",
};

/**
 * A page as new, with problem collection. `bridge`, when given, is a function
 * evaluated before any page script (it installs the mock shell bridge). Unless
 * `guidance` is true the page starts as for an operator who has seen the
 * first-start guidance, so its dialogs do not cover what a test looks at.
 * The page comes warm from the browser's pool (test/page/pagePool.mjs) and
 * `context.close()` hands it back, reset to what a new context shows; with
 * QUARNEL_PAGE_POOL=0 each test has a new context.
 */
export async function openPage(browser, { bridge, bridgeArg, viewport = { width: 1440, height: 900 }, guidance = false } = {}) {
  let context;
  let page;
  if (pagePoolEnabled()) {
    ({ facade: context, page } = await leasePage(browser, viewport));
  } else {
    context = await newContext(browser, { viewport });
    page = await context.newPage();
  }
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
  if (!guidance) {
    await page.addInitScript((marks) => {
      try {
        for (const [k, v] of Object.entries(marks)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
      } catch {
        // A test that blocks storage gets the first start's defaults.
      }
    }, GUIDANCE_SEEN);
  }
  if (bridge) await page.addInitScript(bridge, bridgeArg);
  const violations = () => page.evaluate(() => window.__violations.slice());
  return { context, page, problems, violations };
}

/**
 * Ticks or clears a checkbox or switch the way a user does (a click, only when it is not already in that state),
 * then waits for the page to show the new state. Playwright's own check() reads the state straight after the
 * click: on a loaded machine it now and then finds a controlled input before its re-render lands, and once in a
 * while the click itself never reaches the page. So the state is waited for, and a click that changed nothing
 * within a few seconds is made again (at most three in all).
 */
export async function setBox(box, checked, { attempts = 3, wait = 3_000 } = {}) {
  for (let attempt = 0; attempt < attempts; attempt++) {
    if ((await box.isChecked()) === checked) return;
    await box.click();
    const deadline = Date.now() + wait;
    while (Date.now() < deadline) {
      if ((await box.isChecked()) === checked) return;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  throw new Error(`${box} stayed ${checked ? "clear" : "ticked"} after ${attempts} clicks`);
}

/** The first start's surfaces, each a dialog or card that lies over the page. */
export const FIRST_START_SURFACES = ["onboarding", "dns-consent", "whats-new", "tour"];

/**
 * An init script that watches the page for the first start's surfaces: which came in what order, and every
 * moment two or more were on screen at once (`window.__surfaces`). Read it with `surfacesSeen`.
 */
export function recordSurfaces(names) {
  const seen = { order: [], together: [] };
  window.__surfaces = seen;
  const look = () => {
    const on = names.filter((n) => document.querySelector(`[data-testid="${n}"]`));
    for (const n of on) if (!seen.order.includes(n)) seen.order.push(n);
    if (on.length > 1 && !seen.together.includes(on.join(" + "))) seen.together.push(on.join(" + "));
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true });
}

export const surfacesSeen = (page) => page.evaluate(() => window.__surfaces);
