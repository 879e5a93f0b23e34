import { describe, expect, it } from "vitest";
import { aiEgress } from "../../src/lib/aiEgress";
import { aiServiceOf, apiHostOf, localAiRuntime } from "../../src/lib/aiServices";
import { reachesAi } from "../../src/lib/connections";
import { kpiChange, newestCrashName, pushSample, throughputCeiling } from "../../src/lib/dashboard";
import {
  addWidget,
  BOARD,
  clampNode,
  defaultLayout,
  fitAll,
  FIT_MARGIN,
  FIT_PADDING,
  MIN_H,
  MIN_W,
  parseLayout,
  zoomAbout,
} from "../../src/lib/dashboardCanvas";
import { digestHtml, postureHtml, POSTURE_DISCLAIMER } from "../../src/lib/dashboardExport";
import { escapeHtml } from "../../src/lib/html";
import {
  addUsage,
  assessControls,
  assessmentScore,
  attackSurface,
  egressClass,
  egressSummary,
  FIRST_SEEN_LIMIT,
  inWindow,
  localDay,
  MB,
  newSince,
  observeRegistry,
  parseQuotas,
  parseRegistry,
  parseUsage,
  setQuota,
  sinceText,
  socketScope,
  storyItems,
  usageToday,
  whatChanged,
  type AssessmentInput,
  type ControlStatus,
  type DashFlow,
  type FirstSeenRegistry,
} from "../../src/lib/dashboardLive";

let n = 0;
const flow = (over: Partial<DashFlow> = {}): DashFlow => ({
  uid: `f-${++n}`, process: "curl.exe", process_path: "C:\\tools\\curl.exe", dst_ip: "93.184.216.34", dst_port: 443, domain: "",
  tls_sni: "", l7_protocol: "", direction: "Outbound", verdict: "Accept", bytes: 0, firstSeen: 0, lastSeen: 0, ja4: "", extra: {},
  ...over,
});

describe("throughput and KPI samples", () => {
  it("left-pads to 60 samples, drops the oldest, and reads bad values as zero", () => {
    let buf = pushSample([], 5);
    expect(buf).toHaveLength(60);
    expect(buf.slice(0, 59).every((x) => x === 0)).toBe(true);
    for (let i = 0; i < 70; i++) buf = pushSample(buf, i);
    expect(buf[0]).toBe(10);
    expect(buf[59]).toBe(69);
    expect(pushSample([], Number.NaN)[59]).toBe(0);
    expect(pushSample([], -4)[59]).toBe(0);
  });
  it.each([
    [[0, 0], 1024],
    [[100, 2000], 2300],
  ])("the y-axis of %j tops at %d", (samples, top) => expect(throughputCeiling(samples)).toBeCloseTo(top));
  it("counts a KPI's change over its window", () => {
    expect(kpiChange([3, 4, 9])).toBe(6);
    expect(kpiChange([9, 4])).toBe(-5);
    expect(kpiChange([7])).toBe(0);
  });
  it.each<[unknown, string | null]>([
    [{ crash_reports: [{ name: "crash-1700000000000.txt", contents: "x" }, { name: "older" }] }, "crash-1700000000000.txt"],
    [{ crash_reports: [] }, null],
    [{ crash_reports: [{ name: 4 }] }, null],
    [{ crash_reports: "crash-1.txt" }, null],
    [null, null],
  ])("the newest crash report of %j is %j", (d, name) => expect(newestCrashName(d)).toBe(name));
});

