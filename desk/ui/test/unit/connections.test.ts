import { describe, expect, it } from "vitest";
import {
  csvField,
  flowsCsv,
  groupingSuggestion,
  groupByProcess,
  groupedRows,
  isCoreProcess,
  l7Counts,
  matchFlow,
  parsePresets,
  planAppBlocks,
  planDestBlocks,
  readFilters,
  savePreset,
  topUsers,
  type ConnFilters,
} from "../../src/lib/connections";
import { correlate, eventRows, transitionText } from "../../src/lib/events";
import type { Flow } from "../../src/store/pipeline";
import type { RuleRow } from "../../src/store/uiStore";

let n = 0;
const flow = (over: Partial<Flow> = {}): Flow => ({
  uid: `f-${++n}`, key: "", src: "10.0.0.5:50000", dst: "93.184.216.34:443", firstSeen: 1000, lastSeen: 2000, count: 1, closed: false,
  bytes: 0, packets: 0, process: "curl.exe", pid: 42, icmp_code: null, ip_dscp: null, severity: null, unchecked: [], rate: [], extra: {},
  src_ip: "10.0.0.5", src_port: 50000, dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp", direction: "Outbound", source: "engine",
  verdict: "Accept", process_path: "C:\\tools\\curl.exe", user_name: "alice", domain: "example.com", matched_rule: "", l7_protocol: "Tls",
  tcp_flags: "", icmp_type: null, tls_sni: "", ja4: "", src_is_bogon: false, dst_is_bogon: false,
  ...over,
});

describe("connection filters", () => {
  const f = flow();
  it.each<[ConnFilters, boolean]>([
    [{}, true],
    [{ search: "EXAMPLE" }, true],
    [{ search: "50000" }, true],
    [{ search: "nope" }, false],
    [{ proc: "curl.exe" }, true],
    [{ proc: "curl" }, false],
    [{ verdict: "Block" }, false],
    [{ protocol: "Tcp" }, true],
    [{ l7: "tls" }, true],
    [{ dest: "93.184.216.34" }, true],
    [{ user: "bob" }, false],
    [{ secClass: "encrypted" }, true],
    [{ secClass: "cleartext" }, false],
    [{ ai: true }, false],
    [{ country: "us" }, true],
    [{ country: "DE" }, false],
  ])("%j → %s", (q, want) => {
    expect(matchFlow(f, q, () => "US")).toBe(want);
  });

  it("reaches AI services by domain suffix only", () => {
    expect(matchFlow(flow({ domain: "api.openai.com" }), { ai: true })).toBe(true);
    expect(matchFlow(flow({ domain: "notopenai.com" }), { ai: true })).toBe(false);
  });

  it("drops unknown keys and wrong types from stored filters", () => {
    expect(readFilters({ search: "x", verdict: 3, secClass: "bogus", ai: "yes", junk: 1 })).toEqual({ search: "x" });
  });
});

describe("the grouping suggestion", () => {
  const many = (count: number, procs: number) => Array.from({ length: count }, (_, i) => ({ process: `p${i % procs}` }));
  it.each<[number, number, number, string | null]>([
    [45, 5, 60, "45 flows from 5 process(es) at 60 new/s — grouping shows ~9× fewer rows. No flows are hidden: every group expands to its own flows."],
    [35, 5, 60, null],
    [45, 5, 49, null],
    [45, 20, 60, null],
  ])("%i flows, %i processes, %i/s", (count, procs, rate, text) => {
    expect(groupingSuggestion(many(count, procs), rate)).toBe(text);
  });
});

describe("the core-process test", () => {
  it.each<[string, boolean]>([
    ["svchost.exe", true],
    ["C:\\Windows\\System32\\svchost.exe", true],
    ["C:\\WINDOWS\\SysWOW64\\foo.exe", true],
    ["c:/windows/winsxs/x/y.exe", true],
    ["System", true],
    ["C:\\Program Files\\Quarnel\\quarnel-desk.exe", true],
    ["C:\\tools\\curl.exe", false],
    ["C:\\Users\\a\\svchost.exe.evil", false],
  ])("%s → %s", (p, core) => expect(isCoreProcess(p)).toBe(core));
});

