import { describe, expect, it } from "vitest";
import { anomaliesCsv, anomalySeverity, histogram, processRows, signalWeight, type Anomaly } from "../../src/lib/anomalies";
import {
  addDoh,
  blocklistText,
  countAttempt,
  dohProfile,
  dohRemovedText,
  groupByDomain,
  inRange,
  leakEntryText,
  leakText,
  leakVerdict,
  listDomain,
  mixText,
  parseLeakHistory,
  percentile,
  PROXY_DEFAULT,
  secureDnsCard,
  secureDnsText,
  slowResolvers,
  topQueried,
  type ProxyStatus,
  type QueryLogEntry,
  splitProcesses,
} from "../../src/lib/dnsView";
import { DomainJudge, judgeDomain } from "../../src/lib/domainRisk";
import { classifyIndicator, feedArgs, indicatorSummary, matchesCsv, parseCustomList, parseIndicators, readMatch } from "../../src/lib/intel";
import {
  groupDetections,
  intrusionView,
  openDetections,
  parseIdList,
  parseTriage,
  readAutoResponse,
  snapThreshold,
  visible,
  withDetectorAction,
  type AutoResponseStatus,
  type Detection,
  type TriageState,
} from "../../src/lib/threats";
import type { Posture } from "../../src/lib/posture";
import { BROWSER_SETTINGS, readSettings } from "../../src/shell/engineSettings";
import { makeJudges } from "../../src/store/judges";
import { mergeFeeds, BUILTIN_FEEDS } from "../../src/store/uiStore";

const NOW = Date.parse("2026-12-16T09:00:00.000Z");

describe("DNS rows", () => {
  it.each([
    ["2026-12-16T08:59:30.000Z", "1m", true],
    ["2026-12-16T08:58:00.000Z", "1m", false],
    ["2026-12-16T08:50:00.000Z", "15m", true],
    ["2026-12-15T08:00:00.000Z", "24h", false],
    ["2020-01-01T00:00:00.000Z", "All", true],
    ["not a time", "1m", true],
    ["", "5m", true],
  ] as const)("%s within %s: %s", (ts, range, pass) => {
    expect(inRange(ts, range, NOW)).toBe(pass);
  });

  it("groups by domain with the verdict mix, newest group first", () => {
    const row = (domain: string, ts: number, verdict: string) => ({ domain, ts, verdict, timestamp: "" });
    const groups = groupByDomain([
      row("a.com", 1, "Accept"),
      row("a.com", 5, "Block"),
      row("b.com", 9, "Accept"),
      row("", 3, "Reroute"),
      row("a.com", 2, "Drop"),
    ]);
    expect(groups.map((g) => [g.domain, g.count, g.latest.ts, mixText(g)])).toEqual([
      ["b.com", 1, 9, "1 allowed, 0 blocked, 0 other"],
      ["a.com", 3, 5, "1 allowed, 2 blocked, 0 other"],
      ["(no domain)", 1, 3, "0 allowed, 0 blocked, 1 other"],
    ]);
  });

  it.each([
    [[], 0.5, null],
    [[7], 0.95, 7],
    [[10, 20, 30, 40], 0.5, 25],
    [[40, 10, 30, 20], 0.95, 38.5],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], 0.95, 10.5],
  ])("percentile of %j at %s is %s", (values, p, want) => {
    expect(percentile(values, p)).toBe(want);
  });
});

describe("DNS query log rollups", () => {
  const q = (domain: string, status: string, latency_ms: number, upstream = "1.1.1.1"): QueryLogEntry => ({
    ts_ms: 0, domain, query_type: "A", status, latency_ms, cname_chain: [], dnssec_validated: false, upstream,
  });
  it("ranks domains by count with blocked, failed and the median of answered latencies", () => {
    const log = [q("a.com", "ok", 10), q("a.com", "ok", 30), q("a.com", "blocked", 0), q("b.com", "nxdomain", 5), q("", "ok", 1)];
    expect(topQueried(log)).toEqual([
      { domain: "a.com", count: 3, blocked: 1, failed: 0, p50: 20 },
      { domain: "b.com", count: 1, blocked: 0, failed: 1, p50: 0 },
    ]);
  });
  it("ranks resolvers by their share of answers over 500 ms", () => {
    const log = [q("a", "ok", 600, "slow"), q("a", "ok", 100, "slow"), q("a", "ok", 20, "fast"), q("a", "ok", 900, "worst")];
    expect(slowResolvers(log).map((r) => [r.upstream, r.share])).toEqual([["worst", 1], ["slow", 0.5], ["fast", 0]]);
  });
});