describe("egress encryption", () => {
  it.each<[string, Partial<DashFlow>, string | null]>([
    ["TLS version seen on an http flow", { l7_protocol: "Http", extra: { tls_version: "1.3" } }, "encrypted"],
    ["SNI seen, unknown protocol", { tls_sni: "example.com" }, "encrypted"],
    ["JA3 seen", { l7_protocol: "Smtp", extra: { ja3: "abc" } }, "encrypted"],
    ["JA4 seen", { ja4: "t13d1516h2_8daaf6152771_e5627efa2ab1" }, "encrypted"],
    ["https by name", { l7_protocol: "Https" }, "encrypted"],
    ["DNS over HTTPS, mixed case", { l7_protocol: "DnsOverHttps" }, "encrypted"],
    ["wireguard", { l7_protocol: "WireGuard" }, "encrypted"],
    ["plain http", { l7_protocol: "Http" }, "cleartext"],
    ["dns", { l7_protocol: "Dns" }, "cleartext"],
    ["bittorrent dht", { l7_protocol: "BitTorrentDht" }, "cleartext"],
    ["smtp without TLS seen", { l7_protocol: "Smtp" }, "opportunistic"],
    ["smb", { l7_protocol: "Smb" }, "opportunistic"],
    ["tr069", { l7_protocol: "TR069" }, "opportunistic"],
    ["unclassified", { l7_protocol: "Zoom" }, null],
    ["no protocol", {}, null],
  ])("%s", (_, over, cls) => expect(egressClass(flow(over))).toBe(cls));

  it("counts outbound and unknown flows only, and leaves unclassified ones out", () => {
    const s = egressSummary([
      flow({ l7_protocol: "Https" }),
      flow({ l7_protocol: "Https", direction: "" }),
      flow({ l7_protocol: "Http", direction: "Unknown" }),
      flow({ l7_protocol: "Smtp" }),
      flow({ l7_protocol: "Http", direction: "Inbound" }),
      flow({ l7_protocol: "Quake" }),
    ]);
    expect(s).toEqual({ encrypted: 2, opportunistic: 1, cleartext: 1, total: 4, pct: 50 });
    expect(egressSummary([flow({ l7_protocol: "Quake" })])).toEqual({ encrypted: 0, opportunistic: 0, cleartext: 0, total: 0, pct: 0 });
  });

  it("keeps the flows last seen inside the time window", () => {
    const now = 10_000_000;
    const fs = [flow({ lastSeen: now - 4 * 60_000 }), flow({ lastSeen: now - 6 * 60_000 })];
    expect(inWindow(fs, "5m", now)).toHaveLength(1);
    expect(inWindow(fs, "15m", now)).toHaveLength(2);
    expect(inWindow(fs, "all", now)).toHaveLength(2);
  });
});

describe("story", () => {
  const now = 1_000_000;
  const m = (o: Record<string, number>) => new Map(Object.entries(o));
  it.each<[string, Record<string, number>, Record<string, number>, Record<string, number> | null, string[]]>([
    [
      "two newest of three new processes, then leader and quietest",
      { a: 5, b: 2, c: 1 },
      { a: now - 10_000, b: now - 30_000, c: now - 20_000 },
      null,
      ["new: a (10 s ago)", "new: c (20 s ago)", "a leads — 5 conn(s)", "c is quietest — 1 conn(s)"],
    ],
    [
      "nothing new; trends of at least three, largest first",
      { a: 10, b: 1, c: 4 },
      { a: now - 500_000, b: now - 500_000, c: now - 500_000 },
      { a: 2, b: 5, c: 2 },
      ["a ▲ +8 conns", "b ▼ -4 conns", "a leads — 10 conn(s)", "b is quietest — 1 conn(s)"],
    ],
    [
      "a move of two is no trend; one process has no leader line",
      { a: 4 },
      { a: now - 500_000 },
      { a: 2 },
      [],
    ],
    [
      "the unknown process is not a known process for the quietest line",
      { "<unknown>": 1, a: 4, b: 3 },
      { "<unknown>": now - 500_000, a: now - 500_000, b: now - 500_000 },
      null,
      ["a leads — 4 conn(s)"],
    ],
    [
      "never more than four items",
      { a: 20, b: 12, c: 1, d: 9 },
      { a: now - 1000, b: now - 2000, c: now - 500_000, d: now - 500_000 },
      { a: 1, b: 1, c: 9, d: 1 },
      ["new: a (1 s ago)", "new: b (2 s ago)", "a ▲ +19 conns", "b ▲ +11 conns"],
    ],
  ])("%s", (_, counts, first, snap, items) => {
    expect(storyItems(m(counts), m(first), snap ? m(snap) : null, now)).toEqual(items);
  });
});

