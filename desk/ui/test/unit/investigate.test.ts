import { describe, expect, it } from "vitest";
import { builderSql, changedTables, checkColdCap, COLD_MAX_ROWS, csvFileName, resultCsv, snapshotRows, snapshotSources, TABLES, type SnapshotSource } from "../../src/lib/analytics";
import { csvField } from "../../src/lib/connections";
import { defaultLayout } from "../../src/lib/dashboardCanvas";
import {
  historyCsv,
  importToast,
  lastDays,
  matchHistory,
  mergeImport,
  minuteBuckets,
  parseForensicsImport,
  retentionCalendar,
  shadeLevel,
} from "../../src/lib/forensics";
import { buildGraph, GRAPH_NODE_LIMIT, GraphPlacer, graphShape, layoutGraph } from "../../src/lib/forceGraph";
import { glossaryFor } from "../../src/lib/glossary";
import { dnsGapText, precedingDns } from "../../src/lib/inspect";
import { originForZone, parseOverride } from "../../src/lib/origin";
import { evidenceText, normaliseVerdict, whyHeading, whySignals, whySummary, type WhyContext, type WhyFlow } from "../../src/lib/why";
import { exportLayout, importLayout, starterLayout } from "../../src/lib/workspace";

const flow = (over: Partial<WhyFlow> = {}): WhyFlow => ({
  uid: "f1",
  process: "app.exe",
  process_path: "C:\\app.exe",
  src: "10.0.0.2:50000",
  dst: "93.184.216.34:80",
  src_ip: "10.0.0.2",
  dst_ip: "93.184.216.34",
  dst_port: 80,
  protocol: "TCP",
  verdict: "Allow",
  direction: "Inbound",
  domain: "",
  tls_sni: "",
  l7_protocol: "",
  tcp_flags: "",
  source: "conntrack",
  matched_rule: "",
  dst_is_bogon: false,
  ...over,
});

const none: WhyContext = { rules: [], detections: [], intelMatches: [] };
const titles = (f: WhyFlow, ctx = none) => whySignals(f, ctx).map((s) => `${s.severity}:${s.title}`);

describe("verdict normalisation", () => {
  it.each([
    ["Accept", "Allow"], ["Allow", "Allow"], ["Block", "Block"], ["Drop", "Drop"], ["RerouteDNS", "RerouteDNS"],
    ["RerouteTunnel", "RerouteTunnel"], ["Prompt", "Prompt"], ["block", "Allow"], ["", "Allow"], ["Quarantine", "Allow"],
  ])("%s reads as %s", (raw, want) => expect(normaliseVerdict(raw)).toBe(want));

  it.each([["Drop", "blocked"], ["Accept", "allowed"], ["Prompt", "allowed"]])("heading for %s says %s", (v, word) =>
    expect(whyHeading({ verdict: v })).toBe(`Why was this flow ${word}?`),
  );
});

