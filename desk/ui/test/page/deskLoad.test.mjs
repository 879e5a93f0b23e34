// The page served by the real quarnel-desk while a stand-in engine service
// streams packet events with names: what the first load fetches where users
// meet it, and writes the program refuses or cannot run, as the page shows them.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, it } from "node:test";
import { gzipSync } from "node:zlib";
import { HANG_GUARD_MS, openPage } from "./browser.mjs";
import { deskMissing, leftByStoppedDesk, liveDesk } from "./desk.mjs";
import { packet } from "./engineService.mjs";
import { dist } from "./harness.mjs";

// How long an idle machine leaves the page after the first live flows reach
// it before the 6 s are over.
const AFTER_FLOWS_MS = 5_000;

// Live traffic with names, as a machine in use sends it: the names bring the
// pipeline's name judges and the screens' name lists into play.
let named = 0;
const namedPacket = () => {
  const n = named++;
  const host = ["updates.example.com", "cdn.example.net", "api.example.org", "mail.example.com", "chat.example.ai"][n % 5];
  return packet({ domain: host, tls_sni: host, l7_protocol: "Tls" });
};

describe("the page over quarnel-desk with live named traffic", { skip: deskMissing() ?? false }, () => {
  const env = liveDesk();

  // The project's limits, counted as gzip of the page's own files (under
  // /assets/; the program's bridge script is the program's, not the page's):
  // the scripts asked for until the Dashboard shows (its posture is drawn) at
  // most 101 kB; all script asked for in the first 6 s at most 122 kB. The
  // feed runs from before the page loads, so everything live events pull in
  // (name judges, the Dashboard's live part, prompts, guidance) is counted.
  // On a loaded machine the flows can reach the page after those 6 s: the
  // window then reaches as far past their arrival as an idle machine leaves
  // the page after it, so what they pull in is still counted.
  it("fetches at most 101 kB of script before the Dashboard shows and 122 kB in the first 6 s of live traffic", async () => {
    const feed = env.svc.flood(200, 12, namedPacket);
    const { page, problems, context } = await openPage(env.browser);
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector('[data-testid="dash-posture"]')) {
          window.__stripAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
      // Names reached the page: the Connections badge counts its flows.
      new MutationObserver((_, obs) => {
        if (/\d/.test(document.querySelector('nav.sidebar button.side-entry[data-panel="connections"] .badge')?.textContent ?? "")) {
          window.__flowsAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    await page.goto(env.desk.address);
    await page.locator('[data-testid="dash-cards"]').waitFor();
    await page.waitForFunction(() => window.__flowsAt !== undefined, null, { polling: 100 });
    const flowsAt = await page.evaluate(() => window.__flowsAt);
    const end = Math.max(6000, flowsAt + AFTER_FLOWS_MS);
    await page.waitForFunction((t) => performance.now() >= t, end, { timeout: end + HANG_GUARD_MS, polling: 100 });
    const fetched = await page.evaluate(
      (t) =>
        performance
          .getEntriesByType("resource")
          .map((e) => ({ path: new URL(e.name).pathname, at: e.startTime }))
          .filter((e) => /^\/assets\/.*\.(js|css)$/.test(e.path) && e.at <= t)
          .map((e) => ({ ...e, early: e.at <= window.__stripAt })),
      end,
    );
    const flowsSeen = await page.evaluate(() => document.querySelector('nav.sidebar button.side-entry[data-panel="connections"]')?.textContent ?? "");
    await feed;
    const size = async (list) => {
      let total = 0;
      for (const { path } of list) total += gzipSync(await readFile(dist + path)).length;
      return total;
    };
    const scripts = fetched.filter((f) => f.path.endsWith(".js"));
    const early = scripts.filter((f) => f.early);
    const first = await size(early);
    const six = await size(scripts);
    const style = await size(fetched.filter((f) => f.path.endsWith(".css")));
    const kb = (n) => (n / 1000).toFixed(1);
    console.log(
      `first load over quarnel-desk with live traffic: ${early.length} scripts, ${kb(first)} kB gzipped before the Dashboard shows; ` +
        `${scripts.length} scripts, ${kb(six)} kB (and ${kb(style)} kB of style) in the first ${Math.round(end)} ms ` +
        `(live flows reached the page at ${Math.round(flowsAt)} ms)\n  ` +
        (await Promise.all(scripts.map(async (f) => `${f.path.split("/").pop()} ${kb(await size([f]))} kB at ${Math.round(f.at)} ms`))).join("\n  "),
    );
    assert.match(flowsSeen, /\d/, "live flows reached the page while it loaded");
    assert.ok(first <= 101_000, `${first} bytes of gzipped script before the Dashboard shows: ${early.map((f) => f.path).join(", ")}`);
    assert.ok(six <= 122_000, `${six} bytes of gzipped script in the first 6 s: ${scripts.map((f) => f.path).join(", ")}`);
    assert.ok(!scripts.some((f) => /duckdb|sqlEngine|sql-wasm/i.test(f.path)), "the SQL engine is not part of the first load");
    assert.deepEqual(problems, []);
    await context.close();
  });

  /** A new page of the program on one screen. */
  const openOn = async (panel, init) => {
    const opened = await openPage(env.browser);
    if (init) await opened.page.addInitScript(init);
    await opened.page.goto(env.desk.address);
    await opened.page.locator('nav.sidebar button.side-entry[data-panel="' + panel + '"]').click();
    const screen = opened.page.locator(`section.screen[data-panel="${panel}"]`);
    await screen.waitFor();
    return { ...opened, screen };
  };

  it("keeps a detection override the program refuses as it was, and says why", async () => {
    // An override stored by an older page under a name the program does not take, beside one it does.
    const { page, screen, problems, context } = await openOn("threats", () =>
      localStorage.setItem(
        "quarnel-detection-overrides",
        JSON.stringify({ "legacy.rule": { disabled: true, threshold: null, window_secs: null, severity: null, updated_at: 1 } }),
      ),
    );
    await screen.getByRole("tab", { name: "Rules" }).click();
    const first = screen.locator('[data-testid="det-rule"]').first();
    await first.waitFor();
    const id = await first.getAttribute("data-id");
    const name = await first.locator("strong").first().textContent();
    await screen.getByRole("switch", { name: `${name} enabled` }).click();
    await page.waitForFunction((rule) => JSON.parse(localStorage.getItem("quarnel-detection-overrides") ?? "{}")[rule]?.disabled === true, id);
    await screen.getByRole("button", { name: "Reset all" }).click();
    await page.getByTestId("confirm").getByText("All 2 override(s) revert to their built-in defaults. This can't be undone.").waitFor();
    await page.getByTestId("confirm").getByRole("button", { name: "Reset all" }).click();
    // The program saved one reset and refused the other: the page shows each as the program holds it.
    const refused = screen.getByTestId("override-refused");
    await refused.waitFor();
    assert.equal(await refused.getAttribute("data-rule"), "legacy.rule");
    assert.match(await refused.textContent(), /keeps its previous setting: invalid detection override: rule_id must be 1-64/);
    await page.locator(".toast", { hasText: "Detection rule override could not be saved" }).waitFor();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-detection-overrides")));
    assert.deepEqual(Object.keys(stored), ["legacy.rule"]);
    assert.equal(stored["legacy.rule"].disabled, true);
    assert.equal(await screen.getByRole("switch", { name: `${name} enabled` }).isChecked(), true);
    assert.equal(await screen.getByRole("button", { name: "Reset all" }).isEnabled(), true, "the refused override is still there to reset");
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Last: it stops the program.
  it("records a leak test the program could not run as failed to run, never as leaking", async () => {
    const { page, screen, problems, context } = await openOn("dns");
    await screen.getByRole("tab", { name: "Settings" }).click();
    const card = screen.getByTestId("leak-card");
    await card.getByRole("button", { name: "Run leak test" }).click();
    // The program answers while it runs: a real verdict, stored as it came.
    const answered = await card.getByTestId("leak-result").getAttribute("data-verdict");
    assert.ok(["secure", "partial", "leaking"].includes(answered), answered);
    assert.equal(await env.desk.stop(), 0);
    await card.getByRole("button", { name: "Re-run test" }).click();
    await card.locator('[data-testid="leak-result"][data-verdict="failed"]').filter({ hasText: "failed to run — " }).waitFor();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("quarnel-dns-leak-history")));
    assert.deepEqual(stored.map((e) => e.verdict), [answered, "failed"]);
    assert.equal(await card.getByTestId("leak-history").locator("li").first().textContent().then((t) => t.split(" · ")[1]), "failed to run");
    await screen.getByRole("tab", { name: "Monitor" }).click();
    assert.match(await screen.getByTestId("posture-leak").textContent(), / · last run failed to run$/);
    // With the program gone, its requests fail and a part the page fetches
    // only now (on a busy machine, the guidance) does not come; nothing else may go wrong.
    const gone = leftByStoppedDesk(env.desk.address);
    assert.deepEqual(problems.filter((p) => !gone(p)), []);
    await context.close();
  });
});