describe("bulk blocks", () => {
  const rule = (over: Record<string, unknown>): RuleRow => ({ id: "r", rule_type: "Block", active: true, ...over });
  const rand = () => 0.5;
  it("skips apps an active Block rule targets (case-insensitive) and dedupes the selection", () => {
    const sel = [flow(), flow(), flow({ process_path: "C:\\A\\b.exe" }), flow({ process_path: "c:\\a\\B.EXE" })];
    const plan = planAppBlocks(sel, [rule({ process_path: "c:\\TOOLS\\curl.exe" })], 1700, rand);
    expect("rules" in plan && plan.rules.map((r) => [r.id, r.name, r.process_path, r.rule_type, r.priority, r.domain])).toEqual([
      ["app-block-1700-iiiii", "Block b.exe", "C:\\A\\b.exe", "Block", 10, ""],
    ]);
  });

  it.each<[string, Flow[], RuleRow[], string]>([
    ["all blocked", [flow(), flow(), flow()], [rule({ process_path: "C:\\tools\\curl.exe" })], "The app(s) already have active Block rules."],
    ["no paths", [flow({ process_path: "" }), flow({ process_path: "" })], [], "2 flow(s) have no resolvable process to block."],
  ])("nothing new when %s", (_n, sel, rules, text) => {
    expect(planAppBlocks(sel, rules, 1)).toEqual({ nothing: text });
  });

  it("an inactive or Allow rule does not count as blocking", () => {
    const plan = planAppBlocks([flow()], [rule({ process_path: "C:\\tools\\curl.exe", active: false }), rule({ process_path: "C:\\tools\\curl.exe", rule_type: "Allow" })], 1);
    expect("rules" in plan).toBe(true);
  });

  it("blocks each destination once, skipping those already blocked (with or without /32)", () => {
    const sel = [flow(), flow(), flow({ dst_ip: "1.1.1.1" }), flow({ dst_ip: "8.8.8.8" })];
    const plan = planDestBlocks(sel, [rule({ dst_ip: "1.1.1.1/32" })], 5, rand);
    expect("rules" in plan && plan.rules.map((r) => [r.name, r.dst_ip, r.dst_port])).toEqual([
      ["Block 93.184.216.34", "93.184.216.34", null],
      ["Block 8.8.8.8", "8.8.8.8", null],
    ]);
  });
});

describe("CSV export", () => {
  it.each<[string | number, string]>([
    ["plain", "plain"],
    ['say "hi", ok', '"say ""hi"", ok"'],
    ["=cmd|' /c calc'!A1", "'=cmd|' /c calc'!A1"],
    ["@SUM(1,2)", `"'@SUM(1,2)"`],
    [-3, "'-3"],
  ])("%j → %s", (v, out) => expect(csvField(v)).toBe(out));

  it("writes the header and one line per flow", () => {
    const lines = flowsCsv([flow({ bytes: 10, packets: 2 })]).trim().split("\n");
    expect(lines[0]).toBe("first_seen,last_seen,process,process_path,src,dst,domain,protocol,l7_protocol,verdict,severity,direction,bytes_total,packets_total");
    expect(lines[1]).toBe("1970-01-01T00:00:01.000Z,1970-01-01T00:00:02.000Z,curl.exe,C:\\tools\\curl.exe,10.0.0.5:50000,93.184.216.34:443,example.com,Tcp,Tls,Accept,,Outbound,10,2");
  });
});

describe("saved presets", () => {
  it("saving a name twice keeps one entry, the newer, first", () => {
    let list = savePreset([], { name: "Work", filter: { proc: "a" }, createdAt: 1 });
    list = savePreset(list, { name: "Home", filter: {}, createdAt: 2 });
    list = savePreset(list, { name: "Work", filter: { proc: "b" }, createdAt: 3 });
    expect(list.map((p) => [p.name, p.createdAt])).toEqual([["Work", 3], ["Home", 2]]);
  });

  it.each<[string, number]>([
    ["{", 0],
    ['[{"name":"x"}]', 0],
    [JSON.stringify(Array.from({ length: 25 }, (_, i) => ({ name: `p${i}`, filter: {}, createdAt: i }))), 20],
  ])("stored %s reads as %i presets", (raw, len) => expect(parsePresets(raw)).toHaveLength(len));
});

describe("events selection", () => {
  it("raises severity by detections keyed by process and source, and by JA4 intel matches", () => {
    const a = flow({ process: "Evil.exe", src_ip: "10.0.0.9" });
    const b = flow({ ja4: "t13d_bad" });
    const c = flow();
    const rows = correlate([a, b, c], [{ id: "d", severity: "critical", process_name: "evil.exe", src_ip: "10.0.0.9" }], [{ id: "i", ja4: "t13d_bad" }]);
    expect(rows.map((r) => r.severity)).toEqual(["critical", "high", null]);
    expect(eventRows(rows, "all", "", null).map((r) => r.flow.uid)).toEqual([a.uid, b.uid]);
    expect(eventRows(rows, "high", "evil", null).map((r) => r.flow.uid)).toEqual([a.uid]);
  });

  it.each<["blocks" | "prompts", string, boolean]>([
    ["blocks", "Drop", true],
    ["blocks", "Accept", false],
    ["prompts", "Prompt", true],
  ])("tab %s with verdict %s → %s", (tab, verdict, shown) => {
    expect(eventRows(correlate([flow({ verdict })], [], []), tab, "", null)).toHaveLength(shown ? 1 : 0);
  });

  it.each<[{ kind: string; from: string; to: string }, string]>([
    [{ kind: "severity", from: "low", to: "high" }, "severity ↑ high"],
    [{ kind: "rule", from: "", to: "r1" }, "matched rule r1"],
    [{ kind: "verdict", from: "Accept", to: "Block" }, "Accept → Block"],
  ])("%j → %s", (t, text) => expect(transitionText(t)).toBe(text));
});

