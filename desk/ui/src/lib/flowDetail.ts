// What the connection detail sheet and the grouped view read from a flow's
// enrichment fields: the optional sections of labelled values (each shown
// only when it has a value), the deep-inspection identity families, the
// port-mismatch warning and the first-contact chip. Pure.

import type { FirstSeen, Flow } from "../store/pipeline";
import { meanRate } from "./flowTraits";
import { ageText, formatRate } from "./format";

type Field = readonly [key: string, label: string];

/** The deep-inspection identity families, as the grouped view names them, with the fields that make each. */
export const FAMILIES = [
  {
    id: "credentials",
    name: "credentials",
    title: "Credentials & auth",
    fields: [
      ["kerberos_realm", "Kerberos realm"], ["kerberos_principal", "Kerberos principal"], ["ldap_bind_dn", "LDAP bind DN"],
      ["db_user", "Database user"], ["mssql_user", "SQL Server user"], ["mongodb_user", "MongoDB user"], ["redis_user", "Redis user"],
      ["radius_user", "RADIUS user"], ["ipmi_user", "IPMI user"], ["stun_user", "STUN user"], ["stomp_login", "STOMP login"],
      ["amqp_login", "AMQP login"], ["xmpp_jid", "XMPP JID"], ["irc_nick", "IRC nick"], ["sip_from", "SIP from"], ["sip_to", "SIP to"],
      ["snmp_community", "SNMP community"],
    ],
  },
  {
    id: "shares",
    name: "shares & resources",
    title: "Shares, hosts & resources",
    fields: [
      ["smb_share", "SMB share"], ["smb_command", "SMB command"], ["netbios_name", "NetBIOS name"], ["dhcp_hostname", "DHCP host name"],
      ["dhcpv6_fqdn", "DHCPv6 FQDN"], ["iscsi_iqn", "iSCSI IQN"], ["oracle_service", "Oracle service"], ["rsync_module", "rsync module"],
      ["tftp_filename", "TFTP file"], ["rtsp_url", "RTSP URL"], ["coap_uri", "CoAP URI"], ["syslog_host", "Syslog host"],
      ["ssdp_st", "SSDP search target"], ["memcached_cmd", "memcached command"], ["mqtt_client", "MQTT client"],
    ],
  },
  {
    id: "ics",
    name: "ICS/OT commands",
    title: "ICS / OT function codes",
    fields: [
      ["modbus_fn", "Modbus function"], ["dnp3_fn", "DNP3 function"], ["s7comm_fn", "S7comm function"], ["iec104_asdu", "IEC 104 ASDU"],
      ["bacnet_service", "BACnet service"], ["enip_command", "EtherNet/IP command"], ["opcua_endpoint", "OPC UA endpoint"],
    ],
  },
  {
    id: "banners",
    name: "banners & tokens",
    title: "Service banners & tokens",
    fields: [["ssh_banner", "SSH banner"], ["service_banner", "Service banner"], ["rdp_cookie", "RDP cookie"], ["sip_call_id", "SIP call ID"]],
  },
  {
    id: "packet",
    name: "packet-layer anomalies",
    title: "Packet-layer",
    fields: [
      ["ip_options", "IP options"], ["ip_fragmented", "Fragmented"], ["tiny_fragment", "Tiny fragment"], ["overlap_seen", "Overlapping segments"],
      ["tcp_urgent", "TCP urgent pointer"], ["tcp_opts_fp", "TCP options fingerprint"],
    ],
  },
] as const satisfies ReadonlyArray<{ id: string; name: string; title: string; fields: readonly Field[] }>;

/**
 * Fields whose value is a shared secret: an SNMP community string grants
 * access like a password, so the sheet says that one was seen, not what it is.
 */
const SECRET_FIELDS = new Set(["snmp_community"]);

/** A value as shown: texts as they are, true as "yes", false and empty values as absent, lists joined. */
export function shownValue(key: string, v: unknown): string | null {
  if (v === undefined || v === null || v === "" || v === false) return null;
  if (SECRET_FIELDS.has(key)) return "seen (not shown)";
  if (v === true) return "yes";
  if (typeof v === "number") return Number.isFinite(v) ? String(v) : null;
  if (typeof v === "string") return v;
  if (Array.isArray(v)) {
    const parts = v.map((x) => (typeof x === "string" || typeof x === "number" ? String(x) : "")).filter(Boolean);
    return parts.length > 0 ? parts.join(", ") : null;
  }
  return null;
}

export type Row = [label: string, value: string];
export interface Section {
  title: string;
  rows: Row[];
}

const rowsOf = (extra: Record<string, unknown>, fields: readonly Field[]): Row[] =>
  fields.flatMap(([k, label]) => {
    const v = shownValue(k, extra[k]);
    return v === null ? [] : [[label, v] as Row];
  });

/** The families a flow carries at least one value of. */
export function familiesOf(f: Pick<Flow, "extra">): string[] {
  return FAMILIES.filter((fam) => fam.fields.some(([k]) => shownValue(k, f.extra[k]) !== null)).map((fam) => fam.id);
}

/** Per family present in the flows, its name and how many flows carry it, in the families' order. */
export function familyCounts(flows: readonly Pick<Flow, "extra">[]): Array<[string, number]> {
  const n = new Map<string, number>();
  for (const f of flows) for (const id of familiesOf(f)) n.set(id, (n.get(id) ?? 0) + 1);
  return FAMILIES.filter((fam) => n.has(fam.id)).map((fam) => [fam.name, n.get(fam.id)!]);
}