describe("DNS posture texts", () => {
  const s = (p: Partial<ProxyStatus>): ProxyStatus => ({ ...PROXY_DEFAULT, ...p });
  it.each([
    [s({ last_error: "bind failed", active: true, redirect_active: true }), "engine", "proxy error"],
    [s({ filtering_suppressed: "vpn-owns-dns", active: true }), "engine", "standing down — VPN owns DNS"],
    [s({ active: true, redirect_active: true, provider_transport: "doh" }), "engine", "DOH"],
    [s({ filtering_suppressed: "user-declined" }), "engine", "off — your choice"],
    [s({ active: true, provider_transport: "dot" }), "engine", "DOT · bound, not filtering"],
    [s({}), "pipe", "managed by the Quarnel service"],
    [s({}), "conntrack", "system resolver"],
  ])("%# → %s", (status, source, want) => {
    expect(secureDnsText(status, source)).toBe(want);
  });

  it("does not say the service manages DNS while the service is not connected", () => {
    expect(secureDnsText(s({}), "pipe", false)).toBe("Quarnel service not connected — system resolver");
    expect(secureDnsCard(s({}), "pipe", true).text).toBe("DNS is managed by the Quarnel service.");
    expect(secureDnsCard(s({}), "pipe", false).text).not.toMatch(/is managed by/);
    // A running proxy is what it is, whichever source is connected.
    expect(secureDnsText(s({ active: true, redirect_active: true, provider_transport: "doh" }), "pipe", false)).toBe("DOH");
  });

  it("says where the feed list is not enforced", () => {
    expect(blocklistText(120, 3, true)).toBe("120 in feed · 3 user (enforced)");
    expect(blocklistText(120, null, false)).toBe("120 in feed · not enforced here");
  });

  it("reads the newest stored leak result and drops malformed entries", () => {
    expect(leakText([])).toBe("not run — see Settings");
    const h = parseLeakHistory(JSON.stringify([{ verdict: "leaking", at: 1 }, { verdict: "bogus", at: 2 }, "x", { verdict: "secure", at: 3 }]));
    expect(h).toEqual([{ verdict: "leaking", at: 1 }, { verdict: "secure", at: 3 }]);
    expect(leakText(h)).toBe("no leak");
    expect(parseLeakHistory("{broken")).toEqual([]);
    expect(parseLeakHistory(JSON.stringify(Array.from({ length: 20 }, (_, i) => ({ verdict: "partial", at: i })))).length).toBe(8);
  });

  it.each([
    // [program's verdict (null: the test could not run), stored]
    [null, "failed"],
    ["secure", "secure"],
    ["partial", "partial"],
    ["leaking", "leaking"],
    ["something new", "leaking"],
  ] as const)("stores a run answered %s as %s", (answered, stored) => {
    expect(leakVerdict(answered)).toBe(stored);
  });

  it("never reads a run that could not happen as a leak", () => {
    const failed = { verdict: "failed", at: 9 } as const;
    expect(parseLeakHistory(JSON.stringify([failed]))).toEqual([failed]);
    expect(leakText([failed])).toBe("failed to run");
    expect(leakText([{ verdict: "secure", at: 1 }, failed])).toBe("no leak · last run failed to run");
    expect(leakText([{ verdict: "leaking", at: 1 }, failed, failed])).toBe("leaking · last run failed to run");
    expect(leakText([failed, { verdict: "partial", at: 10 }])).toBe("partial");
    expect(leakEntryText("failed")).toBe("failed to run");
    expect(leakEntryText("leaking")).toBe("leaking");
  });
});

