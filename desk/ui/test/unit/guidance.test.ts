// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { clearConsoleErrors, recentConsoleErrors, recordConsoleError } from "../../src/lib/consoleErrors";
import { DIAGNOSTICS_STORAGE_KEYS, diagnosticsBundle, diagnosticsFileName, type DiagnosticsInput } from "../../src/lib/diagnostics";
import {
  consentDue,
  onboardingActive,
  parseConsent,
  parseStep,
  permissionVerdict,
  readOnboarding,
  replayOnboarding,
  finishOnboarding,
  saveStep,
  tourDue,
  whatsNewDue,
} from "../../src/lib/guidance";
import { guidanceDue } from "../../src/lib/guidanceMarks";
import { searchWithTopic, topicFromSearch } from "../../src/lib/helpTopics";
import { confirmsLockdown } from "../../src/lib/lockdown";
import { matchCommands, paletteCommands, type PaletteContext } from "../../src/lib/palette";
import { PANEL_IDS } from "../../src/lib/panels";
import { fnv1a32, rolloutAllows, rolloutBucket, rolloutMachineId, rolloutPercent, ZERO_MACHINE_ID } from "../../src/lib/rollout";
import { dismissedKey, installErrorText, progressOf } from "../../src/lib/updateProgress";

/** FNV-1a 32 over UTF-16 code units, computed apart from the page's code: BigInt arithmetic modulo 2^32. */
function referenceBucket(id: string): number {
  let h = 2166136261n;
  for (let i = 0; i < id.length; i++) {
    h ^= BigInt(id.charCodeAt(i));
    h = (h * 16777619n) % 4294967296n;
  }
  const signed = BigInt.asIntN(32, h);
  return Number((signed < 0n ? -signed : signed) % 100n);
}

const SAMPLE_IDS = [
  "",
  "a",
  "00000000-0000-0000-0000-000000000000",
  "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
  "c0ffee00-1234-4abc-8def-0123456789ab",
  "ünïcödé-🛡️-id",
  "x".repeat(300),
];

/** Machine ids whose buckets are 36 and 37, found by search over a fixed family. */
function idWithBucket(bucket: number): string {
  for (let i = 0; i < 100_000; i++) {
    const id = `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`;
    if (referenceBucket(id) === bucket) return id;
  }
  throw new Error(`no id with bucket ${bucket}`);
}

describe("staged rollout", () => {
  it.each(SAMPLE_IDS.map((id) => [id]))("bucket of %j matches an independent computation", (id) => {
    expect(rolloutBucket(id)).toBe(referenceBucket(id));
    expect(rolloutBucket(id)).toBeGreaterThanOrEqual(0);
    expect(rolloutBucket(id)).toBeLessThan(100);
  });

  it("FNV-1a of the empty text is the offset basis, of 'a' the published value", () => {
    expect(fnv1a32("")).toBe(2166136261);
    expect(fnv1a32("a")).toBe(0xe40c292c);
  });

  it("a hash with the top bit set is taken as negative before the absolute value", () => {
    const id = SAMPLE_IDS.find((x) => fnv1a32(x) >= 0x80000000)!;
    expect(id).toBeDefined();
    expect(rolloutBucket(id)).toBe(Math.abs(fnv1a32(id) - 4294967296) % 100);
  });

  it.each([
    [37, 37, false],
    [37, 36, true],
    [37, 38, false],
    [1, 0, true],
    [1, 1, false],
    [100, 99, true],
    [150, 99, true],
    [0, 0, false],
    [-5, 0, false],
  ])("at %i%% bucket %i checks: %s", (percent, bucket, checks) => {
    expect(rolloutAllows(percent, bucket)).toBe(checks);
  });

  it("real machine ids at and around the percent: bucket 37 defers at 37, bucket 36 checks", () => {
    expect(rolloutAllows(37, rolloutBucket(idWithBucket(37)))).toBe(false);
    expect(rolloutAllows(37, rolloutBucket(idWithBucket(36)))).toBe(true);
  });

  it.each([
    [null, 100],
    ["37", 37],
    ["0", 0],
    ["100", 100],
    ["101", 100],
    ["-1", 100],
    ["3.5", 100],
    ["abc", 100],
  ])("stored percent %j reads as %i", (stored, expected) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem("quarnel-rollout-percent", stored);
    expect(rolloutPercent()).toBe(expected);
  });

  it("the machine id is made once and kept; a malformed one is replaced", () => {
    localStorage.clear();
    const id = rolloutMachineId();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(rolloutMachineId()).toBe(id);
    localStorage.setItem("quarnel-machine-id", "not-a-uuid");
    expect(rolloutMachineId(() => "11111111-1111-4111-8111-111111111111")).toBe("11111111-1111-4111-8111-111111111111");
  });

  it("storage that keeps nothing gives the all-zero id", () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      localStorage.removeItem("quarnel-machine-id");
      expect(rolloutMachineId()).toBe(ZERO_MACHINE_ID);
    } finally {
      Storage.prototype.setItem = original;
    }
  });
});