describe("Why? signals, each with its severity, in order", () => {
  const blockRule = { id: "r1", name: "No telnet", rule_type: "Block", priority: 3, process_path: "tel", dst_ip: "10.", dst_port: { min: 23, max: 23 }, protocol: "TCP", direction: "Outbound" };
  it.each<[string, WhyFlow, Parameters<typeof whySignals>[1], string[]]>([
    ["nothing to say about a plain inbound allow without rules", flow(), none, []],
    ["a matched Block rule is high", flow({ matched_rule: "r1", verdict: "Block" }), { ...none, rules: [blockRule] }, ['high:Block rule "No telnet" matched (priority 3)']],
    ["a matched Allow rule is info", flow({ matched_rule: "r2" }), { ...none, rules: [{ id: "r2", name: "ok", rule_type: "Allow", priority: 1 }] }, ['info:Allow rule "ok" matched (priority 1)']],
    ["blocked without a known rule: default policy", flow({ verdict: "Drop", matched_rule: "gone" }), none, ["medium:Blocked by default policy"]],
    ["allowed by default only when rules exist", flow(), { ...none, rules: [{ id: "x" }] }, ["info:Allowed by default policy"]],
    [
      "detections on source or process, intel by destination",
      flow({ process: "" }),
      {
        rules: [],
        detections: [
          { id: "d1", src_ip: "10.0.0.2", severity: "critical", rule_name: "Beacon", mitre_technique: "T1071", mitre_tactic: "C2", matched_count: 4 },
          { id: "d2", src_ip: "10.9.9.9", severity: "high", rule_name: "Other" },
        ],
        intelMatches: [
          { id: "i1", dst_ip: "93.184.216.34", confidence: 80, feed: "Feodo", threat_type: "botnet_cc" },
          { id: "i2", dst_ip: "93.184.216.34", confidence: 79 },
          { id: "i3", dst_ip: "93.184.216.34", confidence: 49, indicator: "93.184.216.34" },
        ],
      },
      [
        "critical:CRITICAL detection: Beacon",
        "high:IOC match: botnet_cc (Feodo)",
        "medium:IOC match: 93.184.216.34 (unknown feed)",
        "low:IOC match: 93.184.216.34 (unknown feed)",
        "medium:Unknown process",
      ],
    ],
    [
      "bogon, cleartext, scan, sensitive port, system process, outbound — in that order",
      flow({ dst_is_bogon: true, l7_protocol: "Telnet", source: "engine", tcp_flags: "XmasScan", dst_port: 23, process: "svchost.exe", direction: "Outbound" }),
      none,
      [
        "medium:Bogon / reserved address",
        "low:Cleartext protocol: Telnet",
        "medium:Port-scan fingerprint: XMAS scan",
        "medium:Sensitive destination port: 23",
        "info:System process (svchost.exe)",
        "info:Outbound",
      ],
    ],
    ["cleartext only from a deep-inspecting source", flow({ l7_protocol: "Http", source: "conntrack" }), none, []],
    ["TLS by SNI on 443", flow({ tls_sni: "example.com", dst_port: 443 }), none, ["info:TLS encrypted (SNI=example.com)"]],
    ["TLS by L7 Https from the engine", flow({ l7_protocol: "Https", source: "pipe" }), none, ["info:TLS encrypted"]],
    ["unknown.exe is an unknown process", flow({ process: "unknown.exe" }), none, ["medium:Unknown process"]],
  ])("%s", (_, f, ctx, want) => expect(titles(f, ctx)).toEqual(want));

  it("writes the rule's envelope and the detection's MITRE detail", () => {
    const s = whySignals(flow({ matched_rule: "r1", src_ip: "10.0.0.2" }), {
      rules: [blockRule],
      detections: [{ id: "d", src_ip: "10.0.0.2", severity: "high", rule_name: "Scan", mitre_technique: "T1046", mitre_tactic: "Discovery", matched_count: 2 }, { id: "e", process_name: "app.exe", severity: "low", rule_name: "Plain" }],
      intelMatches: [{ id: "i", dst_ip: "93.184.216.34", malware: "Emotet", confidence: 90, threat_type: "cc", feed: "F" }],
    });
    expect(s[0]!.detail).toBe('Rule envelope: process_path contains "tel", dst_ip starts with "10.", dst_port ∈ [23, 23], protocol = TCP, direction = Outbound');
    expect(s[1]!.detail).toBe("MITRE T1046 (Discovery). Fired ×2 for this source / process. Click any card on Threats to triage.");
    expect(s[2]!.detail).toBe("Plain fired ×1 for this source / process. Click any card on Threats to triage.");
    expect(s[3]!.detail).toBe("93.184.216.34 appears in feed as Emotet, confidence 90/100.");
  });
});

describe("the summary's reason: first that applies", () => {
  const rule = { id: "r", name: "Web", rule_type: "Allow" };
  const det = { id: "d", src_ip: "10.0.0.2", severity: "low", rule_name: "x" };
  const ioc = { id: "i", dst_ip: "93.184.216.34" };
  it.each<[string, Partial<WhyFlow>, Parameters<typeof whySummary>[1], string]>([
    ["rule beats everything", { matched_rule: "r" }, { rules: [rule], detections: [det], intelMatches: [ioc] }, 'Flow was allowed because rule "Web" matched. app.exe reached 93.184.216.34:80 over TCP.'],
    ["indicator beats detections", { verdict: "Block" }, { rules: [], detections: [det], intelMatches: [ioc] }, "Flow was blocked because the destination is a known threat indicator. app.exe reached 93.184.216.34:80 over TCP."],
    ["detections", { verdict: "Drop", domain: "x.test", l7_protocol: "Http" }, { rules: [], detections: [det, { ...det, id: "d2" }], intelMatches: [] }, "Flow was blocked with 2 concurrent detection(s) firing on this source. app.exe reached x.test over TCP (Http)."],
    ["default policy", { process: "" }, none, "Flow was allowed by default policy. an unknown process reached 93.184.216.34:80 over TCP."],
  ])("%s", (_, over, ctx, want) => expect(whySummary(flow(over), ctx)).toBe(want));

  it("evidence is plain text with the flow block and each signal", () => {
    const f = flow({ process: "evil\u202e.exe", direction: "Outbound" });
    const text = evidenceText(f, whySignals(f, none), new Date(Date.UTC(2026, 0, 2)));
    expect(text).toContain("# Quarnel Why? — flow f1\nCaptured: 2026-01-02T00:00:00.000Z\n\n## Flow\nprocess: evil\u202e.exe\n");
    expect(text).toContain("## Signals\n[INFO] Outbound\n  Initiated from your machine to a remote destination.\n");
  });
});