describe("custom DoH list", () => {
  const full = Array.from({ length: 16 }, (_, i) => `https://d${i}.example/dns-query`);
  it.each([
    [[], "", "Enter a DoH URL, for example https://dns.example.com/dns-query"],
    [[], "http://dns.example/dns-query", "DoH URL must start with https://"],
    [[], "https://", "Not a valid URL"],
    [["https://a.example/q"], " https://a.example/q ", "This endpoint is already configured"],
    [full, "https://seventeen.example/q", "At most 16 custom endpoints supported"],
  ])("refuses %#", (list, input, error) => {
    expect(addDoh(list, input)).toEqual({ error });
  });

  it("adds and writes the custom-doh profile; an empty list falls back to system", () => {
    expect(addDoh([], "https://a.example/q")).toEqual({ list: ["https://a.example/q"] });
    expect(dohProfile(["https://a.example/q"]).transport).toBe("doh");
    expect(dohProfile([])).toEqual({ profile_id: "custom-doh", dot_servers: [], doq_servers: [], doh_servers: [], transport: "system" });
    expect(dohRemovedText(0)).toBe("List is now empty; transport set to System.");
    expect(dohRemovedText(2)).toBe("2 endpoint(s) remain.");
  });

  it.each([
    ["  Example.COM ", "example.com"],
    ["ads.tracker.example.", "ads.tracker.example"],
    ["localhost", null],
    ["bad domain.com", null],
    ["-x.com", null],
  ])("list domain %j → %j", (input, want) => {
    expect(listDomain(input)).toBe(want);
  });

  it("ranks bypass offenders by count, then name, top five", () => {
    let list = countAttempt([], "b.exe");
    for (let i = 0; i < 3; i++) list = countAttempt(list, "a.exe");
    expect(list).toEqual([{ name: "a.exe", count: 3 }, { name: "b.exe", count: 1 }]);
    for (const n of ["c", "d", "e", "f"]) list = countAttempt(list, n);
    expect(list.map((o) => o.name)).toEqual(["a.exe", "b.exe", "c", "d", "e"]);
  });
});

describe("domain heuristics", () => {
  it.each([
    ["example.com", null],
    ["mail.google.com", null],
    ["x7qz9kvpl3m2wtr8.com", "high"],
    ["free-gift.tk", "unusual"],
    ["xn--pple-43d.com", "unusual"],
    ["kq8z3xv9tpl2w7rn5hm.xyz", "high"],
    ["10.0.0.1", null],
    ["", null],
  ])("%s → %s", (name, want) => {
    expect(judgeDomain(name).risk).toBe(want);
  });

  it("memoises per name within its bound", () => {
    const j = new DomainJudge(3);
    const first = j.verdict("a.example.com");
    expect(j.verdict("a.example.com")).toBe(first);
    for (const n of ["b.com", "c.com", "d.com"]) j.verdict(n);
    expect(j.size).toBe(3);
    expect(j.verdict("a.example.com")).not.toBe(first);
  });
});

describe("the pipeline's judges", () => {
  it("answers JA4 unknown until intel is loaded, then known-bad only for ja4 matches", async () => {
    const state = { intelMatches: [] as Array<{ id: string; [k: string]: unknown }>, intelStats: { entry_count: 0, last_updated: null as number | null } };
    let loads = 0;
    let ready = 0;
    const judges = makeJudges(
      () => state,
      async () => {
        loads++;
        return (n) => (n === "bad.tk" ? "high" : null);
      },
      () => ready++,
    );
    expect(loads).toBe(0);
    expect(judges.ja4KnownBad("t13d1516h2_8daaf6152771_02713d6af862")).toBeNull();
    state.intelMatches = [
      { id: "intel-1", matched_on: "ja4", matched_value: "t13d1516h2_8daaf6152771_02713d6af862" },
      { id: "intel-2", matched_on: "ip", matched_value: "t13d0000h2_000000000000_000000000000" },
    ];
    expect(judges.ja4KnownBad("t13d1516h2_8daaf6152771_02713d6af862")).toBe(true);
    expect(judges.ja4KnownBad("t13d0000h2_000000000000_000000000000")).toBe(false);
    // The heuristics are fetched on the first name, once; the pipeline is told when they arrive.
    expect(judges.domainRisk("bad.tk")).toBeNull();
    expect(judges.domainRisk("bad.tk")).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect([loads, ready]).toEqual([1, 1]);
    expect(judges.domainRisk("bad.tk")).toBe("high");
  });
});