describe("onboarding state", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [null, 0],
    ["0", 0],
    ["3", 3],
    ["4", 0],
    ["99", 0],
    ["-1", 0],
    ["1.5", 0],
    ["two", 0],
    [" 2 ", 2],
    ["1e1", 0],
  ])("stored step %j reads as %i", (raw, step) => {
    expect(parseStep(raw)).toBe(step);
    if (raw !== null) localStorage.setItem("quarnel-onboarding-step", raw);
    expect(readOnboarding().step).toBe(step);
  });

  it("is active until done or skipped; replay clears done, skipped and step", () => {
    expect(onboardingActive()).toBe(true);
    saveStep(2);
    expect(readOnboarding().step).toBe(2);
    finishOnboarding();
    expect(onboardingActive()).toBe(false);
    expect(localStorage.getItem("quarnel-onboarding-step")).toBeNull();
    localStorage.setItem("quarnel-onboarding-skipped", "1");
    replayOnboarding();
    expect(onboardingActive()).toBe(true);
    expect(localStorage.getItem("quarnel-onboarding-done")).toBeNull();
    expect(localStorage.getItem("quarnel-onboarding-skipped")).toBeNull();
  });

  it("a stored profile outside the three reads as balanced", () => {
    localStorage.setItem("quarnel-onboarding-profile", "paranoid");
    expect(readOnboarding().profile).toBe("balanced");
    localStorage.setItem("quarnel-onboarding-profile", "strict");
    expect(readOnboarding().profile).toBe("strict");
  });

  it.each([
    [{ driver_service: "not_installed", dll_loadable: false, process_is_admin: true }, "not-in-build"],
    [{ dll_loadable: false }, "not-in-build"],
    [{ driver_service: "running", dll_loadable: false, process_is_admin: true }, "granted"],
    [{ driver_service: "not_installed", dll_loadable: true, process_is_admin: false }, "denied"],
    [{ driver_service: "stopped", process_is_admin: false }, "denied"],
    [{ driver_service: "query_failed" }, "denied"],
  ] as const)("capture status %j → %s", (status, verdict) => {
    expect(permissionVerdict(status)).toBe(verdict);
  });
});

describe("consent and What's New", () => {
  it.each([
    ["allow", "allow"],
    ["decline", "decline"],
    ["unset", "unset"],
    ["ALLOW", "na"],
    [null, "na"],
    [{ consent: "allow" }, "na"],
  ])("shell answer %j reads as %s", (reply, state) => {
    expect(parseConsent(reply)).toBe(state);
  });

  it.each([
    [true, "unset", false, true],
    [true, "unset", true, false],
    [true, "allow", false, false],
    [true, "na", false, false],
    [false, "unset", false, false],
  ] as const)("in shell %s, consent %s, onboarding %s → dialog %s", (shell, consent, onboarding, due) => {
    expect(consentDue(shell, consent, onboarding)).toBe(due);
  });

  it.each([
    [null, false, true, true],
    ["1.0.2", false, true, true],
    ["1.0.3", false, true, false],
    [null, true, true, false],
    [null, false, false, false],
  ])("seen %j, onboarding %s, consent settled %s → opens %s", (seen, onboarding, settled, opens) => {
    expect(whatsNewDue(seen, "1.0.3", onboarding, settled)).toBe(opens);
  });

  it.each([
    [true, false, true, false, true],
    [false, false, true, false, false],
    [true, true, true, false, false],
    [true, false, false, false, false],
    [true, false, true, true, false],
  ])("tour unseen %s, onboarding %s, consent settled %s, What's New open %s → tour shows %s", (unseen, onboarding, settled, news, shows) => {
    expect(tourDue(unseen, onboarding, settled, news)).toBe(shows);
  });

  it("guidance is due at start while any mark is missing", () => {
    const marks: Record<string, string> = {
      "quarnel-onboarding-done": "1",
      "quarnel-welcome-tour-seen": "1",
      "quarnel-whats-new-seen": "1.0.3",
    };
    const read = (k: string) => marks[k] ?? null;
    expect(guidanceDue(read)).toBe(false);
    for (const k of Object.keys(marks)) {
      const without = (key: string) => (key === k ? null : read(key));
      expect(guidanceDue(without), k).toBe(true);
    }
    expect(guidanceDue((k) => (k === "quarnel-onboarding-done" ? null : k === "quarnel-onboarding-skipped" ? "1" : read(k)))).toBe(false);
  });
});

