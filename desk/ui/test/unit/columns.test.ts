import { describe, expect, it } from "vitest";
import {
  COLUMN_IDS,
  DEFAULT_SORT,
  dropColumn,
  MAX_WIDTH,
  MIN_WIDTH,
  moveColumn,
  nextSort,
  pinOffsets,
  readOrder,
  readPinned,
  readSort,
  readVisibility,
  readWidths,
  sortFlows,
  visibleColumns,
  type ColumnId,
  type CountryText,
  type Layout,
} from "../../src/lib/columns";
import { rateTrend } from "../../src/lib/flowTraits";
import { LIMITS, PacketPipeline, type LiveSlices } from "../../src/store/pipeline";
import type { Flow } from "../../src/store/pipeline";

let n = 0;
const flow = (over: Partial<Flow> = {}): Flow => ({
  uid: `f-${++n}`, key: "", src: "10.0.0.5:50000", dst: "93.184.216.34:443", firstSeen: 1000, lastSeen: 2000, count: 1, closed: false,
  bytes: 0, packets: 0, process: "curl.exe", pid: 42, icmp_code: null, ip_dscp: null, severity: null, unchecked: [], rate: [], extra: {},
  src_ip: "10.0.0.5", src_port: 50000, dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp", direction: "Outbound", source: "engine",
  verdict: "Accept", process_path: "C:\\tools\\curl.exe", user_name: "", domain: "", matched_rule: "", l7_protocol: "",
  tcp_flags: "", icmp_type: null, tls_sni: "", ja4: "", src_is_bogon: false, dst_is_bogon: false,
  ...over,
});

describe("column preferences read from the session", () => {
  it("starts with App and the last five columns hidden", () => {
    const v = readVisibility(null);
    const hidden = (Object.keys(v) as ColumnId[]).filter((k) => !v[k]);
    expect(hidden.sort()).toEqual(["app", "country", "http_host", "ja4", "sni", "user"]);
  });
  it.each<[string, Partial<Record<ColumnId, boolean>>]>([
    ['{"ja4":true,"bytes":false}', { ja4: true, bytes: false, app: false, process: true }],
    ['{"ja4":"yes","nope":true}', { ja4: false }],
    ["not json", { process: true, country: false }],
    ["[1,2]", { process: true }],
  ])("visibility %s", (raw, expected) => {
    expect(readVisibility(raw)).toMatchObject(expected);
  });
  it.each<[string | null, ColumnId[]]>([
    ['["destination","process","destination","bogus",3]', ["destination", "process"]],
    ['{"a":1}', []],
    ["{", []],
    [null, []],
  ])("pins %s", (raw, expected) => {
    expect(readPinned(raw)).toEqual(expected);
  });
  it.each([
    ['{"id":"bytes","desc":false}', { id: "bytes", desc: false }],
    ['{"id":"bytes"}', DEFAULT_SORT],
    ['{"id":"rm -rf","desc":true}', DEFAULT_SORT],
    ["null", DEFAULT_SORT],
  ])("sort %s", (raw, expected) => {
    expect(readSort(raw)).toEqual(expected);
  });
});

describe("column widths and order", () => {
  it.each<[string | null, Partial<Record<ColumnId, number>>]>([
    ['{"process":250,"port":70.6}', { process: 250, port: 71 }],
    ['{"process":5,"ja4":99999}', { process: MIN_WIDTH, ja4: MAX_WIDTH }],
    ['{"process":"250","bogus":100,"port":null}', {}],
    ['{"bytes":1e400}', {}],
    ["[200]", {}],
    ["{", {}],
    [null, {}],
  ])("widths %s", (raw, expected) => {
    expect(readWidths(raw)).toEqual(expected);
  });
  it.each<[string | null, ColumnId[]]>([
    [null, [...COLUMN_IDS]],
    ['["port","process"]', ["port", "process", ...COLUMN_IDS.filter((id) => id !== "port" && id !== "process")]],
    ['["port","port","bogus",7]', ["port", ...COLUMN_IDS.filter((id) => id !== "port")]],
    ['{"port":1}', [...COLUMN_IDS]],
  ])("order %s holds every column once", (raw, expected) => {
    expect(readOrder(raw)).toEqual(expected);
  });
  const four: ColumnId[] = ["process", "verdict", "severity", "proto"];
  it.each<[ColumnId, ColumnId, ColumnId[]]>([
    ["severity", "process", ["severity", "process", "verdict", "proto"]],
    ["process", "severity", ["verdict", "severity", "process", "proto"]],
    ["verdict", "verdict", four],
    ["process", "ja4", four],
  ])("moving %s onto %s", (id, target, expected) => {
    expect(moveColumn(four, id, target)).toEqual(expected);
  });
  const layout: Layout = { pinned: ["destination", "port"], order: [...COLUMN_IDS], widths: {} };
  it.each<[ColumnId, ColumnId, Partial<Layout>]>([
    ["port", "destination", { pinned: ["port", "destination"], order: [...COLUMN_IDS] }],
    ["age", "process", { pinned: ["destination", "port"], order: ["age", ...COLUMN_IDS.filter((id) => id !== "age")] }],
    ["age", "port", { pinned: ["destination", "port"], order: [...COLUMN_IDS] }],
    ["destination", "process", { pinned: ["destination", "port"], order: [...COLUMN_IDS] }],
  ])("dropping %s on %s moves it among its kind only", (id, target, expected) => {
    expect(dropColumn(layout, id, target)).toMatchObject(expected);
  });
  it("draws pins, then the operator's order, each at its chosen width", () => {
    const vis = readVisibility(null);
    const order = readOrder('["age","process"]');
    const cols = visibleColumns(vis, ["port"], order, { process: 300 });
    expect(cols.slice(0, 4).map((c) => [c.id, c.width])).toEqual([["port", 56], ["age", 56], ["process", 300], ["verdict", 110]]);
    expect(cols.filter((c) => c.id === "ja4")).toEqual([]);
    expect(pinOffsets(cols, ["port"], 0).get("port")).toBe(0);
  });
});