describe("threats", () => {
  const det = (over: Partial<Detection>): Detection => ({
    id: "d", rule_id: "r1", rule_name: "R1", severity: "high", mitre_tactic: "Discovery", mitre_technique: "T1046", process_name: "p.exe",
    src_ip: "10.0.0.2", matched_count: 3, last_fired_at: NOW - 1000, ...over,
  });

  it("orders groups by size then key, and each group newest first", () => {
    const g = groupDetections(
      [
        det({ id: "1", mitre_tactic: "Execution", last_fired_at: 1 }),
        det({ id: "2", mitre_tactic: "Discovery", last_fired_at: 1 }),
        det({ id: "3", mitre_tactic: "Discovery", last_fired_at: 5 }),
        det({ id: "4", mitre_tactic: "", last_fired_at: 2 }),
        det({ id: "5", mitre_tactic: "Collection", last_fired_at: 2 }),
      ],
      "tactic",
    );
    expect(g.map((x) => [x.key, x.items.map((d) => d.id)])).toEqual([
      ["Discovery", ["3", "2"]],
      ["(no tactic)", ["4"]],
      ["Collection", ["5"]],
      ["Execution", ["1"]],
    ]);
  });

  const empty: TriageState = { acked: new Set(), dismissed: new Set(), triage: {}, suppressed: {} };
  const all = { showAcked: false, severity: "all" as const, since: 0 };
  it.each([
    ["plain", empty, all, NOW, true],
    ["dismissed", { ...empty, dismissed: new Set(["d"]) }, { ...all, showAcked: true }, NOW, false],
    ["acked, hidden", { ...empty, acked: new Set(["d"]) }, all, NOW, false],
    ["acked, shown", { ...empty, acked: new Set(["d"]) }, { ...all, showAcked: true }, NOW, true],
    ["suppressed for an hour", { ...empty, suppressed: { r1: NOW + 3_600_000 } }, all, NOW, false],
    ["suppression ran out", { ...empty, suppressed: { r1: NOW + 3_600_000 } }, all, NOW + 3_600_001, true],
    ["snoozed", { ...empty, triage: { d: { verdict: "benign", confidence: 1, ts: 0, notes: "", snooze_until_ms: NOW + 10 } } }, all, NOW, false],
    ["snooze ran out", { ...empty, triage: { d: { verdict: "benign", confidence: 1, ts: 0, notes: "", snooze_until_ms: NOW + 10 } } }, all, NOW + 11, true],
    ["other severity chip", empty, { ...all, severity: "low" }, NOW, false],
    ["before the window", empty, { ...all, since: NOW }, NOW, false],
  ] as const)("%s", (_name, state, filter, now, want) => {
    expect(visible(det({}), state as TriageState, filter, now)).toBe(want);
  });

  it.each([
    [12, 10], [13, 15], [0, 1], [4, 5], [2000, 1000], [62, 50], [63, 75],
  ])("threshold %s snaps to %s", (n, want) => {
    expect(snapThreshold(n)).toBe(want);
  });

  it("observe removes the detector instead of storing it", () => {
    const a = withDetectorAction({}, "beacon", "block");
    expect(a).toEqual({ beacon: "block" });
    expect(withDetectorAction(a, "beacon", "observe")).toEqual({});
  });

  it("reads stored triage defensively", () => {
    expect(parseIdList('["a", 3, "", "b"]')).toEqual(["a", "b"]);
    expect(parseIdList("{")).toEqual([]);
    const t = parseTriage(JSON.stringify({ x: { verdict: "confirmed", confidence: 900, notes: 5 }, y: { verdict: "maybe" }, z: 1 }));
    expect(t).toEqual({ x: { verdict: "confirmed", confidence: 100, ts: 0, notes: "", snooze_until_ms: null } });
  });

  it("counts as open what the Threats list shows by default, by severity and newest first", () => {
    const state: TriageState = {
      ...empty,
      acked: new Set(["acked"]),
      dismissed: new Set(["gone"]),
      suppressed: { quiet: NOW + 60_000 },
      triage: { later: { verdict: "benign", confidence: 1, ts: 0, notes: "", snooze_until_ms: NOW + 10 } },
    };
    const list = [
      det({ id: "a", severity: "medium", last_fired_at: 5 }),
      det({ id: "acked", severity: "critical" }),
      det({ id: "gone", severity: "critical" }),
      det({ id: "q", rule_id: "quiet", severity: "critical" }),
      det({ id: "later", severity: "critical" }),
      det({ id: "b", severity: "critical", last_fired_at: 9 }),
      det({ id: "c", severity: "medium", last_fired_at: 7 }),
      { not: "a detection" },
    ];
    const open = openDetections(list, state, NOW, 2);
    expect(open.total).toBe(3);
    expect(open.bySeverity).toEqual([["critical", 1], ["medium", 2]]);
    expect(open.newest.map((d) => d.id)).toEqual(["b", "c"]);
    // Once the snooze runs out, the detection is open again.
    expect(openDetections(list, state, NOW + 11).total).toBe(4);
    expect(openDetections([], empty, NOW)).toEqual({ total: 0, bySeverity: [], newest: [] });
  });

  it("reads detector_id on auto-response events", () => {
    expect(readAutoResponse({ id: "aresp-1", kind: "enforced", src_ip: "1.2.3.4", detector_id: "port-scan" })?.detector).toBe("port-scan");
  });
});