describe("glossary lookup order", () => {
  it.each([
    ["Https", "TCP", "HTTPS — HTTP over TLS"],
    ["POP3S", "TCP", "IMAPS / POP3S / SMTPS — mail over TLS"],
    ["", "UDP", "UDP — User Datagram Protocol"],
    ["Gopher", "ICMP", "ICMP — Internet Control Message Protocol"],
    ["Gopher", "SCTP", "Unknown / un-classified protocol"],
    ["XmasScan", "TCP", "Port scan — crafted TCP probe"],
  ])("%s over %s → %s", (l7, t, title) => expect(glossaryFor(l7, t).title).toBe(title));
});

describe("forensics import", () => {
  it.each([
    ["{", "Not valid JSON."],
    ["[]", "Top-level value must be an object."],
    ['{"version":2}', "Unsupported export version: 2."],
    ['{"version":"1"}', 'Unsupported export version: "1".'],
    ['{"version":1,"bookmarks":[1]}', "bookmarks must be an array of strings."],
    ['{"version":1,"annotations":{}}', "annotations must be an array."],
    ['{"version":1,"annotations":[[1,"a"],[2,"b","c"]]}', "Each annotation entry must be a 2-tuple [minuteMs, note]."],
    ['{"version":1,"annotations":[["1","a"]]}', "Annotation key must be a number; value must be a string."],
    ['{"version":1,"annotations":[[1,2]]}', "Annotation key must be a number; value must be a string."],
  ])("%s → %s", (text, error) => expect(parseForensicsImport(text)).toEqual({ ok: false, error }));

  it("a three-element annotation refuses the whole file: nothing is merged", () => {
    const r = parseForensicsImport(JSON.stringify({ version: 1, bookmarks: ["new"], annotations: [[60000, "ok"], [120000, "x", "y"]] }));
    expect(r.ok).toBe(false);
  });

  it("counts overlapping bookmarks as duplicates and replaces a minute's note", () => {
    const r = parseForensicsImport(JSON.stringify({ version: 1, exported: "x", bookmarks: ["a", "b", "c", "c"], annotations: [[60000, "new"], [120000, "two"]] }));
    if (!r.ok) throw new Error(r.error);
    const m = mergeImport(["a", "b", "z"], { "60000": "old" }, r.file);
    expect(m.bookmarks).toEqual(["a", "b", "z", "c"]);
    expect([m.added, m.duplicates, m.notes]).toEqual([1, 3, 1]);
    expect(m.annotations).toEqual({ "60000": "new", "120000": "two" });
    expect(importToast(m)).toBe("1 new bookmark(s) (3 duplicate(s) skipped), 1 new note(s) imported.");
  });

  it("two overlapping items report two duplicates", () => {
    const r = parseForensicsImport(JSON.stringify({ version: 1, bookmarks: ["a", "b", "q"], annotations: [] }));
    if (!r.ok) throw new Error(r.error);
    expect(mergeImport(["a", "b"], {}, r.file).duplicates).toBe(2);
  });
});

