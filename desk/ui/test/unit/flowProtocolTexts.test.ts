// The page against the one list of the flow's per-protocol texts, which the
// engine, the packet-event records and the desktop take theirs from
// (wire/flow_protocol_texts.h). The page keeps its own lists of those keys
// (the keys a flow and a log row copy, the detail sheet's labelled rows), so
// a text added to that list and not here, or a key here that no record has,
// fails below.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { detailSections, diagnostics, FAMILIES } from "../../src/lib/flowDetail";
import { PacketPipeline, type Flow, type LiveSlices, type PacketEvent } from "../../src/store/pipeline";

const repoFile = (path: string) => readFileSync(fileURLToPath(new URL(`../../../../${path}`, import.meta.url)), "utf8");

/** The body of a `#define NAME(X)` that runs over continued lines. */
function macroBody(text: string, name: string): string {
  const start = text.indexOf(`#define ${name}(X)`);
  if (start < 0) throw new Error(`no macro ${name}`);
  const lines: string[] = [];
  for (const line of text.slice(start + `#define ${name}(X)`.length).split("\n")) {
    lines.push(line.replace(/\\$/, ""));
    if (!line.endsWith("\\")) break;
  }
  return lines.join(" ");
}

/** The list's entries, run by run, read as strictly as the header is written. */
function protocolTexts(): Array<{ name: string; kind: string }> {
  const header = repoFile("wire/flow_protocol_texts.h");
  const runs = [...macroBody(header, "QUARNEL_FLOW_PROTOCOL_TEXTS").matchAll(/QUARNEL_FLOW_PROTOCOL_TEXTS_(\d+)\(X\)/g)].map((m) => m[1]);
  const entries: Array<{ name: string; kind: string }> = [];
  for (const run of runs) {
    const body = macroBody(header, `QUARNEL_FLOW_PROTOCOL_TEXTS_${run}`);
    const entry = /X\((\w+), (plain|credential)\)/g;
    for (const m of body.matchAll(entry)) entries.push({ name: m[1], kind: m[2] });
    // Anything but entries in a run means the list is written in a form this
    // reader does not know: fail rather than check fewer texts.
    expect(body.replace(entry, "").trim(), `run ${run}`).toBe("");
  }
  return entries;
}

const texts = protocolTexts();
const names = texts.map((t) => t.name);

/** Every key of the wire record: its own, written out in its table, and the list's. */
function wireKeys(): Set<string> {
  const table = repoFile("wire/packet_event_fields.h");
  return new Set([...[...table.matchAll(/record_field\("(\w+)"/g)].map((m) => m[1]), ...names]);
}

const empty = (): LiveSlices => ({ liveConnections: [], liveDns: [], flowTransitions: [], seenDestinations: [], recentFirstSeenByProcess: [] });

let n = 0;
const flow = (extra: Record<string, unknown>): Flow => ({
  uid: `f-${++n}`, key: "", src: "10.0.0.5:50000", dst: "93.184.216.34:443", firstSeen: 1000, lastSeen: 5000, count: 1, closed: false,
  bytes: 0, packets: 0, process: "app.exe", pid: 42, icmp_code: null, ip_dscp: null, severity: null, unchecked: [], rate: [], extra,
  src_ip: "10.0.0.5", src_port: 50000, dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp", direction: "Outbound", source: "engine",
  verdict: "Accept", process_path: "C:\\app.exe", user_name: "", domain: "", matched_rule: "", l7_protocol: "",
  tcp_flags: "", icmp_type: null, tls_sni: "", ja4: "", src_is_bogon: false, dst_is_bogon: false,
});
const sheet = (f: Flow) => [...detailSections(f).flatMap((s) => s.rows.map(([label, value]) => `${s.title}/${label}=${value}`)), ...diagnostics(f).map(([l, v]) => `diag/${l}=${v}`)];

describe("the flow's per-protocol texts", () => {
  it("are read from the list whole, anchors included and none twice", () => {
    expect(names).toContain("kerberos_realm");
    expect(names).toContain("ip_options");
    expect(texts.some((t) => t.kind === "credential")).toBe(true);
    expect(new Set(names).size).toBe(names.length);
  });

  it("are each copied onto the flow and the log row", () => {
    const p = new PacketPipeline(() => "engine");
    const T0 = 1_700_000_000_000;
    const event: PacketEvent = {
      src: "10.0.0.2:50000", dst: "93.184.216.34:443", dst_port: 443, protocol: "Tcp", verdict: "Accept",
      process_path: "C:\\app.exe", timestamp_ms: T0, source: "engine",
      ...Object.fromEntries(names.map((k) => [k, `value-of-${k}`])),
    };
    p.ingest(event, T0);
    const out = p.publishFast(T0, empty());
    const extra = out.flows?.[0]?.extra ?? {};
    const row = out.liveConnections?.[0] ?? {};
    const missing = names.filter((k) => extra[k] !== `value-of-${k}` || (row as Record<string, unknown>)[k] !== `value-of-${k}`);
    expect(missing, "add these keys to ENRICHMENT_KEYS in src/store/pipeline.ts").toEqual([]);
  });

  it.each(names)("%s has a row of its own in the detail sheet", (key) => {
    const before = sheet(flow({}));
    const added = sheet(flow({ [key]: `value-of-${key}` })).filter((r) => !before.includes(r));
    expect(added, "label it in src/lib/flowDetail.ts (a family of FAMILIES, or a section)").toHaveLength(1);
  });

  it("and every key the sheet's families name is a key of the wire record", () => {
    const keys = wireKeys();
    const unknown = FAMILIES.flatMap((fam) => fam.fields.map(([k]) => k)).filter((k) => !keys.has(k));
    expect(unknown).toEqual([]);
  });
});