describe("column order and sorting", () => {
  it("draws pinned columns first in pin order, skipping hidden ones", () => {
    const vis = { ...readVisibility(null), ja4: true, severity: false };
    const ids = visibleColumns(vis, ["ja4", "severity", "destination"]).map((c) => c.id);
    expect(ids.slice(0, 3)).toEqual(["ja4", "destination", "process"]);
    expect(ids).not.toContain("severity");
    expect(new Set(ids).size).toBe(ids.length);
  });
  it("offsets each pinned column by the widths before it", () => {
    const cols = visibleColumns(readVisibility(null), ["destination", "port"]);
    const off = pinOffsets(cols, ["destination", "port"], 24);
    expect([...off]).toEqual([["destination", 24], ["port", 24 + cols[0]!.width]]);
    expect(off.has("process")).toBe(false);
  });
  it.each<[ColumnId, boolean]>([
    ["bytes", true],
    ["process", false],
    ["age", true],
  ])("a first click on %s sorts descending=%s; a second flips it", (id, desc) => {
    const first = nextSort({ id: "verdict", desc: false }, id);
    expect(first).toEqual({ id, desc });
    expect(nextSort(first, id)).toEqual({ id, desc: !desc });
  });
  it("sorts by a column with empty texts last either way, ties newest first", () => {
    const a = flow({ tls_sni: "b.example", firstSeen: 1 });
    const b = flow({ tls_sni: "", firstSeen: 2 });
    const c = flow({ tls_sni: "a.example", firstSeen: 3 });
    const d = flow({ tls_sni: "a.example", firstSeen: 4 });
    const ids = (fs: Flow[]) => fs.map((f) => f.uid);
    expect(ids(sortFlows([a, b, c, d], { id: "sni", desc: false }))).toEqual(ids([d, c, a, b]));
    expect(ids(sortFlows([a, b, c, d], { id: "sni", desc: true }))).toEqual(ids([a, d, c, b]));
    expect(ids(sortFlows([a, b, c, d], DEFAULT_SORT))).toEqual(ids([d, c, b, a]));
  });
  it("sorts numbers as numbers and country by the looked-up code", () => {
    const big = flow({ bytes: 10_000 });
    const small = flow({ bytes: 900 });
    expect(sortFlows([small, big], { id: "bytes", desc: true })[0]).toBe(big);
    const de = flow({ dst_ip: "192.0.2.1" });
    const au = flow({ dst_ip: "1.1.1.1" });
    const unknown = flow({ dst_ip: "10.1.1.1" });
    const country = (ip: string): CountryText | null => ({ "192.0.2.1": { code: "DE", estimated: false }, "1.1.1.1": { code: "AU", estimated: true } })[ip] ?? null;
    expect(sortFlows([unknown, de, au], { id: "country", desc: false }, country)).toEqual([au, de, unknown]);
  });
});

describe("the Rate column", () => {
  it.each<[number[], string]>([
    [[], "steady"],
    [[100], "steady"],
    [[100, 50, 116], "rising"],
    [[100, 114], "steady"],
    [[100, 86], "steady"],
    [[100, 84], "falling"],
    [[0, 1], "rising"],
    [[0, 0], "steady"],
  ])("%j is %s", (samples, trend) => {
    expect(rateTrend(samples)).toBe(trend);
  });

  const slices = (): LiveSlices => ({ liveConnections: [], liveDns: [], flowTransitions: [], seenDestinations: [], recentFirstSeenByProcess: [] });
  const T0 = 1_700_000_000_000;
  const ev = (bytes: number, kind?: string) => ({ src: "10.0.0.2:5", dst: "93.184.216.34:443", protocol: "Tcp", process_path: "C:\\a.exe", timestamp_ms: T0, bytes_total: bytes, ...(kind ? { kind } : {}) });

  it("samples each flow's byte growth per second on the 2 s tick, 12 kept", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev(1000), T0);
    p.publishFast(T0, slices());
    let bytes = 1000;
    for (let i = 1; i <= 14; i++) {
      bytes += 2000 * i;
      p.ingest(ev(bytes, "updated"), T0 + i * 2000 - 1);
      p.publishSlow(T0 + i * 2000);
    }
    const [f] = p.publishFast(T0 + 28_001, slices()).flows!;
    expect(f!.rate).toHaveLength(LIMITS.rateSamples);
    // Growth 2000·i bytes over 2 s; the oldest two samples were dropped.
    expect(f!.rate).toEqual(Array.from({ length: 12 }, (_, k) => 1000 * (k + 3)));
  });

  it("does not republish an idle flow for its rate", () => {
    const p = new PacketPipeline(() => "engine");
    p.ingest(ev(500), T0);
    p.publishFast(T0, slices());
    p.publishSlow(T0 + 2000);
    p.publishSlow(T0 + 4000);
    expect(p.publishFast(T0 + 4001, slices()).flows).toBeUndefined();
  });
});