describe("first-seen registry", () => {
  it("starts tracking on the first observation without reporting anything as new", () => {
    const { reg, fresh } = observeRegistry(parseRegistry(null), ["c:\\a.exe", "c:\\b.exe"], 5000);
    expect(fresh).toEqual([]);
    expect(reg.trackingSince).toBe(5000);
    expect(newSince(reg, 6000)).toEqual([]);
    const next = observeRegistry(reg, ["c:\\a.exe", "c:\\c.exe"], 7000);
    expect(next.fresh).toEqual(["c:\\c.exe"]);
    expect(newSince(next.reg, 8000)).toEqual([["c:\\c.exe", 7000]]);
    expect(newSince(next.reg, 7000 + 86_400_001)).toEqual([]);
  });

  it("at its bound, one new key keeps the 2,000 newest", () => {
    const seen: Record<string, number> = {};
    for (let i = 0; i < FIRST_SEEN_LIMIT; i++) seen[`p${i}`] = 1000 + i;
    const reg: FirstSeenRegistry = { v: 1, trackingSince: 1, seen };
    const { reg: next, fresh } = observeRegistry(reg, ["new"], 99_999);
    expect(fresh).toEqual(["new"]);
    expect(Object.keys(next.seen)).toHaveLength(FIRST_SEEN_LIMIT);
    expect(next.seen.new).toBe(99_999);
    expect("p0" in next.seen).toBe(false);
    expect(next.seen.p1).toBe(1001);
  });

  it("holds a stored registry over its bound to the newest keys", () => {
    const seen: Record<string, number> = {};
    for (let i = 0; i < FIRST_SEEN_LIMIT + 5; i++) seen[`p${i}`] = i;
    const reg = parseRegistry(JSON.stringify({ v: 1, trackingSince: 1, seen }));
    expect(Object.keys(reg.seen)).toHaveLength(FIRST_SEEN_LIMIT);
    expect("p4" in reg.seen).toBe(false);
    expect("p5" in reg.seen).toBe(true);
  });

  it.each([
    ["not JSON", "{"],
    ["wrong version", JSON.stringify({ v: 2, trackingSince: 1, seen: {} })],
    ["negative time", JSON.stringify({ v: 1, trackingSince: -1, seen: {} })],
    ["seen not an object", JSON.stringify({ v: 1, trackingSince: 1, seen: [] })],
    ["a time that is text", JSON.stringify({ v: 1, trackingSince: 1, seen: { a: "1" } })],
    ["a key over 1,024 characters", JSON.stringify({ v: 1, trackingSince: 1, seen: { ["x".repeat(1025)]: 1 } })],
    ["an array", "[]"],
  ])("reads %s as a fresh registry", (_, raw) => expect(parseRegistry(raw)).toEqual({ v: 1, trackingSince: 0, seen: {} }));

  it("keeps a wire key named __proto__ as a plain key", () => {
    const { reg } = observeRegistry({ v: 1, trackingSince: 1, seen: {} }, ["__proto__"], 50);
    expect(Object.keys(reg.seen)).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(reg.seen)).toBe(null);
    expect(parseRegistry(JSON.stringify(reg)).seen.__proto__).toBe(50);
  });

  it.each([
    [0, "just now"],
    [59_999, "just now"],
    [60_000, "1 min ago"],
    [59 * 60_000, "59 min ago"],
    [60 * 60_000, "1 h ago"],
    [5 * 3_600_000 + 1, "5 h ago"],
  ])("%d ms ago reads %s", (age, text) => expect(sinceText(1e9 - age, 1e9)).toBe(text));
});