describe("the intrusion-prevention card's words", () => {
  const status = (p: Partial<AutoResponseStatus>): AutoResponseStatus => ({
    engine_active: false,
    enforcement_enabled: false,
    kill_switch: false,
    evaluated: 9,
    enforced: 1,
    withheld_observe_only: 4,
    active_rules: [{ id: "auto-block-1", name: "Port scan", src_ip: "203.0.113.9" }],
    detector_actions: {},
    ...p,
  });
  // The running source as the status command and the store report it: only the engine source's running engine answers detections.
  const SOURCES = {
    "engine (running)": { source: "engine", engine_active: true },
    "engine (stopped)": { source: "engine", engine_active: false },
    pipe: { source: "pipe", engine_active: false },
    conntrack: { source: "conntrack", engine_active: false },
  } as const;
  const RESPONSES = {
    "kill switch": { kill_switch: true, enforcement_enabled: true },
    enforcing: { enforcement_enabled: true },
    "observe-only": {},
  } as const;
  const RAILS: Posture[] = ["Protected", "Observing", "Not enforcing"];
  const KILL = "Kill switch engaged — every detector observes; nothing auto-blocks.";
  const ENFORCING = "Enforcing — 1 auto-block(s) active. Block-configured detectors materialize time-boxed rules.";
  const OBSERVING = "Observe-only — 4 would-block decision(s) withheld. No rule is inserted until enforcement is enabled.";
  const NO_ENGINE = "No engine session is pumping detections right now — the posture above is stored and takes effect the moment an engine-mode session runs.";
  const ELSEWHERE = "Automatic response runs in an engine-mode session — the setting above is stored and takes effect the moment one runs.";
  const PIPE_OFF = "Automatic response is off with this source: detections from the Quarnel service are shown, and no auto-block rule is made from them.";

  const view = (src: keyof typeof SOURCES, ar: keyof typeof RESPONSES, rail: Posture) =>
    intrusionView(status({ ...RESPONSES[ar], engine_active: SOURCES[src].engine_active }), SOURCES[src].source, rail);

  it.each([
    // The service enforces and sends its detections; nothing here answers them.
    ["pipe", "observe-only", "Protected", "auto-response off", `${PIPE_OFF} Your rules stay enforced by the Quarnel service.`, ELSEWHERE],
    ["pipe", "enforcing", "Protected", "auto-response off", `${PIPE_OFF} Your rules stay enforced by the Quarnel service.`, ELSEWHERE],
    ["pipe", "enforcing", "Observing", "auto-response off", PIPE_OFF, ELSEWHERE],
    ["pipe", "observe-only", "Not enforcing", "auto-response off", PIPE_OFF, ELSEWHERE],
    ["pipe", "kill switch", "Protected", "kill switch", KILL, ELSEWHERE],
    // The engine blocks by the rules while its detectors only observe.
    ["engine (running)", "observe-only", "Protected", "auto-block off", OBSERVING, null],
    ["engine (running)", "enforcing", "Protected", "enforcing", ENFORCING, null],
    ["engine (running)", "kill switch", "Protected", "kill switch", KILL, null],
    ["engine (running)", "observe-only", "Not enforcing", "observe-only", OBSERVING, null],
    ["engine (stopped)", "enforcing", "Not enforcing", "enforcing", ENFORCING, NO_ENGINE],
    ["conntrack", "observe-only", "Observing", "observe-only", OBSERVING, NO_ENGINE],
    ["conntrack", "kill switch", "Observing", "kill switch", KILL, NO_ENGINE],
    // A posture read before the status caught up: never observe-only beside Protected.
    ["engine (stopped)", "observe-only", "Protected", "auto-response off", "Automatic response is not running right now: no auto-block rule is made from detections. Your rules stay enforced.", ELSEWHERE],
  ] as const)("source %s, auto-response %s, posture %s: badge %s", (src, ar, rail, badge, text, note) => {
    expect(view(src, ar, rail)).toEqual({ badge, text, note });
  });

  it("never contradicts the posture or the source, over every combination", () => {
    for (const src of Object.keys(SOURCES) as Array<keyof typeof SOURCES>) {
      for (const ar of Object.keys(RESPONSES) as Array<keyof typeof RESPONSES>) {
        for (const rail of RAILS) {
          const v = view(src, ar, rail);
          const at = `${src} / ${ar} / ${rail}`;
          if (rail === "Protected") {
            expect(v.badge, at).not.toBe("observe-only");
            // Beside Protected, "Observe-only" only counts the running engine's own withheld decisions.
            if (/^Observe-only/.test(v.text)) expect(src, at).toBe("engine (running)");
          }
          // The kill switch dominates wherever it is set, and says so in the same words.
          if (ar === "kill switch") expect([v.badge, v.text], at).toEqual(["kill switch", KILL]);
          // Nothing here evaluates the service's detections: no count of decisions, no claim of making rules.
          if (src === "pipe") {
            expect(v.text, at).not.toMatch(/would-block|^Enforcing/);
            expect(v.note, at).toBe(ELSEWHERE);
          }
          // A running engine is the source of both the posture and the auto-response: its words stand, with no note.
          if (src === "engine (running)") {
            expect(v.text, at).toBe({ "kill switch": KILL, enforcing: ENFORCING, "observe-only": OBSERVING }[ar]);
            expect(v.note, at).toBeNull();
          }
        }
      }
    }
  });
});