describe("lockdown confirmation", () => {
  it.each([
    ["LOCKDOWN", true],
    ["lockdown ", true],
    ["  LockDown\t", true],
    ["LOCK", false],
    ["LOCKDOWN!", false],
    ["LOCK DOWN", false],
    ["", false],
    ["lockdownlockdown", false],
  ])("%j confirms: %s", (typed, ok) => {
    expect(confirmsLockdown(typed)).toBe(ok);
  });
});

describe("command palette", () => {
  const noop = () => {};
  const ctx = (over: Partial<PaletteContext> = {}): PaletteContext => ({
    panels: PANEL_IDS,
    theme: "nord",
    density: "comfortable",
    lockdownEnabled: false,
    splitEnabled: false,
    profiles: [
      { id: "builtin-permissive", name: "Permissive" },
      { id: "builtin-balanced", name: "Balanced" },
      { id: "builtin-strict", name: "Strict" },
      { id: "custom-17", name: "Office hours" },
    ],
    act: new Proxy({}, { get: () => noop }) as PaletteContext["act"],
    ...over,
  });
  const labels = (q: string, c = ctx()) => matchCommands(q, paletteCommands(c)).map((x) => x.label);

  it.each([
    ["geo", ["Go to Geo Map"]],
    ["  GEO MAP ", ["Go to Geo Map"]],
    ["geomap", ["Go to Geo Map"]],
    ["theme: nord", ["Theme: Nord (current)"]],
    ["rosé", ["Theme: Rosé Pine"]],
    ["rose-pine", ["Theme: Rosé Pine"]],
    ["density", ["Density: Compact", "Density: Comfortable (current)", "Density: Spacious"]],
    ["lockdown", ["Lockdown — block all new outbound"]],
    ["office", ["Apply profile: Office hours"]],
    ["custom-17", ["Apply profile: Office hours"]],
    ["apply profile", ["Apply profile: Permissive", "Apply profile: Balanced", "Apply profile: Strict", "Apply profile: Office hours"]],
    ["tour", ["Replay welcome tour"]],
    ["zzz-nothing", []],
  ])("%j matches %j", (q, expected) => {
    expect(labels(q)).toEqual(expected);
  });

  it("an empty query lists every command, grouped: navigate, 25 themes, 3 densities, then actions", () => {
    const all = paletteCommands(ctx());
    expect(matchCommands("   ", all)).toHaveLength(all.length);
    const groups = all.map((c) => c.group);
    expect(groups.filter((g) => g === "Navigate")).toHaveLength(PANEL_IDS.length);
    expect(groups.filter((g) => g === "Theme")).toHaveLength(25);
    expect(groups.filter((g) => g === "Density")).toHaveLength(3);
    expect(groups.indexOf("Actions")).toBeGreaterThan(groups.lastIndexOf("Density"));
    expect(all.filter((c) => c.label.endsWith("(current)")).map((c) => c.id)).toEqual(["theme-nord", "density-comfortable"]);
  });

  it("lockdown and split view labels follow the state", () => {
    expect(labels("lockdown", ctx({ lockdownEnabled: true }))).toEqual(["Lift lockdown"]);
    expect(labels("split", ctx({ splitEnabled: true }))).toEqual(["Exit split view"]);
    expect(labels("split")).toEqual(["Split view (two panels)"]);
  });

  it("each command runs its own action", () => {
    const ran: string[] = [];
    const act = new Proxy({}, { get: (_, name) => (...args: unknown[]) => ran.push(`${String(name)}(${args.join(",")})`) }) as PaletteContext["act"];
    for (const q of ["Go to Rules", "Theme: Dracula", "Density: Spacious", "Lockdown", "Apply profile: Strict", "Clear feed"]) {
      matchCommands(q, paletteCommands(ctx({ act })))[0]!.run();
    }
    expect(ran).toEqual(["goTo(rules)", "setTheme(dracula)", "setDensity(spacious)", "lockdown(true)", "applyProfile(builtin-strict)", "clearFeed()"]);
  });
});