describe("data usage", () => {
  const day1 = new Date(2026, 11, 15, 23, 59, 0).getTime();
  const day2 = new Date(2026, 11, 16, 0, 1, 0).getTime();

  it("adds each flow's growth once, forgets unlisted flows, and crosses a quota", () => {
    const tracker = new Map<string, number>();
    const quotas = setQuota(parseQuotas(null), "curl.exe", "1");
    let u = addUsage(parseUsage(null), tracker, [flow({ uid: "a", bytes: 600_000 })], day1);
    expect(usageToday(u, quotas, day1).rows[0]).toEqual({ process: "curl.exe", bytes: 600_000, quota: MB, over: false });
    // The same total again adds nothing.
    u = addUsage(u, tracker, [flow({ uid: "a", bytes: 600_000 })], day1);
    expect(usageToday(u, quotas, day1).rows[0]!.bytes).toBe(600_000);
    u = addUsage(u, tracker, [flow({ uid: "a", bytes: 1_100_000 })], day1);
    const today = usageToday(u, quotas, day1);
    expect(today.rows[0]).toEqual({ process: "curl.exe", bytes: 1_100_000, quota: MB, over: true });
    expect(today.over).toBe(1);
    // A flow that left the list is forgotten; when it comes back all its bytes are new.
    addUsage(u, tracker, [], day1);
    expect(tracker.size).toBe(0);
  });

  it("starts the next local day at zero and keeps the earlier day", () => {
    const tracker = new Map<string, number>();
    let u = addUsage(parseUsage(null), tracker, [flow({ uid: "a", bytes: 2 * MB })], day1);
    const quotas = setQuota(parseQuotas(null), "curl.exe", "1");
    expect(usageToday(u, quotas, day1).over).toBe(1);
    expect(usageToday(u, quotas, day2)).toEqual({ rows: [], over: 0 });
    u = addUsage(u, tracker, [flow({ uid: "a", bytes: 2 * MB + 10 })], day2);
    expect(usageToday(u, quotas, day2).rows).toEqual([{ process: "curl.exe", bytes: 10, quota: MB, over: false }]);
    expect(Object.keys(u.days)).toEqual([localDay(day1), localDay(day2)]);
  });

  it("keeps the 14 most recent days", () => {
    const days: Record<string, Record<string, number>> = {};
    for (let d = 1; d <= 20; d++) days[`2026-11-${String(d).padStart(2, "0")}`] = { a: d };
    const u = parseUsage(JSON.stringify({ v: 1, days }));
    expect(Object.keys(u.days)).toHaveLength(14);
    expect(Object.keys(u.days)[0]).toBe("2026-11-07");
  });

  it.each([
    ["a bad date key", JSON.stringify({ v: 1, days: { yesterday: { a: 1 } } })],
    ["negative bytes", JSON.stringify({ v: 1, days: { "2026-12-15": { a: -1 } } })],
    ["bytes as text", JSON.stringify({ v: 1, days: { "2026-12-15": { a: "1" } } })],
    ["not JSON", "nope"],
  ])("reads usage with %s as empty", (_, raw) => expect(parseUsage(raw)).toEqual({ v: 1, days: {} }));

  it.each<[string, number | undefined]>([
    ["1.5", Math.round(1.5 * MB)],
    [" 20 ", 20 * MB],
    ["", undefined],
    ["0", undefined],
    ["-3", undefined],
    ["lots", undefined],
  ])("the alert answer %j sets %j", (answer, bytes) => {
    const q = setQuota({ v: 1, quotas: { "curl.exe": 7 } }, "curl.exe", answer);
    expect(q.quotas["curl.exe"]).toBe(bytes);
  });

  it("reads stored quotas that are not positive numbers as none", () => {
    expect(parseQuotas(JSON.stringify({ v: 1, quotas: { a: 0 } }))).toEqual({ v: 1, quotas: {} });
    expect(parseQuotas(JSON.stringify({ v: 1, quotas: { a: 5 } })).quotas.a).toBe(5);
  });
});