describe("anomalies", () => {
  const a = (id: string, process_path: string, score: number, fired_at: number, reasons: string[] = []): Anomaly => ({
    id, process_path, score, reasons, dst_ip: "1.1.1.1", dst_port: 443, l7_protocol: "Tls", fired_at,
  });
  it("buckets scores and names severities", () => {
    expect(histogram([a("1", "p", 60, 1), a("2", "p", 69, 1), a("3", "p", 70, 1), a("4", "p", 99, 1), a("5", "p", 100, 1), a("6", "p", 40, 1)])).toEqual([2, 1, 0, 1, 1]);
    expect([60, 70, 80, 90].map(anomalySeverity)).toEqual(["low", "medium", "high", "critical"]);
  });

  it.each([
    ["new destination port 4444", 35],
    ["new L7 protocol Ssh", 30],
    ["new destination ip 1.2.3.4", 25],
    ["connection rate spike x5", 20],
    ["rare destination port 8081", 15],
    ["unusual port for this process", 35],
    ["port seen rarely (rare)", 15],
    ["SNI never seen", 30],
    ["non-routable target", 25],
    ["egress burst", 20],
    ["long-lived session", 15],
    ["something else", 18],
  ])("%s weighs %s", (reason, w) => {
    expect(signalWeight(reason)).toBe(w);
  });

  it("takes the later arrival as the latest of two findings fired in the same millisecond", () => {
    // Newest first, as the store keeps them.
    expect(processRows([a("2", "p", 90, 5, ["late"]), a("1", "p", 70, 5, ["early"])])[0]?.latest.id).toBe("2");
  });

  it("rows per process, highest score first, with a neutralised CSV", () => {
    const rows = processRows([a("1", "=calc.exe", 70, 1, ["x", "y"]), a("2", "=calc.exe", 90, 2, ["y", "z"]), a("3", "b.exe", 80, 3)]);
    expect(rows.map((r) => [r.process, r.max, r.mean, r.count])).toEqual([["=calc.exe", 90, 80, 2], ["b.exe", 80, 80, 1]]);
    expect(anomaliesCsv(rows).split("\n")[1]).toBe("'=calc.exe,90,80.0,y; z; x,2");
  });
});

