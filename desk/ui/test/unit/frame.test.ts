import { describe, expect, it } from "vitest";
import { engineBanner, offerRestartAsAdmin } from "../../src/lib/banner";
import { dataSourceLabel, formatRate, profileLabel } from "../../src/lib/format";
import { featureSlug, featureStorageKey } from "../../src/lib/features";
import { GeoCache, normaliseIp, type GeoRecord } from "../../src/lib/geo";
import { goBack, goForward, HISTORY_LIMIT, pushPanel, recentPanels, startHistory, currentPanel } from "../../src/lib/history";
import { isTypingTarget, keyAction, type KeyPress } from "../../src/lib/keys";
import { searchPanels, visibleGroups } from "../../src/lib/panels";
import { fitZoom } from "../../src/app/zoom";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
});

describe("keyboard", () => {
  it.each([
    [press("1", { ctrlKey: true }), { type: "open", panel: "dashboard" }],
    [press("3", { ctrlKey: true }), { type: "open", panel: "events" }],
    [press("6", { metaKey: true }), { type: "open", panel: "rules" }],
    [press("0", { ctrlKey: true }), { type: "open", panel: "geomap" }],
    [press("b", { ctrlKey: true }), { type: "toggle-right-rail" }],
    [press("\\", { ctrlKey: true }), { type: "toggle-bottom-rail" }],
    [press(".", { ctrlKey: true }), { type: "toggle-pause" }],
    [press("ArrowLeft", { altKey: true }), { type: "back" }],
    [press("ArrowRight", { altKey: true }), { type: "forward" }],
    [press(" ", { ctrlKey: true }), { type: "palette" }],
    [press("?", { shiftKey: true }), { type: "shortcuts" }],
    [press("/", { ctrlKey: true }), { type: "sidebar-search" }],
    [press("=", { ctrlKey: true }), { type: "zoom-in" }],
    [press("+", { ctrlKey: true, shiftKey: true }), { type: "zoom-in" }],
    [press("-", { ctrlKey: true }), { type: "zoom-out" }],
    [press("p", { altKey: true, code: "KeyP" }), { type: "devhud" }],
    [press("L", { ctrlKey: true, shiftKey: true }), { type: "devhud-inspect" }],
    [press("3"), null],
    [press("x", { ctrlKey: true }), null],
  ])("maps %j", (e, action) => {
    expect(keyAction(e, false)).toEqual(action);
  });

  it("ignores shortcuts while typing, except the palette", () => {
    expect(keyAction(press("3", { ctrlKey: true }), true)).toBeNull();
    expect(keyAction(press("?"), true)).toBeNull();
    expect(keyAction(press(" ", { ctrlKey: true }), true)).toEqual({ type: "palette" });
  });

  it.each([
    [{ tagName: "INPUT" }, true],
    [{ tagName: "textarea" }, true],
    [{ tagName: "DIV", isContentEditable: true }, true],
    [{ tagName: "BUTTON" }, false],
    [null, false],
  ])("treats %j as typing: %s", (target, typing) => {
    expect(isTypingTarget(target)).toBe(typing);
  });
});

describe("panel history", () => {
  it("moves back and forward, skipping a push of the current panel", () => {
    let h = startHistory("dashboard");
    h = pushPanel(h, "events");
    expect(pushPanel(h, "events")).toBe(h);
    h = pushPanel(h, "dns");
    h = goBack(goBack(h));
    expect(currentPanel(h)).toBe("dashboard");
    expect(goBack(h)).toBe(h);
    h = goForward(h);
    expect(currentPanel(h)).toBe("events");
    h = pushPanel(h, "rules");
    expect(h.entries).toEqual(["dashboard", "events", "rules"]);
  });

  it("keeps at most 50 entries and up to four distinct recent panels", () => {
    let h = startHistory("p0");
    for (let i = 1; i < 60; i++) h = pushPanel(h, `p${i % 7}`);
    expect(h.entries).toHaveLength(HISTORY_LIMIT);
    expect(h.index).toBe(HISTORY_LIMIT - 1);
    expect(recentPanels(h)).toEqual(["p2", "p1", "p0", "p6"]);
  });
});