describe("posture self-assessment", () => {
  const good: AssessmentInput = {
    running: true, source: "engine",
    rules: [{ rule_type: "Block", process_path: "C:\\x.exe", active: true }],
    retention: { sealed_days: 2, events_today: 0 }, siemConfigured: true, encryptedDnsServers: 1, blocklistCategories: 3, persistentRules: true,
  };
  const statuses = (over: Partial<AssessmentInput>) => Object.fromEntries(assessControls({ ...good, ...over }).map((c) => [c.id, c.status]));

  it("passes every control on a well-set host", () => {
    expect(Object.values(statuses({}))).toEqual(Array(8).fill("pass"));
  });
  it.each<[string, Partial<AssessmentInput>, string, ControlStatus]>([
    ["observe source", { source: "observe" }, "firewall", "fail"],
    ["engine stopped", { running: false }, "firewall", "fail"],
    ["no rules at all: lockdown is still available", { rules: [] }, "outbound", "pass"],
    ["only inactive per-app rules", { rules: [{ rule_type: "Block", process_path: "C:\\x.exe", active: false }] }, "per-app", "fail"],
    ["nothing retained", { retention: { sealed_days: 0, events_today: 0 } }, "logging", "fail"],
    ["events today", { retention: { sealed_days: 0, events_today: 5 } }, "logging", "pass"],
    ["retention not read", { retention: null }, "logging", "warn"],
    ["no SIEM", { siemConfigured: false }, "siem", "n/a"],
    ["no encrypted resolver", { encryptedDnsServers: 0 }, "dns", "fail"],
    ["no category", { blocklistCategories: 0 }, "filtering", "fail"],
    ["rules not persisted", { persistentRules: false }, "tamper", "fail"],
    ["settings not read", { persistentRules: null }, "tamper", "warn"],
  ])("%s", (_, over, id, status) => expect(statuses(over)[id]).toBe(status));

  it.each<[ControlStatus[], number]>([
    [["n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "pass"], 100],
    [["pass", "fail", "n/a"], 50],
    [["pass", "warn", "fail"], 33],
    [["pass", "pass", "warn"], 67],
    [["n/a", "n/a"], 0],
  ])("%j scores %d", (s, score) => expect(assessmentScore(s)).toBe(score));

  it("names a CIS Control for every control", () => {
    for (const c of assessControls(good)) expect(c.reference).toMatch(/^CIS Control \d+\.\d+/);
  });
});

describe("attack surface", () => {
  it.each([
    ["0.0.0.0", "world"],
    ["::", "world"],
    ["[::]", "world"],
    ["*", "world"],
    ["127.0.0.1", "local"],
    ["127.5.5.5", "local"],
    ["::1", "local"],
    ["[::1]", "local"],
    ["192.168.1.4", "interface"],
    ["fe80::1", "interface"],
  ])("%s is %s", (addr, scope) => expect(socketScope(addr)).toBe(scope));

  it("marks world sockets on known ports risky and sorts risky, world, then by port", () => {
    const s = attackSurface([
      { local_addr: "127.0.0.1", local_port: 22 },
      { local_addr: "0.0.0.0", local_port: 8080 },
      { local_addr: "192.168.1.4", local_port: 445 },
      { local_addr: "::", local_port: 3389 },
      { local_addr: "0.0.0.0", local_port: 445 },
      { local_addr: "0.0.0.0", local_port: 80 },
    ]);
    expect(s.rows.map((r) => [r.local_addr, r.local_port, r.risky, r.service])).toEqual([
      ["0.0.0.0", 445, true, "SMB"],
      ["::", 3389, true, "RDP"],
      ["0.0.0.0", 80, false, null],
      ["0.0.0.0", 8080, false, null],
      ["127.0.0.1", 22, false, "SSH"],
      ["192.168.1.4", 445, false, "SMB"],
    ]);
    expect([s.total, s.world]).toEqual([6, 4]);
  });
});

describe("what changed", () => {
  const now = 10_000_000;
  const row = (ago: number, process_name: string, dst_ip = "1.1.1.1") => ({ ts: now - ago, process_name, dst_ip });
  it("compares the last two minutes with the two before", () => {
    const rows = [
      row(200_000, "old.exe"),
      row(200_000, "steady.exe", "9.9.9.9"),
      ...Array.from({ length: 2 }, () => row(150_000, "burst.exe")),
      ...Array.from({ length: 12 }, () => row(30_000, "burst.exe")),
      row(10_000, "steady.exe", "9.9.9.9"),
      row(5_000, "fresh.exe", "8.8.4.4"),
      row(300_000, "ancient.exe", "8.8.4.4"),
    ];
    const c = whatChanged(rows, now);
    expect(c.newProcesses).toEqual(["fresh.exe"]);
    expect(c.stoppedProcesses).toEqual(["old.exe"]);
    // 8.8.4.4 was reached before the prior window: not new.
    expect(c.newDestinations).toEqual([]);
    expect(c.shifts).toEqual([["burst.exe", 2, 12]]);
    expect(c.count).toBe(3);
  });
  it("reports nothing without a prior window to compare", () => {
    expect(whatChanged([row(10_000, "a.exe")], now).count).toBe(0);
  });
  it("caps the volume shifts at ten and says so", () => {
    const rows = [];
    for (let i = 0; i < 12; i++) {
      rows.push(row(200_000, `p${i}`));
      for (let k = 0; k < 8; k++) rows.push(row(10_000, `p${i}`));
    }
    const c = whatChanged(rows, now);
    expect(c.shifts).toHaveLength(10);
    expect(c.capped).toBe(true);
  });
});

describe("AI services", () => {
  it.each([
    ["api.openai.com", "OpenAI", "api"],
    ["chatgpt.com", "OpenAI", "app"],
    ["files.oaiusercontent.com", "OpenAI", "cdn"],
    ["API.Anthropic.com.", "Anthropic", "api"],
    ["claude.ai", "Anthropic", "app"],
    ["generativelanguage.googleapis.com", "Google Gemini", "api"],
  ])("%s is %s %s", (host, provider, kind) => expect(aiServiceOf(host)).toMatchObject({ provider, kind }));

  it.each(["notopenai.com", "openai.com.evil.example", "", "x.ai.example"])("%j is no AI service", (host) => expect(aiServiceOf(host)).toBeNull());

  it("gives each provider with an API its API host", () => {
    expect(apiHostOf("OpenAI")).toBe("api.openai.com");
    expect(apiHostOf("Poe")).toBeNull();
  });

  it("tells local runtimes by their loopback port", () => {
    expect(localAiRuntime("127.0.0.1", 11434)).toBe("Ollama");
    expect(localAiRuntime("::1", 1234)).toBe("LM Studio");
    expect(localAiRuntime("10.0.0.5", 11434)).toBeNull();
    expect(localAiRuntime("127.0.0.1", 443)).toBeNull();
  });

  it("groups flows by process and provider and counts loopback runtimes apart", () => {
    const r = aiEgress([
      flow({ process: "python.exe", tls_sni: "api.openai.com" }),
      flow({ process: "python.exe", domain: "api.openai.com" }),
      flow({ process: "chrome.exe", tls_sni: "chatgpt.com" }),
      flow({ process: "python.exe", dst_ip: "127.0.0.1", dst_port: 11434 }),
      flow({ process: "curl.exe", domain: "example.com" }),
    ]);
    expect(r.groups).toEqual([
      { process: "python.exe", provider: "OpenAI", kind: "api", flows: 2 },
      { process: "chrome.exe", provider: "OpenAI", kind: "app", flows: 1 },
    ]);
    expect(r.local).toBe(1);
  });

  it("is the list Connections filters on", () => {
    expect(reachesAi({ domain: "", tls_sni: "api.mistral.ai" })).toBe(true);
    expect(reachesAi({ domain: "example.com", tls_sni: "" })).toBe(false);
  });
});

describe("Live Canvas layout", () => {
  it.each([
    ["inside", { x: 10, y: 20, w: 300, h: 200 }, { x: 10, y: 20, w: 300, h: 200 }],
    ["off the left and top", { x: -50, y: -1, w: 300, h: 200 }, { x: 0, y: 0, w: 300, h: 200 }],
    ["off the right and bottom", { x: 1100, y: 1150, w: 300, h: 200 }, { x: BOARD - 300, y: BOARD - 200, w: 300, h: 200 }],
    ["too small", { x: 0, y: 0, w: 10, h: 10 }, { x: 0, y: 0, w: MIN_W, h: MIN_H }],
    ["wider than the board", { x: 5, y: 5, w: 5000, h: 100 }, { x: 0, y: 5, w: BOARD, h: MIN_H }],
  ])("a node %s is held to the board", (_, n, want) => {
    expect(clampNode({ id: "a", type: "kpi-rate", ...n })).toEqual({ id: "a", type: "kpi-rate", ...want });
  });

  it("fits all nodes with the margin and padding, centred", () => {
    const nodes = [
      { id: "a", type: "t", x: 100, y: 100, w: 200, h: 100 },
      { id: "b", type: "t", x: 500, y: 300, w: 100, h: 100 },
    ];
    const vp = { w: 1048, h: 448 };
    const v = fitAll(nodes, vp);
    // Box 88..612 × 88..412 (524 × 324) into 1000 × 400 → limited by height.
    expect(v.zoom).toBeCloseTo(400 / 324);
    const toScreen = (x: number, y: number) => [x * v.zoom + v.panX, y * v.zoom + v.panY];
    const [top] = [toScreen(100 - FIT_MARGIN, 100 - FIT_MARGIN)[1]];
    const [bottom] = [toScreen(0, 400 + FIT_MARGIN)[1]];
    expect(top).toBeCloseTo(FIT_PADDING);
    expect(bottom).toBeCloseTo(vp.h - FIT_PADDING);
    const [left] = toScreen(88, 0);
    const [right] = toScreen(612, 0);
    expect(left! - 0).toBeCloseTo(vp.w - right!);
  });

  it("adds a widget at the centre of the view with its default size and a fresh id", () => {
    const base = { view: { panX: -100, panY: 0, zoom: 2 }, nodes: [] };
    const l = addWidget(base, "dns-volume", 1234, { w: 800, h: 400 });
    // The view's centre is board (250, 100); the 360 × 240 widget sits around it, held to the board.
    expect(l.nodes).toEqual([{ id: "dc-dns-volume-1234", type: "dns-volume", x: 70, y: 0, w: 360, h: 240 }]);
    const again = addWidget(l, "dns-volume", 1234, { w: 800, h: 400 });
    expect(again.nodes[1]!.id).toBe("dc-dns-volume-1235");
    expect(addWidget(l, "no-such-widget", 1, { w: 800, h: 400 })).toBe(l);
  });

  it("zooms by steps of 1.25 about a point that stays still", () => {
    const v = zoomAbout({ panX: 10, panY: 20, zoom: 1 }, 1, { x: 110, y: 120 });
    expect(v.zoom).toBeCloseTo(1.25);
    expect((110 - v.panX) / v.zoom).toBeCloseTo(100);
    expect(zoomAbout(v, -1, { x: 110, y: 120 }).zoom).toBeCloseTo(1);
  });

  it("reads a stored layout, holding nodes to the board and keeping unknown types", () => {
    const l = parseLayout(JSON.stringify({ view: { panX: 1, panY: 2, zoom: 99 }, nodes: [{ id: "x", type: "mystery", x: -5, y: 0, w: 200, h: 200 }] }));
    expect(l.view.zoom).toBe(4);
    expect(l.nodes).toEqual([{ id: "x", type: "mystery", x: 0, y: 0, w: 200, h: 200 }]);
  });

  it.each([
    ["not JSON", "{"],
    ["no view", JSON.stringify({ nodes: [] })],
    ["a coordinate that is text", JSON.stringify({ view: { panX: 0, panY: 0, zoom: 1 }, nodes: [{ id: "a", type: "t", x: "1", y: 0, w: 1, h: 1 }] })],
    ["duplicate ids", JSON.stringify({ view: { panX: 0, panY: 0, zoom: 1 }, nodes: [{ id: "a", type: "t", x: 0, y: 0, w: 1, h: 1 }, { id: "a", type: "t", x: 0, y: 0, w: 1, h: 1 }] })],
    ["too many nodes", JSON.stringify({ view: { panX: 0, panY: 0, zoom: 1 }, nodes: Array.from({ length: 65 }, (_, i) => ({ id: `n${i}`, type: "t", x: 0, y: 0, w: 200, h: 200 })) })],
    ["a huge pan", JSON.stringify({ view: { panX: 1e9, panY: 0, zoom: 1 }, nodes: [] })],
  ])("reads a layout with %s as the default", (_, raw) => expect(parseLayout(raw)).toEqual(defaultLayout()));

  it("has the default widgets where the board puts them", () => {
    expect(defaultLayout().nodes.map((x) => [x.type, x.x, x.y, x.w, x.h])).toEqual([
      ["kpi-flows", 24, 24, 240, 192],
      ["kpi-rate", 288, 24, 240, 192],
      ["kpi-blocked", 552, 24, 240, 192],
      ["kpi-threats", 816, 24, 240, 192],
      ["traffic-stack", 24, 240, 624, 384],
      ["direction-split", 672, 240, 384, 384],
      ["top-destinations", 24, 648, 504, 432],
      ["recent-rule-hits", 552, 648, 504, 432],
    ]);
  });
});

describe("HTML exports", () => {
  const hostile = `<script>alert(1)</script><img src=x onerror="alert(2)">&'`;
  it("escape every text and carry no script", () => {
    const digest = digestHtml({
      generatedAt: 0,
      totals: { observed: 1, blocked: 1, allowed: 0 },
      topBlocked: [[hostile, 1]],
      topProcesses: [[hostile, 2]],
      detections: [[hostile, 1]],
      newPrograms: [[hostile, 0]],
    });
    const controls = assessControls({
      running: false, source: hostile, rules: [], retention: null, siemConfigured: null, encryptedDnsServers: null, blocklistCategories: null, persistentRules: null,
    }).map((c) => ({ ...c, detail: hostile }));
    const posture = postureHtml(controls, 12, 0);
    for (const html of [digest, posture]) {
      expect(html).not.toMatch(/<script|<img|onerror="/i);
      expect(html).toContain("&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=&quot;alert(2)&quot;&gt;&amp;&#39;");
      expect(html).toContain(`content="default-src 'none'; style-src 'unsafe-inline'"`);
    }
    expect(digest).toContain("<title>Quarnel Security Digest</title>");
    expect(posture).toContain(escapeHtml(POSTURE_DISCLAIMER));
    expect(posture).toContain("<th>Status</th><th>Control</th><th>Reference</th><th>Detail</th>");
  });
});