describe("calendar shading and minute buckets", () => {
  it.each([[0, 100, 0], [1, 100, 1], [25, 100, 1], [26, 100, 2], [50, 100, 2], [51, 100, 3], [75, 100, 3], [76, 100, 4], [100, 100, 4], [5, 0, 0]])(
    "%i of busiest %i → level %i",
    (n, max, level) => expect(shadeLevel(n, max)).toBe(level),
  );

  it("covers twelve weeks ending today, shaded against the busiest day in them", () => {
    const cal = retentionCalendar(new Map([["2026-03-10", 40], ["2026-03-09", 10], ["2025-01-01", 9999]]), new Date(2026, 2, 10, 15));
    expect(cal).toHaveLength(84);
    expect(cal.at(-1)).toEqual({ day: "2026-03-10", count: 40, level: 4 });
    expect(cal.at(-2)).toEqual({ day: "2026-03-09", count: 10, level: 1 });
    expect(cal[0]!.day).toBe("2025-12-17");
  });

  it("counts per minute with blocked ones", () => {
    expect(minuteBuckets([{ ts: 120_500, verdict: "Drop" }, { ts: 60_000, verdict: "Allow" }, { ts: 179_999, verdict: "Allow" }, { ts: NaN, verdict: "Block" }])).toEqual([
      { minute: 60_000, total: 1, blocked: 0 },
      { minute: 120_000, total: 2, blocked: 1 },
    ]);
  });
});

describe("analytics", () => {
  it.each([[1, true], [COLD_MAX_ROWS, true], [COLD_MAX_ROWS - 1, true], [COLD_MAX_ROWS + 1, false], [200_000, false], [0, false], [-5, false], [1.5, false], [NaN, false]])(
    "cold cap %d accepted: %s",
    (n, ok) => expect(checkColdCap(n) === null).toBe(ok),
  );

  it("names the CSV file by the ISO time", () =>
    expect(csvFileName(new Date(Date.UTC(2026, 4, 6, 7, 8, 9, 10)))).toBe("quarnel-analytics-2026-05-06T07-08-09-010Z.csv"));

  it("neutralises formula-leading cells and quotes the rest", () =>
    expect(resultCsv(["a", "b"], [["=1+1", 'x"y'], [null, 5]])).toBe('a,b\n\'=1+1,"x""y"\n,5\n'));

  it.each<[string, Parameters<typeof builderSql>[0], string | null]>([
    ["count by a column with a contains filter", { table: "connections", groupBy: "process_name", aggregate: "count", column: "", filters: [{ column: "domain", op: "contains", value: "o'k%" }] }, `SELECT "process_name", COUNT(*) AS value FROM connections WHERE CAST("domain" AS TEXT) LIKE '%o''k%%' GROUP BY "process_name" ORDER BY value DESC LIMIT 1000;`],
    ["a sum without grouping", { table: "flows", groupBy: "", aggregate: "sum", column: "bytes_total", filters: [{ column: "verdict", op: "=", value: "Block" }] }, `SELECT SUM("bytes_total") AS value FROM flows WHERE "verdict" = 'Block' LIMIT 1000;`],
    ["an unknown table", { table: "x; DROP", groupBy: "", aggregate: "count", column: "", filters: [] }, null],
    ["an unknown column", { table: "flows", groupBy: 'a"b', aggregate: "count", column: "", filters: [] }, null],
  ])("builder: %s", (_, spec, want) => expect(builderSql(spec)).toBe(want));
});

describe("workspace layout files", () => {
  it("round-trips a layout", () => {
    const l = starterLayout();
    expect(importLayout(exportLayout(l))).toEqual(l);
  });
  const node = { id: "a", type: "kpi-flows", x: 0, y: 0, w: 240, h: 192 };
  const view = { panX: 0, panY: 0, zoom: 1 };
  it.each([
    ["not JSON", "{"],
    ["no version", JSON.stringify({ view, nodes: [node] })],
    ["a newer version", JSON.stringify({ version: 2, view, nodes: [node] })],
    ["another kind of file", JSON.stringify({ version: 1, kind: "triage-bundle", view, nodes: [node] })],
    ["nodes not a list", JSON.stringify({ version: 1, view, nodes: {} })],
    ["a widget the workspace does not offer", JSON.stringify({ version: 1, view, nodes: [{ ...node, type: "kpi-threats" }] })],
    ["duplicate ids", JSON.stringify({ version: 1, view, nodes: [node, node] })],
    ["a non-finite coordinate", JSON.stringify({ version: 1, view, nodes: [{ ...node, x: "1" }] })],
    ["the dashboard's own stored layout (no version)", JSON.stringify(defaultLayout())],
  ])("refuses %s", (_, text) => expect(importLayout(text)).toBeNull());
});