describe("diagnostics bundle", () => {
  const input = (over: Partial<DiagnosticsInput> = {}): DiagnosticsInput => ({
    now: new Date("2026-12-16T11:05:06.789Z"),
    version: "1.0.3",
    inShell: true,
    ua: "test-agent",
    platform: "Linux x86_64",
    timezone: "Europe/Berlin",
    theme: "nord",
    density: "compact",
    engine: { status_running: true, rules_count: 3, pipe_connected: false, data_source: "engine", paused: false, event_rate: 1.5 },
    counts: { flows: 1, live_connections: 2, live_dns: 3, detections: 4, anomalies: 5, intel_matches: 6, ioc_feeds: 7, rules: 8 },
    read: () => null,
    consoleErrors: [],
    shell: { engine_feature: true },
    ...over,
  });

  it("has the documented keys in order, with the build mode and shell flag", () => {
    const b = diagnosticsBundle(input());
    expect(Object.keys(b)).toEqual([
      "ts", "app", "build", "ua", "platform", "timezone", "theme", "density", "engine", "counts", "storage", "console_errors", "shell",
    ]);
    expect(b.ts).toBe("2026-12-16T11:05:06.789Z");
    expect(b.app).toEqual({ name: "Quarnel", version: "1.0.3" });
    expect(b.build).toEqual({ mode: "release", in_shell: true });
    expect(diagnosticsBundle(input({ timezone: null, shell: undefined, inShell: false }))).toMatchObject({
      timezone: "UTC",
      shell: null,
      build: { in_shell: false },
    });
  });

  it("carries only the allow-listed stored values that are present, never another key", () => {
    const stored: Record<string, string> = {
      "quarnel-theme": "nord",
      "quarnel-onboarding-done": "1",
      "quarnel-mcp-token": "secret-token",
      "quarnel-explain-key": "sk-live",
      "quarnel-update-channel": "beta",
    };
    const b = diagnosticsBundle(input({ read: (k) => stored[k] ?? null }));
    expect(b.storage).toEqual({ "quarnel-theme": "nord", "quarnel-onboarding-done": "1" });
    expect(JSON.stringify(b)).not.toMatch(/secret-token|sk-live/);
    expect(DIAGNOSTICS_STORAGE_KEYS).toHaveLength(14);
  });

  it("keeps the last 50 of a 100-entry console buffer, each cut to 500 characters", () => {
    clearConsoleErrors();
    for (let i = 0; i < 130; i++) recordConsoleError([`error ${i}`, i === 129 ? "x".repeat(2000) : ""], 1_000 + i);
    const recent = recentConsoleErrors();
    expect(recent).toHaveLength(50);
    expect(recent[0]!.text).toBe("error 80 ");
    expect(recent[49]!.text).toHaveLength(500);
    expect(recent[49]!.text.startsWith("error 129 xxx")).toBe(true);
    expect(recentConsoleErrors(1000)).toHaveLength(100);
    const b = diagnosticsBundle(input({ consoleErrors: recentConsoleErrors(1000) }));
    expect(b.console_errors).toHaveLength(50);
    expect((b.console_errors as Array<{ ts: string }>)[0]!.ts).toBe(new Date(1_080).toISOString());
  });

  it("records errors, unprintable values and huge arguments without growing", () => {
    clearConsoleErrors();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    recordConsoleError([new TypeError("boom"), cyclic, Symbol("s")], 5);
    expect(recentConsoleErrors()[0]!.text).toBe("TypeError: boom [object Object] Symbol(s)");
    recordConsoleError([Object.create(null)], 6);
    expect(recentConsoleErrors()[1]!.text).toBe("(unprintable console error)");
  });

  it("names the file after the time with ':' and '.' as '-'", () => {
    expect(diagnosticsFileName(new Date("2026-12-16T11:05:06.789Z"))).toBe("quarnel-diagnostics-2026-12-16T11-05-06-789Z.json");
  });
});

describe("update notice helpers", () => {
  it.each([
    [{ downloaded: 50, total: 200 }, 0.1, 0.25],
    [{ downloaded: 300, total: 200 }, 0, 1],
    [{ downloaded: 10, total: 0 }, 0.5, 0],
    [{ downloaded: "10", total: 100 }, 0.3, 0.3],
    [null, 0.4, 0.4],
    [{ downloaded: Number.NaN, total: 1 }, 0.2, 0.2],
  ])("payload %j after %f → %f", (payload, previous, expected) => {
    expect(progressOf(payload, previous)).toBe(expected);
  });

  it("dismissal is per version; errors keep the reassurance", () => {
    expect(dismissedKey("1.0.4")).toBe("quarnel-update-dismissed-1.0.4");
    expect(dismissedKey("1.0.5")).not.toBe(dismissedKey("1.0.4"));
    expect(installErrorText("signature mismatch")).toBe("signature mismatch The current version is unaffected.");
    expect(installErrorText("  ")).toBe("Couldn't complete the update. The current version is unaffected.");
  });
});

describe("help topics", () => {
  it.each([
    ["", "getting-started"],
    ["?topic=rules", "rules"],
    ["?debug=1&topic=troubleshooting", "troubleshooting"],
    ["?topic=__proto__", "getting-started"],
    ["?topic=RULES", "getting-started"],
  ])("address %j opens %s", (search, topic) => {
    expect(topicFromSearch(search)).toBe(topic);
  });

  it("writing a topic back keeps the other parameters", () => {
    expect(searchWithTopic("?debug=1&topic=rules", "geomap")).toBe("?debug=1&topic=geomap");
    expect(searchWithTopic("", "intel")).toBe("?topic=intel");
  });
});