describe("intel", () => {
  it("classifies a pasted mix without warnings", () => {
    const list = parseIndicators("203.0.113.7, evil.example\nt13d1516h2_8daaf6152771_02713d6af862\n\n");
    expect(list.map((i) => [i.kind, i.warning])).toEqual([["ip", null], ["domain", null], ["ja4", null]]);
    expect(indicatorSummary(list)).toBe("3 indicator(s): 1 IP · 1 domain · 1 JA4");
  });

  it.each([
    ["256.1.1.1", "domain", null],
    ["2001:db8::1", "ip", null],
    ["2001::db8::1", "domain", null],
    ["a".repeat(64), "hash", null],
    ["t13d_abc_def", "ja4", "JA4 shape looks off (expected a 10-char prefix + two 12-hex hashes) — it may never match a flow"],
    ["x13d1516h2_8daaf6152771_02713d6af862", "domain", "looks like a JA4 fingerprint but is missing the t/q/d transport prefix — will be treated as a domain, not matched by fingerprint"],
    ["evil .com", "domain", "contains whitespace — likely a paste error; will be treated as a literal domain"],
  ])("%s is a %s", (text, kind, warning) => {
    expect(classifyIndicator(text)).toEqual({ text, kind, warning });
  });

  it.each([
    [{ name: "", url: "https://x" }, "Name is required"],
    [{ name: "n", url: "ftp://x" }, "URL must be http(s):// or file://"],
    [{ name: "n", url: "https://misp.local", format: "misp_json" }, "MISP feeds require an API key"],
    [{ name: "n", url: "https://misp.local", format: "misp_json", apiKey: "k", ttlHours: "-1" }, "TTL must be a positive number of hours"],
  ])("refuses a feed form %#", (over, error) => {
    const base = { name: "n", url: "https://x", format: "ip_list", apiKey: "", tlp: "", ttlHours: "", tlsSkipVerify: false, pushSightings: false };
    expect(feedArgs({ ...base, ...over })).toEqual({ error });
  });

  it("builds the MISP registration", () => {
    const r = feedArgs({ name: " m ", url: "https://misp.local/feed", format: "misp_json", apiKey: "k", tlp: "amber", ttlHours: "2", tlsSkipVerify: true, pushSightings: false });
    expect(r).toEqual({ args: { name: "m", url: "https://misp.local/feed", format: "misp_json", auth_token: "k", tls_skip_verify: true, misp_tlp_gte: "amber", ttl_secs: 7200, misp_push_sightings: false } });
  });

  it("reads the shell's match fields and caps confidence in the CSV", () => {
    const m = readMatch({ id: "intel-1", feed: "ThreatFox", created_at: 5, matched_value: "198.51.100.9", dst_ip: "198.51.100.9", confidence: 200, threat_type: "=HYPERLINK()" });
    expect(m?.created_at).toBe(5);
    expect(m?.matched_value).toBe("198.51.100.9");
    expect(matchesCsv([m!]).split("\n")[1]).toBe("198.51.100.9,,100,'=HYPERLINK(),,ThreatFox,,");
  });

  it("stored custom indicators are read defensively", () => {
    expect(parseCustomList('["a", 1, "a", "b"]')).toEqual(["a", "b"]);
    expect(parseCustomList('{"a":1}')).toEqual([]);
  });

  it("merges feed statistics by id; an unknown feed joins as built-in", () => {
    const merged = mergeFeeds(BUILTIN_FEEDS, [{ id: "feodo", entry_count: 42, last_refresh: 9 }, { id: "urlhaus", name: "URLhaus" }]);
    expect(merged.find((f) => f.id === "feodo")).toMatchObject({ entry_count: 42, last_refresh: 9, name: "Feodo Tracker" });
    expect(merged.at(-1)).toMatchObject({ id: "urlhaus", name: "URLhaus", builtin: true });
  });
});

describe("the engine-settings record", () => {
  it("takes the shell's fields over the defaults and keeps a default for a field of the wrong kind", () => {
    const s = readSettings({ dns_doh_servers: ["https://a.example/q"], log_level: 5, persistent_blocks_enabled: false, extra: 1 });
    expect(s).toEqual({ ...BROWSER_SETTINGS, dns_doh_servers: ["https://a.example/q"], persistent_blocks_enabled: false });
  });
  it("refuses a record whose lists are not lists", () => {
    expect(() => readSettings({ dns_doh_servers: "https://a.example/q" })).toThrow(/dns_doh_servers/);
  });
});

describe("the bypass allowlist input", () => {
  it.each<[string, string[]]>([
    ["a.exe", ["a.exe"]],
    [" a.exe , b.exe ", ["a.exe", "b.exe"]],
    ["a.exe\nb.exe\r\nc.exe", ["a.exe", "b.exe", "c.exe"]],
    [",,\n , ", []],
    ["my app.exe", ["my app.exe"]],
  ])("%j → %j", (input, names) => {
    expect(splitProcesses(input)).toEqual(names);
  });
});