describe("origin guess", () => {
  it.each<[string, { lat: number; lon: number } | null]>([
    ["Europe/Paris", { lat: 48.86, lon: 2.35 }],
    ["Europe/Vilnius", { lat: 52.52, lon: 13.4 }],
    ["America/Indiana/Knox", { lat: 40.71, lon: -74.01 }],
    ["UTC", { lat: 51.48, lon: 0 }],
    ["Etc/GMT+3", { lat: 51.48, lon: 0 }],
    ["Antarctica/Troll", null],
    ["", null],
  ])("%s", (zone, want) => expect(originForZone(zone)).toEqual(want));

  it.each<[string | null, { lat: number; lon: number } | null]>([
    ["48.1, 11.5", { lat: 48.1, lon: 11.5 }],
    ["-91,0", null],
    ["0,181", null],
    ["abc", null],
    [null, null],
  ])("override %s", (raw, want) => expect(parseOverride(raw)).toEqual(want));
});

describe("the DNS lookup before a flow", () => {
  const dns = [
    { domain: "a.test", ts: 1_000 },
    { domain: "A.test", ts: 9_000 },
    { domain: "b.test", ts: 9_900 },
    { domain: "a.test", ts: 10_500 },
    { domain: "a.test", ts: 12_000 },
  ];
  it.each<[string, { domain: string; firstSeen: number }, number | null]>([
    ["newest one before, a little after counts", { domain: "a.test", firstSeen: 10_000 }, 10_500],
    ["none after the look-back", { domain: "a.test", firstSeen: 100_000 }, null],
    ["none without a domain", { domain: "", firstSeen: 10_000 }, null],
    ["case-insensitive", { domain: "A.TEST", firstSeen: 9_100 }, 9_000],
  ])("%s", (_, f, ts) => expect(precedingDns(f, dns)?.ts ?? null).toBe(ts));

  it.each([[0, "~same time"], [-30, "~same time"], [49, "~same time"], [50, "50 ms before"], [999, "999 ms before"], [1000, "1.0 s before"], [12_345, "12.3 s before"]])(
    "%i ms → %s",
    (gap, text) => expect(dnsGapText(gap)).toBe(text),
  );
});

describe("historical load", () => {
  const e = { timestamp: "2026-01-01T00:00:00.000Z", verdict: "Block", process_name: "C:\\Apps\\tool.exe", src_ip: "10.0.0.1", dst_ip: "1.2.3.4", dst_port: 4444, protocol: "TCP", l7_protocol: null, domain: "=cmd|x", direction: "Outbound" };
  it.each([["", true], ["TOOL", true], ["4444", true], ["block", true], ["1.2.3", true], ["nope", false]])("filter %j matches: %s", (q, ok) =>
    expect(matchHistory(e, q)).toBe(ok),
  );
  it("exports the fixed columns with formula cells neutralised", () =>
    expect(historyCsv([e], csvField)).toBe(
      "timestamp,verdict,process,process_path,src_ip,dst_ip,dst_port,protocol,l7_protocol,domain,direction,matched_rule\n" +
        "2026-01-01T00:00:00.000Z,Block,tool.exe,C:\\Apps\\tool.exe,10.0.0.1,1.2.3.4,4444,TCP,,'=cmd|x,Outbound,\n",
    ));
  it("defaults to the last 30 local days", () => expect(lastDays(new Date(2026, 2, 5), 30)).toEqual({ from: "2026-02-04", to: "2026-03-05" }));
});

describe("network graph", () => {
  it("joins each process to its destinations once, counting flows and keeping blocked edges", () => {
    const g = buildGraph([
      { process: "a.exe", dst_ip: "1.1.1.1", domain: "one.test", verdict: "Allow" },
      { process: "a.exe", dst_ip: "1.1.1.1", domain: "one.test", verdict: "Drop" },
      { process: "", dst_ip: "2.2.2.2", domain: "", verdict: "Allow" },
      { process: "b.exe", dst_ip: "", domain: "", verdict: "Allow" },
    ]);
    expect(g.nodes.map((n) => `${n.id}:${n.weight}`)).toEqual(["d:one.test:2", "p:a.exe:2", "d:2.2.2.2:1", "p:unknown:1"]);
    expect(g.edges).toEqual([
      { a: "p:a.exe", b: "d:one.test", count: 2, blocked: true },
      { a: "p:unknown", b: "d:2.2.2.2", count: 1, blocked: false },
    ]);
  });

  it("keeps the busiest nodes within the bound and only edges between kept nodes; the layout stays in the box", () => {
    const flows = Array.from({ length: 400 }, (_, i) => ({ process: `p${i % 10}.exe`, dst_ip: `10.0.${i}.1`, domain: "", verdict: "Allow" }));
    const g = buildGraph(flows);
    expect(g.nodes.length).toBe(GRAPH_NODE_LIMIT);
    const ids = new Set(g.nodes.map((n) => n.id));
    expect(g.edges.every((e) => ids.has(e.a) && ids.has(e.b))).toBe(true);
    layoutGraph(g.nodes, g.edges, 300, 200, 20);
    expect(g.nodes.every((n) => n.x >= 10 && n.x <= 290 && n.y >= 10 && n.y <= 190)).toBe(true);
  });
});