describe("sidebar", () => {
  it("hides Intel while the ioc flag is off", () => {
    expect(visibleGroups(false).find((g) => g.id === "defend")!.panels).toEqual(["threats", "anomalies", "rules"]);
    expect(visibleGroups(true).find((g) => g.id === "defend")!.panels).toContain("intel");
  });

  it("searches labels case-insensitively, groups first", () => {
    expect(searchPanels("S", true)).toEqual([
      "dashboard", "connections", "events", "dns", "inspector", "forensics", "analytics", "workspace", "threats", "anomalies",
      "rules", "webhooks", "profiles", "notifications", "settings",
    ]);
    expect(searchPanels("geo", true)).toEqual(["geomap"]);
    expect(searchPanels("zzz", true)).toEqual([]);
  });
});

describe("engine banner", () => {
  const now = 1_000_000;
  it.each([
    [{ engine_running: true, data_source: "engine" }, { deep_inspection_degraded: true, capture_mode: "socket" }, false,
      "Deep inspection unavailable — monitoring only."],
    [{ engine_running: true, data_source: "engine", last_heartbeat_ms: 0 }, {}, false, "Engine starting"],
    [{ engine_running: true, data_source: "engine", last_heartbeat_ms: now - 5001 }, {}, false, "Engine unresponsive"],
    [{ engine_running: true, data_source: "engine", last_heartbeat_ms: now - 1000 }, {}, false, "Engine active"],
    [{ engine_running: true, data_source: "pipe", pipe_connected: false }, {}, false, "Engine service not connected."],
    [{ engine_running: false, data_source: "pipe", pipe_connected: false }, {}, false, "Engine service not connected."],
    [{ engine_running: true, data_source: "pipe", pipe_connected: true }, {}, false, "Connected to engine pipe"],
    [{ engine_running: true, data_source: "conntrack" }, {}, false, "Live connections"],
    [{ engine_running: true, data_source: "observe" }, {}, false, "Observe mode"],
    [{ engine_running: false, data_source: "engine" }, {}, false, "Engine reports not running."],
  ])("%j %j → %s", (status, stats, offered, title) => {
    expect(engineBanner(status, stats, now, offered).title).toBe(title);
  });

  it("words the details exactly", () => {
    expect(engineBanner({ engine_running: true, data_source: "engine", last_heartbeat_ms: now - 2400 }, {}, now, false)).toEqual({
      kind: "engine-active",
      tone: "active",
      title: "Engine active",
      detail: "Engine active — monitoring for traffic (blocking requires Administrator).",
      heart: "2s",
    });
    expect(engineBanner({ engine_running: true, data_source: "engine", last_heartbeat_ms: now - 9000 }, {}, now, false).detail).toBe(
      "Engine active, no events yet — monitoring for traffic (blocking requires Administrator).",
    );
    expect(engineBanner({ engine_running: true, data_source: "conntrack" }, {}, now, true).detail).toBe(
      "Real per-process traffic from the OS socket table (observe-only) — blocking & threat detection stay off until you run as administrator.",
    );
    expect(engineBanner({ engine_running: true, data_source: "conntrack" }, {}, now, false).detail).toBe(
      "Real per-process traffic from the OS socket table (observe-only) — blocking needs the engine.",
    );
    const pipe = engineBanner(
      { engine_running: true, data_source: "pipe", pipe_connected: true, pipe_frames: 10, pipe_dropped: 2, last_heartbeat_ms: now - 6000 },
      {}, now, false,
    );
    expect(pipe).toMatchObject({ detail: "Events streamed from \\\\.\\pipe\\quarnel-engine.", counters: { frames: 10, dropped: 2 }, heart: "stale" });
    expect(engineBanner({ engine_running: true, data_source: "engine" }, { deep_inspection_degraded: true, capture_mode: "socket" }, now, false).detail)
      .toContain("(capture mode: socket)");
  });

  it("offers a restart as administrator only to an unelevated process that could capture", () => {
    const capture = { process_is_admin: false, dll_loadable: true };
    expect(offerRestartAsAdmin(capture, "conntrack")).toBe(true);
    expect(offerRestartAsAdmin(capture, "offline")).toBe(true);
    expect(offerRestartAsAdmin(capture, "engine")).toBe(false);
    expect(offerRestartAsAdmin({ process_is_admin: true, dll_loadable: true }, "conntrack")).toBe(false);
    expect(offerRestartAsAdmin({ process_is_admin: false, dll_loadable: false, driver_service: "running" }, "observe")).toBe(true);
    expect(offerRestartAsAdmin({ process_is_admin: false, dll_loadable: false, driver_service: "n/a" }, "observe")).toBe(false);
    expect(offerRestartAsAdmin(null, "observe")).toBe(false);
  });
});

