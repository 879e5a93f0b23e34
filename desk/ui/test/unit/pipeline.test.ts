import { describe, expect, it } from "vitest";
import { flowListHeader, LIMITS, PacketPipeline, stampSource, type Flow, type LiveSlices, type PacketEvent } from "../../src/store/pipeline";
import { splitEndpoint } from "../../src/store/endpoint";
import { flowSeverity, JA4_UNKNOWN, judgeFlow } from "../../src/store/severity";

const T0 = 1_700_000_000_000;
const empty = (): LiveSlices => ({
  liveConnections: [],
  liveDns: [],
  flowTransitions: [],
  seenDestinations: [],
  recentFirstSeenByProcess: [],
});

function ev(over: PacketEvent = {}): PacketEvent {
  return {
    src: "10.0.0.2:50000",
    dst: "93.184.216.34:443",
    dst_port: 443,
    protocol: "Tcp",
    verdict: "Accept",
    process_path: "C:\\Program Files\\App\\app.exe",
    timestamp_ms: T0,
    source: "engine",
    ...over,
  };
}

describe("live packet pipeline", () => {
  it("keeps 200 of 250 concurrent flows, blocked and open ones first", () => {
    const p = new PacketPipeline(() => "engine");
    for (let i = 0; i < 250; i++) {
      const blocked = i % 10 === 0; // 25 blocked
      p.ingest(ev({ src: `10.0.0.2:${10000 + i}`, verdict: blocked ? "Block" : "Accept", timestamp_ms: T0 + i }), T0 + i);
    }
    // 60 of the accepted flows close, so they rank below the open ones.
    for (let i = 1; i <= 60; i++) {
      if (i % 10 === 0) continue;
      p.ingest(ev({ src: `10.0.0.2:${10000 + i}`, kind: "closed" }), T0 + 300);
    }
    const pub = p.publishFast(T0 + 400, empty());
    expect(pub.flows).toHaveLength(200);
    expect(pub.flowsSeen).toBe(250);
    expect(flowListHeader(pub.flows!.length, pub.flowsSeen!)).toBe("showing 200 of 250 seen");
    const flows = pub.flows!;
    expect(flows.slice(0, 25).every((f) => f.verdict === "Block")).toBe(true);
    // 25 blocked and 171 open accepted flows outrank the 54 closed ones, of which the 4 freshest stay, last.
    expect(flows.slice(25, 196).every((f) => f.verdict === "Accept" && !f.closed)).toBe(true);
    expect(flows.slice(196).map((f) => f.src_port)).toEqual([10059, 10058, 10057, 10056]);
    expect(p.sizes().flows).toBe(200);
    expect(flowListHeader(150, 150)).toBeNull();
  });

  it("lists up to 200 flows newest first", () => {
    const p = new PacketPipeline(() => "engine");
    for (let i = 0; i < 3; i++) p.ingest(ev({ src: `10.0.0.2:${i + 1}`, timestamp_ms: T0 + i * 1000 }), T0);
    expect(p.publishFast(T0, empty()).flows!.map((f) => f.src_port)).toEqual([3, 2, 1]);
  });

  it("hands unchanged flows over as the same objects and changed ones as new copies", () => {
    const p = new PacketPipeline(() => "engine");
    for (let i = 1; i <= 4; i++) p.ingest(ev({ src: `10.0.0.2:${i}`, bytes_total: 10, timestamp_ms: T0 + i }), T0 + i);
    const byPort = (flows: readonly Flow[]) => new Map(flows.map((f) => [f.src_port, f]));
    const first = byPort(p.publishFast(T0 + 10, empty()).flows!);
    const touch = [
      ev({ src: "10.0.0.2:1", timestamp_ms: T0 + 20 }), // repeated
      ev({ src: "10.0.0.2:2", kind: "updated", bytes_total: 99 }), // updated
      ev({ src: "10.0.0.2:3", kind: "closed" }), // closed
    ];
    for (const e of touch) p.ingest(e, T0 + 20);
    const second = byPort(p.publishFast(T0 + 30, empty()).flows!);
    for (const port of [1, 2, 3]) expect(second.get(port), `port ${port}`).not.toBe(first.get(port));
    expect(second.get(4)).toBe(first.get(4));
    expect(second.get(2)!.bytes).toBe(99);
    expect(second.get(3)!.closed).toBe(true);
    // The published copies are the page's: nothing the pipeline does later changes them.
    expect(first.get(2)!.bytes).toBe(10);
    // A byte-rate sample is a change of the flow; judging all flows again renews every copy.
    p.publishSlow(T0 + 2030);
    const third = byPort(p.publishFast(T0 + 2040, empty()).flows!);
    expect(third.get(2)).not.toBe(second.get(2));
    expect(third.get(4)).toBe(second.get(4));
    p.rejudge();
    const fourth = byPort(p.publishFast(T0 + 2050, empty()).flows!);
    expect([...fourth.values()].some((f) => [...third.values()].includes(f))).toBe(false);
  });

  it("credits a closed event for an unknown flow to its process without creating a flow", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev({ kind: "closed", bytes_total: 4000 }), T0);
    expect(p.sizes().flows).toBe(0);
    const slow = p.publishSlow(T0 + 1000);
    expect(slow.topProcs).toEqual([
      expect.objectContaining({ name: "app.exe", bytesTotal: 4000, packets: 0, bytesPerSec: 2000 }),
    ]);
    expect(slow.throughputBps).toBe(2000);
  });

  it("credits only byte growth, never negative, across updates and the close", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev({ bytes_total: 100 }), T0);
    p.ingest(ev({ kind: "updated", bytes_total: 700 }), T0 + 1);
    p.ingest(ev({ kind: "updated", bytes_total: 500 }), T0 + 2);
    p.ingest(ev({ kind: "closed", bytes_total: 900 }), T0 + 3);
    const [proc] = p.publishSlow(T0 + 10).topProcs;
    expect(proc!.bytesTotal).toBe(800);
    const [flow] = p.publishFast(T0 + 10, empty()).flows!;
    expect(flow).toMatchObject({ closed: true, bytes: 900, count: 1 });
  });

  it("shows the newest 2,000 of 3,000 rows received while paused", () => {
    const p = new PacketPipeline(() => "engine");
    // While paused no publication runs; events keep being folded in.
    for (let i = 0; i < 3000; i++) p.ingest(ev({ src: `10.0.0.2:${i}`, timestamp_ms: T0 + i }), T0 + i);
    const rows = p.publishFast(T0 + 3000, empty()).liveConnections!;
    expect(rows).toHaveLength(2000);
    expect(rows[0]!.ts).toBe(T0 + 2999);
    expect(rows[1999]!.ts).toBe(T0 + 1000);
    // 3,000 distinct flows take about a second here; a loaded CI machine needs more than the default 5 s.
  }, 30_000);

  it.each([1999, 2000, 2001, 3999, 4000, 4001, 9001])("queues the newest 2,000 of %d rows in order", (n) => {
    const p = new PacketPipeline(() => "engine");
    for (let i = 0; i < n; i++) p.ingest(ev({ timestamp_ms: T0 + i }), T0);
    expect(p.sizes().queuedRows).toBe(Math.min(n, 2000));
    const rows = p.publishFast(T0, empty()).liveConnections!;
    expect(rows.map((r) => r.ts - T0)).toEqual(Array.from({ length: Math.min(n, 2000) }, (_, i) => n - 1 - i));
    expect(p.sizes().queuedRows).toBe(0);
  });

  it("prepends newer rows and keeps the bound", () => {
    const p = new PacketPipeline(() => "engine");
    let slices = empty();
    for (let round = 0; round < 3; round++) {
      for (let i = 0; i < 900; i++) p.ingest(ev({ timestamp_ms: T0 + round * 1000 + i }), T0);
      const pub = p.publishFast(T0, slices);
      slices = { ...slices, liveConnections: pub.liveConnections! };
    }
    expect(slices.liveConnections).toHaveLength(2000);
    expect(slices.liveConnections[0]!.ts).toBe(T0 + 2899);
    // 900 + 900 of the last two rounds and the newest 200 of the first.
    expect(slices.liveConnections[1999]!.ts).toBe(T0 + 700);
  });

  it.each([
    ["secure-dns", "pipe"],
    ["engine", "engine"],
    ["conntrack", "conntrack"],
    ["observe", "observe"],
    ["pipe", "pipe"],
    ["offline", "pipe"],
  ])("stamps an event without source under %s as %s", (current, stamped) => {
    expect(stampSource(current)).toBe(stamped);
    const p = new PacketPipeline(() => current);
    p.ingest(ev({ source: undefined }), T0);
    expect(p.publishFast(T0, empty()).flows![0]!.source).toBe(stamped);
  });

  it.each([
    [{ verdict: "Dns-Reroute", dst_port: 443 }, true],
    [{ verdict: "REROUTE" }, true],
    [{ dst: "1.1.1.1:53", dst_port: 53 }, true],
    [{ l7_protocol: "Dns" }, true],
    [{ l7_protocol: "Tls" }, false],
  ])("queues %j for the DNS list: %s", (over, isDns) => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev(over), T0);
    expect(p.publishFast(T0, empty()).liveDns?.length ?? 0).toBe(isDns ? 1 : 0);
  });

  it("counts totals, buckets, destinations and the rate", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev({ verdict: "drop", domain: "example.com" }), T0 + 1_000);
    p.ingest(ev({ verdict: "Accept" }), T0 + 2_000);
    p.ingest(ev({ src: "10.0.0.3:1", verdict: "BLOCK", timestamp_ms: T0 - 120_000 }), T0 + 3_000);
    const fast = p.publishFast(T0 + 3_000, empty());
    expect(fast.flowStats).toEqual({ total: 3, blocked: 2, allowed: 1 });
    expect(fast.seenDestinations).toEqual(["93.184.216.34"]);
    expect(fast.recentFirstSeenByProcess).toEqual([{ ip: "93.184.216.34", process: "app.exe", ts: T0 }]);
    const slow = p.publishSlow(T0 + 5_000);
    expect(slow.eventRate).toBe(0.3);
    expect(slow.buckets).toHaveLength(120);
    expect(slow.fineBuckets).toHaveLength(60);
    const minute = Math.floor(T0 / 60_000) * 60_000;
    expect(slow.buckets.find((b) => b.ts === minute)).toEqual({ ts: minute, blocked: 1, allowed: 1 });
    expect(slow.buckets.find((b) => b.ts === minute - 120_000)).toEqual({ ts: minute - 120_000, blocked: 1, allowed: 0 });
    expect(slow.topDests).toEqual([{ ip: "93.184.216.34", domain: "example.com", count: 3, blocked: 2, allowed: 1 }]);
    expect(p.publishSlow(T0 + 20_000).eventRate).toBe(0);
  });

  it("rates a flood of arrivals over the last ten seconds", () => {
    const p = new PacketPipeline(() => "engine");
    // 20 events every 100 ms for 30 s: 200 per second.
    for (let t = 0; t < 30_000; t += 100) for (let i = 0; i < 20; i++) p.ingest(ev({ src: `10.0.0.2:${i}` }), T0 + t);
    expect(p.publishSlow(T0 + 29_999).eventRate).toBe(200);
    // The window's arrivals are held as the counts of its 101 slices, not one entry each.
    expect(p.sizes().rateSlices).toBe(101);
    expect(p.publishSlow(T0 + 35_000).eventRate).toBe(100);
    expect(p.publishSlow(T0 + 40_000).eventRate).toBe(0);
  });

  it("names a process by the last path component, <unknown> without a path", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev({ process_path: "/usr/bin/curl" }), T0);
    p.ingest(ev({ src: "10.0.0.9:9", process_path: "" }), T0);
    const names = p.publishSlow(T0).topProcs.map((x) => x.name).sort();
    expect(names).toEqual(["<unknown>", "curl"]);
  });

  it("records verdict, rule and severity transitions", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev({ tls_sni: "cdn.example" }), T0);
    p.ingest(ev({ kind: "updated", verdict: "Block", matched_rule: "rule-block-suspicious" }), T0 + 5);
    const t = p.publishFast(T0 + 10, empty()).flowTransitions!;
    expect(t.map((x) => [x.kind, x.from, x.to])).toEqual([
      ["severity", "none", "high"],
      ["rule", "", "rule-block-suspicious"],
      ["verdict", "Accept", "Block"],
    ]);
    expect(t.every((x) => x.dst === "cdn.example" && x.flowId === "f-0" && x.process === "app.exe")).toBe(true);
    // Same class again: no new transition.
    p.ingest(ev({ verdict: "drop" }), T0 + 20);
    expect(p.publishFast(T0 + 30, empty()).flowTransitions).toBeUndefined();
  });

  it("forgets everything on reset", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev(), T0);
    p.reset();
    expect(p.sizes()).toEqual({ flows: 0, processes: 0, destinations: 0, queuedRows: 0, seen: 0, rateSlices: 0 });
    expect(p.publishFast(T0, empty())).toEqual({});
  });

  it("remembers a bounded number of seen destinations, forgetting the oldest", () => {
    const p = new PacketPipeline(() => "engine", undefined, 3);
    for (let i = 1; i <= 4; i++) p.ingest(ev({ dst: `10.0.0.${i}:443` }), T0);
    expect(p.sizes().seen).toBe(3);
    p.publishFast(T0, empty());
    // The oldest address was forgotten, so it counts as first seen again; the newest was not.
    p.ingest(ev({ dst: "10.0.0.1:443" }), T0 + 1);
    p.ingest(ev({ dst: "10.0.0.4:443" }), T0 + 1);
    expect(p.publishFast(T0 + 1, empty()).recentFirstSeenByProcess!.map((x) => x.ip)).toEqual(["10.0.0.1"]);
    expect(LIMITS.seenMemory).toBeGreaterThanOrEqual(LIMITS.seenDestinations);
  });

  it("publishes the newest 5,000 of the addresses first seen since the last publication", () => {
    const p = new PacketPipeline(() => "engine");
    const dst = (i: number) => `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
    for (let i = 0; i < 6001; i++) p.ingest(ev({ dst: `${dst(i)}:443`, timestamp_ms: T0 + i }), T0);
    const pub = p.publishFast(T0, empty());
    expect(pub.seenDestinations).toHaveLength(5000);
    expect(pub.seenDestinations![0]).toBe(dst(1001));
    expect(pub.seenDestinations![4999]).toBe(dst(6000));
    expect(pub.recentFirstSeenByProcess).toHaveLength(450);
    expect(pub.recentFirstSeenByProcess![0]).toEqual({ ip: dst(6000), process: "app.exe", ts: T0 + 6000 });
    expect(p.publishFast(T0, { ...empty(), seenDestinations: pub.seenDestinations! }).seenDestinations).toBeUndefined();
    // 6,001 flows: a second alone, several on a loaded machine.
  }, 30_000);

  it("keeps flows bounded while paused", () => {
    const p = new PacketPipeline(() => "engine");
    for (let i = 0; i < 1000; i++) p.ingest(ev({ src: `10.0.0.2:${i}` }), T0);
    p.compact(T0 + 1);
    expect(p.sizes().flows).toBe(200);
  });
});

describe("flow severity", () => {
  const base = { verdict: "Accept", source: "engine" };
  it.each([
    [{}, null, []],
    [{ verdict: "Block", matched_rule: "r1" }, "high", ["blocked by rule r1"]],
    [{ verdict: "drop" }, "medium", ["blocked by policy"]],
    [{ dst_is_bogon: true }, "medium", ["bogon or reserved address"]],
    [{ dst_port: 3389 }, "medium", ["sensitive destination port 3389"]],
    [{ dst_port: 3390 }, null, []],
    [{ l7_protocol: "Http" }, "low", ["cleartext Http"]],
    [{ l7_protocol: "Http", source: "conntrack" }, null, []],
    [{ tcp_flags: "XmasScan" }, "medium", ["XMAS scan detected"]],
    [{ verdict: "Block", dst_port: 23, l7_protocol: "Telnet" }, "medium",
      ["blocked by policy", "sensitive destination port 23", "cleartext Telnet"]],
  ])("judges %j as %s", (over, level, texts) => {
    const s = flowSeverity({ ...base, ...over });
    expect(s?.level ?? null).toBe(level);
    expect(s?.findings.map((f) => f.text) ?? []).toEqual(texts);
  });

  it("uses the installed name and fingerprint judges", () => {
    const judges = { domainRisk: (n: string) => (n === "x.example" ? ("high" as const) : null), ja4KnownBad: (j: string) => j === "bad" };
    expect(flowSeverity({ ...base, domain: "x.example" }, judges)?.findings[0]).toEqual({
      level: "high",
      text: "high-risk name x.example",
      mitre: "T1568",
    });
    expect(flowSeverity({ ...base, ja4: "bad" }, judges)?.findings[0]?.mitre).toBe("T1071");
  });

  it.each<[string, (j: string) => boolean | null, string | null, string[]]>([
    ["no list loaded: unknown, not clean", () => null, null, [JA4_UNKNOWN]],
    ["listed as bad", () => true, "high", []],
    ["checked and not listed", () => false, null, []],
  ])("JA4 fingerprint %s", (_name, ja4KnownBad, level, unchecked) => {
    const j = judgeFlow({ ...base, ja4: "t13d1516h2_8daaf6152771_b186095e22b6" }, { domainRisk: () => null, ja4KnownBad });
    expect(j.severity?.level ?? null).toBe(level);
    expect(j.unchecked).toEqual(unchecked);
  });

  it("judges known flows again when a judge learns more", () => {
    let knows = false;
    const judges = { domainRisk: (n: string) => (knows && n === "kq8z3xv9tpl2w7rn5hm.xyz" ? ("high" as const) : null), ja4KnownBad: () => false };
    const p = new PacketPipeline(() => "engine", judges);
    p.ingest(ev({ domain: "kq8z3xv9tpl2w7rn5hm.xyz" }), T0);
    expect(p.flowList(T0).flows[0]?.severity).toBeNull();
    knows = true;
    p.rejudge();
    expect(p.flowList(T0).flows[0]?.severity?.level).toBe("high");
  });

  it("says a flow's JA4 was not checked while no list is installed", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest({ src: "10.0.0.2:5000", dst: "203.0.113.5:443", verdict: "Accept", ja4: "t13d1516h2_x", source: "engine" }, 1000);
    p.ingest({ src: "10.0.0.2:5001", dst: "203.0.113.5:443", verdict: "Accept", source: "engine" }, 1000);
    const flows = p.flowList(1000).flows;
    expect(flows.find((f) => f.ja4 !== "")?.unchecked).toEqual([JA4_UNKNOWN]);
    expect(flows.find((f) => f.ja4 === "")?.unchecked).toEqual([]);
  });
});

describe("endpoint texts", () => {
  it.each([
    ["10.0.0.2:443", "10.0.0.2", 443],
    ["10.0.0.2:65535", "10.0.0.2", 65535],
    ["10.0.0.2:65536", "10.0.0.2", null],
    ["10.0.0.2:+80", "10.0.0.2", null],
    ["10.0.0.2", "10.0.0.2", null],
    ["[2001:db8::1]:53", "2001:db8::1", 53],
    ["[2001:db8::1]", "2001:db8::1", null],
    ["[2001:db8::1]:x", "2001:db8::1", null],
    ["2001:db8::1", "2001:db8::1", null],
    ["[::1", "[::1", null],
    ["", "", null],
  ])("splits %j into %j and %j", (text, ip, port) => {
    expect(splitEndpoint(text)).toEqual({ ip, port });
  });
});