describe("the network graph's placer", () => {
  const base = [
    { process: "a.exe", dst_ip: "1.1.1.1", domain: "one.test", verdict: "Allow" },
    { process: "a.exe", dst_ip: "2.2.2.2", domain: "", verdict: "Allow" },
    { process: "b.exe", dst_ip: "2.2.2.2", domain: "", verdict: "Drop" },
  ];
  const at = (g: { nodes: { id: string; x: number; y: number }[] }) => Object.fromEntries(g.nodes.map((n) => [n.id, [n.x, n.y]]));

  it("lays out only when nodes or edges change, keeping places while only counts move", () => {
    const placer = new GraphPlacer(300, 200);
    const first = placer.place(base);
    expect(placer.layouts).toBe(1);
    // More flows of the same pairs: weights and counts change, the shape does not.
    const busier = placer.place([...base, base[0]!, base[2]!, { ...base[1]!, verdict: "Block" }]);
    expect(placer.layouts).toBe(1);
    expect(at(busier)).toEqual(at(first));
    expect(busier.edges.find((e) => e.a === "p:a.exe" && e.b === "d:2.2.2.2")).toMatchObject({ count: 2, blocked: true });
    // A new destination is a new shape: laid out again, from the known places.
    const grown = placer.place([...base, { process: "b.exe", dst_ip: "3.3.3.3", domain: "", verdict: "Allow" }]);
    expect(placer.layouts).toBe(2);
    expect(grown.nodes.map((n) => n.id).sort()).toEqual(["d:2.2.2.2", "d:3.3.3.3", "d:one.test", "p:a.exe", "p:b.exe"]);
    expect(grown.nodes.every((n) => n.x >= 10 && n.x <= 290 && n.y >= 10 && n.y <= 190)).toBe(true);
  });

  it("gives the same flows the same picture from a new start, and the shape ignores order and counts", () => {
    expect(at(new GraphPlacer(300, 200).place(base))).toEqual(at(new GraphPlacer(300, 200).place(base)));
    expect(graphShape(buildGraph([...base].reverse()))).toBe(graphShape(buildGraph([...base, base[0]!])));
    expect(graphShape(buildGraph(base))).not.toBe(graphShape(buildGraph(base.slice(0, 2))));
  });
});

describe("the analytics snapshot", () => {
  const store = (): SnapshotSource => ({
    liveConnections: [{ timestamp: "2026-01-01T00:00:00.000Z", verdict: "Allow", process_name: "a.exe", src_ip: "10.0.0.2", src_port: 5, dst_ip: "1.1.1.1", dst_port: 443 } as never],
    flows: [],
    detections: [],
    rules: [],
    topProcs: [],
    topDests: [],
  });

  it("loads every table the first time, then only those whose sources changed", () => {
    const s = store();
    const loaded = new Map<string, readonly unknown[]>();
    const first = changedTables(snapshotSources(s, 0), loaded);
    expect([...first].sort()).toEqual(TABLES.map((t) => t.name).sort());
    for (const [t, src] of Object.entries(snapshotSources(s, 0))) loaded.set(t, src);
    expect(changedTables(snapshotSources(s, 0), loaded).size).toBe(0);
    // New live rows; the geo cache learnt a country (the flows table names them).
    const next = { ...s, liveConnections: [...s.liveConnections] };
    expect([...changedTables(snapshotSources(next, 1), loaded)].sort()).toEqual(["connections", "flows"]);
  });

  it("makes the rows of just the tables asked for, in their column order", () => {
    const rows = snapshotRows(store(), () => null, () => "", new Set(["connections"]));
    expect(Object.keys(rows)).toEqual(["connections"]);
    expect(rows.connections![0]).toEqual(["2026-01-01T00:00:00.000Z", "Allow", "a.exe", "10.0.0.2", 5, "1.1.1.1", 443, null, null, null, null, null, null, null]);
    expect(Object.keys(snapshotRows(store(), () => null, () => ""))).toEqual(TABLES.map((t) => t.name));
  });
});
