import { describe, expect, it } from "vitest";
import { detailSections, diagnostics, familyCounts, firstContact, portMismatch, shownValue } from "../../src/lib/flowDetail";
import type { Flow } from "../../src/store/pipeline";

let n = 0;
const flow = (over: Partial<Flow> = {}): Flow => ({
  uid: `f-${++n}`, key: "", src: "10.0.0.5:50000", dst: "93.184.216.34:443", firstSeen: 1000, lastSeen: 5000, count: 1, closed: false,
  bytes: 0, packets: 0, process: "curl.exe", pid: 42, icmp_code: null, ip_dscp: null, severity: null, unchecked: [], rate: [], extra: {},
  src_ip: "10.0.0.5", src_port: 50000, dst_ip: "93.184.216.34", dst_port: 443, protocol: "Tcp", direction: "Outbound", source: "engine",
  verdict: "Accept", process_path: "C:\\tools\\curl.exe", user_name: "", domain: "", matched_rule: "", l7_protocol: "",
  tcp_flags: "", icmp_type: null, tls_sni: "", ja4: "", src_is_bogon: false, dst_is_bogon: false,
  ...over,
});

const titles = (f: Flow) => detailSections(f).map((s) => s.title);
const section = (f: Flow, title: string) => Object.fromEntries(detailSections(f).find((s) => s.title === title)?.rows ?? []);

describe("the detail sheet's optional sections", () => {
  it("leaves out every section without a value", () => {
    expect(titles(flow())).toEqual(["Identity", "Network", "Traffic"]);
  });
  it.each<[Record<string, unknown>, string, Record<string, string>]>([
    [{ http_method: "GET", http_host: "example.com", http_path: "/x", http_status: 200 }, "HTTP request", { Method: "GET", Host: "example.com", Path: "/x", Status: "200" }],
    [{ http2_authority: "h2.example" }, "HTTP request", { Host: "h2.example" }],
    [{ dns_qname: "a.example", dns_answers: ["1.2.3.4", "5.6.7.8"] }, "DNS (on-wire)", { Query: "a.example", Answers: "1.2.3.4, 5.6.7.8" }],
    [{ ja3: "abc", ja4h: "ge11" }, "Fingerprints", { JA3: "abc", JA4H: "ge11" }],
    [{ tls_version: "1.3", ech_present: true }, "TLS", { Version: "1.3", ECH: "SNI encrypted (ECH offered)" }],
    [{ kerberos_principal: "alice@CORP", snmp_community: "private" }, "Credentials & auth", { "Kerberos principal": "alice@CORP", "SNMP community": "seen (not shown)" }],
    [{ smb_share: "\\\\srv\\c$" }, "Shares, hosts & resources", { "SMB share": "\\\\srv\\c$" }],
    [{ modbus_fn: 16 }, "ICS / OT function codes", { "Modbus function": "16" }],
    [{ ssh_banner: "SSH-2.0-OpenSSH_9.6" }, "Service banners & tokens", { "SSH banner": "SSH-2.0-OpenSSH_9.6" }],
    [{ ip_fragmented: true, tiny_fragment: false }, "Packet-layer", { Fragmented: "yes" }],
    [{ ip_ttl: 64, l3_protocol: "IPv4" }, "Network", { TTL: "64", "L3 protocol": "IPv4" }],
  ])("%j fills %s", (extra, title, rows) => {
    const got = section(flow({ extra }), title);
    expect(got).toMatchObject(rows);
    expect(Object.keys(got).filter((k) => !(k in rows) && title !== "Network")).toEqual([]);
  });
  it("never shows an SNMP community string", () => {
    const all = JSON.stringify(detailSections(flow({ extra: { snmp_community: "s3cret-community" } })));
    expect(all).not.toContain("s3cret");
  });
  it.each<[unknown, string | null]>([
    [undefined, null], [null, null], ["", null], [false, null], [true, "yes"], [0, "0"], [Number.NaN, null], [[], null], [{ a: 1 }, null],
  ])("shows %j as %j", (v, shown) => {
    expect(shownValue("k", v)).toBe(shown);
  });
  it("shows UDP without byte counters as n/a (UDP) and the mean rate over the samples", () => {
    expect(section(flow({ protocol: "Udp" }), "Traffic").Bytes).toBe("n/a (UDP)");
    expect(section(flow({ protocol: "Tcp" }), "Traffic").Bytes).toBeUndefined();
    expect(section(flow({ rate: [1000, 3000] }), "Traffic")["Rate (24 s)"]).toBe("2.0 kB/s");
  });
  it("lists diagnostics only when something is to say", () => {
    expect(diagnostics(flow())).toEqual([]);
    expect(diagnostics(flow({ unchecked: ["JA4 list not loaded"], count: 3, extra: { dst_unknown: true } }))).toEqual([
      ["Destination unknown", "yes"], ["Not checked", "JA4 list not loaded"], ["Events", "3"],
    ]);
  });
});

describe("identity families, port mismatch and first contact", () => {
  it("counts the flows carrying each family, in the families' order", () => {
    const fs = [
      flow({ extra: { tcp_urgent: true, ldap_bind_dn: "cn=a" } }),
      flow({ extra: { kerberos_realm: "CORP" } }),
      flow({ extra: { modbus_fn: 3, dnp3_fn: 1 } }),
      flow({ extra: { tls_version: "1.3" } }),
    ];
    expect(familyCounts(fs)).toEqual([["credentials", 2], ["ICS/OT commands", 1], ["packet-layer anomalies", 1]]);
    expect(familyCounts([flow()])).toEqual([]);
  });
  it("warns of a port mismatch only when the inspector flagged it", () => {
    expect(portMismatch(flow({ l7_protocol: "Http", dst_port: 443, extra: { port_l7_mismatch: true } }))).toMatch(/^Port mismatch: Http on port 443/);
    expect(portMismatch(flow({ extra: { port_l7_mismatch: false } }))).toBeNull();
  });
  it.each<[Partial<Flow>, Array<{ ip: string; process: string }>, string | null]>([
    [{}, [{ ip: "93.184.216.34", process: "curl.exe" }], "First contact — curl.exe reached a destination new to this session"],
    [{}, [{ ip: "93.184.216.34", process: "other.exe" }], "New connection — first observed this session"],
    [{ count: 4 }, [], null],
    [{ closed: true }, [], null],
  ])("%j with %j", (over, firsts, chip) => {
    expect(firstContact(flow(over), firsts.map((x) => ({ ...x, ts: 0 })))).toBe(chip);
  });
});