describe("texts and numbers", () => {
  it.each([
    [0, "0 B/s"], [999, "999 B/s"], [1000, "1.0 kB/s"], [1540, "1.5 kB/s"], [2_500_000, "2.5 MB/s"], [3e9, "3.0 GB/s"], [-5, "0 B/s"],
  ])("formats %d as %s", (v, text) => {
    expect(formatRate(v)).toBe(text);
  });

  it("names data sources and profiles", () => {
    expect(["engine", "observe", "pipe", "conntrack", "secure-dns", "offline", undefined].map(dataSourceLabel)).toEqual([
      "engine", "engine (observe)", "engine pipe", "OS socket table", "secure-DNS proxy", "local store", "local store",
    ]);
    expect(profileLabel("builtin-balanced")).toBe("Balanced");
    expect(profileLabel("p-7", "Office")).toBe("Office");
    expect(profileLabel(null)).toBe("Custom");
  });

  it("names feature flag keys", () => {
    expect(featureSlug("detectionAlertToasts")).toBe("detection-alert-toasts");
    expect(featureStorageKey("experimentalUi")).toBe("quarnel-feature-experimental-ui");
    expect(featureStorageKey("ioc")).toBe("quarnel-feature-ioc");
  });

  it("fits the zoom to the content", () => {
    expect(fitZoom(800, 1000, 80)).toBe(100);
    expect(fitZoom(1000, 1000, 100)).toBe(100);
    expect(fitZoom(500, 2000, 100)).toBe(130);
    expect(fitZoom(5000, 1000, 100)).toBe(70);
  });
});

describe("geo cache", () => {
  it.each([
    ["::ffff:1.2.3.4", "1.2.3.4"],
    ["0:0:0:0:0:ffff:8.8.8.8", "8.8.8.8"],
    ["::FFFF:9.9.9.9", "9.9.9.9"],
    ["2001:db8::1", "2001:db8::1"],
    [" 10.0.0.1 ", "10.0.0.1"],
  ])("normalises %s to %s", (ip, out) => {
    expect(normaliseIp(ip)).toBe(out);
  });

  it("asks once per address, remembers null answers and retries failures", async () => {
    const rec: GeoRecord = { country: "X", country_code: "XX", city: null, asn: 1, asn_org: "a", lat: 1, lon: 2 };
    const asked: string[] = [];
    let fail = true;
    const cache = new GeoCache(async (ip) => {
      asked.push(ip);
      if (ip === "2.2.2.2" && fail) throw new Error("down");
      return ip === "1.1.1.1" ? rec : null;
    });
    let notified = 0;
    cache.subscribe(() => notified++);
    expect(cache.get("::ffff:1.1.1.1")).toBeUndefined();
    expect(cache.get("1.1.1.1")).toBeUndefined();
    expect(cache.get("3.3.3.3")).toBeUndefined();
    expect(cache.get("2.2.2.2")).toBeUndefined();
    await new Promise((r) => setTimeout(r, 0));
    expect(cache.get("1.1.1.1")).toEqual(rec);
    expect(cache.get("3.3.3.3")).toBeUndefined();
    fail = false;
    expect(cache.get("2.2.2.2")).toBeUndefined();
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toEqual(["1.1.1.1", "3.3.3.3", "2.2.2.2", "2.2.2.2"]);
    expect(notified).toBe(3);
  });

  it("keeps at most its bound of records and of null answers, forgetting the oldest", async () => {
    const rec = (city: string): GeoRecord => ({ country: "X", country_code: "XX", city, asn: null, asn_org: null, lat: null, lon: null });
    const asked: string[] = [];
    const cache = new GeoCache(async (ip) => {
      asked.push(ip);
      return ip.startsWith("10.") ? null : rec(ip);
    }, {}, 2);
    cache.preload({ "1.0.0.1": rec("a"), "1.0.0.2": rec("b"), "1.0.0.3": rec("c") });
    expect(cache.get("1.0.0.3")).toEqual(rec("c"));
    expect(cache.get("1.0.0.2")).toEqual(rec("b"));
    for (const ip of ["10.0.0.1", "10.0.0.2", "10.0.0.3"]) cache.get(ip);
    await new Promise((r) => setTimeout(r, 0));
    asked.length = 0;
    // The oldest record and the oldest null answer were forgotten: both are asked again.
    for (const ip of ["1.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"]) cache.get(ip);
    expect(asked).toEqual(["1.0.0.1", "10.0.0.1"]);
  });
});