describe("the By user card", () => {
  it("ranks accounts by flow count, then recency, six at most, skipping flows without a user", () => {
    const fl = [
      ...["a", "a", "b", "b", "c", "d", "e", "f", "g", ""].map((u, i) => flow({ user_name: u, lastSeen: i })),
    ];
    expect(topUsers(fl)).toEqual([["b", 2], ["a", 2], ["g", 1], ["f", 1], ["e", 1], ["d", 1]]);
  });
});

describe("the application filter's choices", () => {
  it("counts application protocols, most frequent first, at most 50", () => {
    const fs = [flow({ l7_protocol: "Dns" }), flow({ l7_protocol: "Tls" }), flow({ l7_protocol: "Tls" }), flow({ l7_protocol: "" })];
    expect(l7Counts(fs)).toEqual([["Tls", 2], ["Dns", 1]]);
    expect(l7Counts(Array.from({ length: 60 }, (_, i) => flow({ l7_protocol: `P${i}` })))).toHaveLength(50);
  });
});

describe("the grouped view", () => {
  const fs = [
    flow({ process: "a.exe", verdict: "Block", lastSeen: 10, extra: { smb_share: "IPC$" } }),
    flow({ process: "a.exe", verdict: "Accept", lastSeen: 20, extra: { smb_share: "C$", kerberos_realm: "CORP" } }),
    flow({ process: "b.exe", verdict: "Drop", lastSeen: 5 }),
    flow({ process: "b.exe", verdict: "Block", lastSeen: 6 }),
    flow({ process: "b.exe", verdict: "Accept", lastSeen: 7 }),
    flow({ process: "c.exe", verdict: "Accept", lastSeen: 99 }),
  ];
  it("splits allowed from blocked and counts the identity families per process", () => {
    const [b, a, c] = groupByProcess(fs, "conns", false);
    expect([b!.process, b!.allowed, b!.blocked, b!.families]).toEqual(["b.exe", 1, 2, []]);
    expect([a!.process, a!.allowed, a!.blocked, a!.families]).toEqual(["a.exe", 1, 1, [["credentials", 1], ["shares & resources", 2]]]);
    expect(c!.process).toBe("c.exe");
  });
  it.each<["conns" | "blocked" | "recent", boolean, string[]]>([
    ["conns", false, ["b.exe", "a.exe", "c.exe"]],
    ["blocked", false, ["b.exe", "a.exe", "c.exe"]],
    ["recent", false, ["c.exe", "a.exe", "b.exe"]],
    ["recent", true, ["a.exe", "b.exe"]],
  ])("sorted by %s, blocked only %s", (sort, blockedOnly, order) => {
    expect(groupByProcess(fs, sort, blockedOnly).map((g) => g.process)).toEqual(order);
  });
  const uids = fs.map((f, i) => ({ ...f, uid: `f-${i}` }));
  it.each<[string, string[], string[]]>([
    ["all closed", [], ["g:b.exe", "g:a.exe", "g:c.exe"]],
    ["one open", ["a.exe"], ["g:b.exe", "g:a.exe", "f:f-0", "f:f-1", "g:c.exe"]],
    ["all open", ["a.exe", "b.exe", "c.exe"], ["g:b.exe", "f:f-2", "f:f-3", "f:f-4", "g:a.exe", "f:f-0", "f:f-1", "g:c.exe", "f:f-5"]],
    ["an open name with no group", ["gone.exe"], ["g:b.exe", "g:a.exe", "g:c.exe"]],
  ])("draws its lines with %s: headers, each followed by its flows when open", (_, open, keys) => {
    const lines = groupedRows(groupByProcess(uids, "conns", false), new Set(open));
    expect(lines.map((l) => l.key)).toEqual(keys);
    for (const l of lines) if (l.kind === "flow") expect(l.flow.process).toBe(l.group.process);
  });
});