/** The warning when the deep inspector found the port and the application protocol disagree, else null. */
export function portMismatch(f: Pick<Flow, "extra" | "l7_protocol" | "dst_port">): string | null {
  if (f.extra.port_l7_mismatch !== true) return null;
  const l7 = f.l7_protocol || "the application protocol";
  return `Port mismatch: ${l7} on port ${f.dst_port ?? "?"} is not that protocol's usual port — a tunnel or a disguised service.`;
}

/**
 * The first-contact chip: the flow's process was the first this session to
 * reach its destination; else, for a flow seen only once and still open, the
 * new-connection chip; else none.
 */
export function firstContact(f: Pick<Flow, "dst_ip" | "process" | "count" | "closed">, firsts: readonly FirstSeen[]): string | null {
  if (f.dst_ip && firsts.some((x) => x.ip === f.dst_ip && x.process === f.process)) {
    return `First contact — ${f.process} reached a destination new to this session`;
  }
  if (f.count === 1 && !f.closed) return "New connection — first observed this session";
  return null;
}

/** The optional sections of the sheet from the flow's enrichment fields; empty sections are left out. */
export function detailSections(f: Flow): Section[] {
  const x = f.extra;
  const val = (k: string) => shownValue(k, x[k]);
  const pick = (pairs: Array<[string, string | null]>): Row[] => pairs.filter((p): p is Row => p[1] !== null && p[1] !== "");
  const icmp = f.icmp_type === null ? null : `type ${f.icmp_type}${f.icmp_code === null ? "" : ` code ${f.icmp_code}`}`;
  const bytes = f.bytes > 0 ? String(f.bytes) : f.protocol === "Udp" ? "n/a (UDP)" : null;
  const sections: Section[] = [
    {
      title: "Identity",
      rows: pick([
        ["Process", f.process],
        ["User", f.user_name],
        ["Data source", f.source],
        ["Code signed", x.code_signed === true ? "yes" : x.code_signed === false ? "no" : null],
      ]),
    },
    {
      title: "Network",
      rows: pick([
        ["Protocol", f.protocol],
        ["L3 protocol", val("l3_protocol")],
        ["Source", f.src],
        ["Destination", f.dst],
        ["Port / L7", `${f.dst_port ?? ""}${f.l7_protocol ? ` / ${f.l7_protocol}` : ""}`],
        ["Direction", f.direction],
        ["DSCP", f.ip_dscp === null ? null : String(f.ip_dscp)],
        ["TTL", val("ip_ttl")],
        ["ICMP", icmp],
        ["TCP state", val("tcp_state")],
        ["TCP flags", f.tcp_flags],
      ]),
    },
    {
      title: "Traffic",
      rows: pick([
        ["Bytes", bytes],
        ["Packets", f.packets > 0 ? String(f.packets) : null],
        ["Duration", ageText(f.lastSeen - f.firstSeen)],
        ["Rate (24 s)", f.rate.length > 0 ? formatRate(meanRate(f.rate)) : null],
      ]),
    },
    {
      title: "TLS",
      rows: pick([
        ["Version", val("tls_version")],
        ["SNI", f.tls_sni],
        ["ALPN", val("tls_alpn")],
        ["Certificate subject", val("tls_cert_subject")],
        ["ECH", x.ech_present === true ? "SNI encrypted (ECH offered)" : null],
      ]),
    },
    {
      title: "HTTP request",
      rows: pick([
        ["Method", val("http_method")],
        ["Host", val("http_host") ?? val("http2_authority")],
        ["Path", val("http_path")],
        ["User agent", val("http_user_agent")],
        ["Status", val("http_status")],
      ]),
    },
    { title: "DNS (on-wire)", rows: pick([["Query", val("dns_qname")], ["Type", val("dns_qtype")], ["Answers", val("dns_answers")]]) },
    {
      title: "Fingerprints",
      rows: pick([["JA3", val("ja3")], ["JA3S", val("ja3s")], ["JA4", f.ja4], ["JA4S", val("ja4s")], ["JA4H", val("ja4h")]]),
    },
    ...FAMILIES.map((fam) => ({ title: fam.title, rows: rowsOf(x, fam.fields) })),
  ];
  return sections.filter((s) => s.rows.length > 0);
}

/** The Diagnostics section: what the sources could not tell and the flags behind the judgement. */
export function diagnostics(f: Flow): Row[] {
  const x = f.extra;
  const rows: Array<[string, string | null]> = [
    ["Destination unknown", shownValue("dst_unknown", x.dst_unknown)],
    ["Unattributed container traffic", shownValue("containerized_unattributed", x.containerized_unattributed)],
    ["From the internet", shownValue("from_internet", x.from_internet)],
    ["Unusual location", shownValue("unusual_location", x.unusual_location)],
    ["Suspicious lineage", shownValue("suspicious_lineage", x.suspicious_lineage)],
    ["Content class", shownValue("content_class", x.content_class)],
    ["Data-loss match", shownValue("dlp_match", x.dlp_match)],
    ["Not checked", f.unchecked.length > 0 ? f.unchecked.join("; ") : null],
    ["Events", f.count > 1 ? String(f.count) : null],
  ];
  return rows.filter((r): r is Row => r[1] !== null);
}
