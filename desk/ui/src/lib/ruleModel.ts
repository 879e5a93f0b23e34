// The rule record as the page reads and writes it, and which layer can
// enforce a rule. Small on purpose: the rules write path (loaded with the
// frame) needs only this; the rest of the rule logic lives in ./rules.

export type PortRange = { min: number; max: number };
export type TimeWindow = { days: number[]; start_min: number; end_min: number };

/** A rule as the page reads and writes it: the shell's `AppUserRule` keys. */
export interface Rule {
  id: string;
  name: string;
  rule_type: "Allow" | "Block";
  domain: string;
  active: boolean;
  priority: number;
  src_ip?: string | null;
  dst_ip?: string | null;
  src_port?: PortRange | null;
  dst_port?: PortRange | null;
  protocol?: string | null;
  direction?: "Inbound" | "Outbound" | null;
  ip_version?: string | null;
  process_path?: string | null;
  l7_protocol?: string | null;
  time_window?: TimeWindow | null;
  country_codes?: string[] | null;
  payload_pattern?: string | null;
  acknowledge_unenforceable?: boolean | null;
  [k: string]: unknown;
}

/** The deep-inspection match fields: any of them set keeps a rule off the per-app filter layer. */
export const DEEP_TEXT_FIELDS = [
  "tls_sni", "http_host", "ja4_pattern", "ja4s_pattern", "http_method", "http_path", "http_user_agent", "alpn_contains",
  "dns_qname", "dns_qtype", "ssh_banner_pattern", "rdp_cookie_pattern", "snmp_community_pattern", "dhcp_hostname_pattern",
  "sip_uri_pattern", "service_banner_pattern", "http_status_pattern", "kerberos_pattern", "dns_answer_pattern",
  "tls_cert_pattern", "smb_share_pattern", "ldap_bind_dn_pattern", "db_user_pattern", "radius_user_pattern",
  "irc_nick_pattern", "stomp_login_pattern", "redis_user_pattern", "mssql_user_pattern", "xmpp_jid_pattern",
  "mongodb_user_pattern", "modbus_fn_pattern", "dnp3_fn_pattern", "s7comm_fn_pattern", "iec104_asdu_pattern",
  "bacnet_service_pattern", "enip_command_pattern", "opcua_endpoint_pattern", "mqtt_client_pattern", "coap_uri_pattern",
  "stun_user_pattern", "ip_options_pattern", "netbios_name_pattern", "ipmi_user_pattern", "memcached_cmd_pattern",
  "ssdp_st_pattern", "dhcpv6_fqdn_pattern", "tftp_filename_pattern", "rtsp_url_pattern", "syslog_host_pattern",
  "iscsi_iqn_pattern", "oracle_service_pattern", "amqp_login_pattern", "rsync_module_pattern", "smb_command_pattern",
  "http2_authority_pattern", "content_class_pattern", "user_name_pattern", "ja3_pattern", "ja3s_pattern", "ja4h_pattern",
  "tcp_opts_fp",
] as const;

/** Deep-inspection fields that are numbers or yes/no switches. */
export const DEEP_VALUE_FIELDS = [
  "tls_version_below", "rate_limit_pps", "shape_rate_bps", "l3_protocol", "icmp_type", "icmp_code", "ip_dscp", "ttl_below",
  "tcp_flags", "tcp_flags_mask", "bogon", "require_signed",
] as const;

/** Switches that only count when on. */
export const DEEP_FLAG_FIELDS = [
  "require_fragmented", "require_port_protocol_mismatch", "require_from_internet", "require_unusual_location",
  "require_suspicious_lineage",
] as const;

export const OVER_BUDGET_COUNTRIES: readonly string[] = ["US", "GB", "CA", "DE", "FR", "JP", "NL", "RU", "IN", "AU", "HK", "SG", "BR", "ES", "PL", "ZA"];
export const IPV4_ONLY_COUNTRIES: readonly string[] = ["BE", "CH", "CN", "ID", "IT", "MU", "SE"];

export const filled = (v: unknown): boolean => typeof v === "string" && v.trim() !== "";

export function hasDeepField(r: Rule): boolean {
  if (filled(r.payload_pattern) || filled(r.l7_protocol)) return true;
  if (DEEP_TEXT_FIELDS.some((k) => filled(r[k]))) return true;
  if (DEEP_VALUE_FIELDS.some((k) => r[k] !== undefined && r[k] !== null && r[k] !== "")) return true;
  return DEEP_FLAG_FIELDS.some((k) => r[k] === true);
}

export const countries = (r: Rule): string[] => (Array.isArray(r.country_codes) ? r.country_codes.filter((c) => typeof c === "string" && c) : []);

/** Any field the engine can match on, countries aside. */
export function hasSelector(r: Rule): boolean {
  return (
    filled(r.process_path) || filled(r.dst_ip) || filled(r.src_ip) || !!r.dst_port || !!r.src_port || filled(r.protocol) ||
    filled(r.direction) || hasDeepField(r)
  );
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

function isIpv6(s: string): boolean {
  if (!/^[0-9a-f:.]+$/i.test(s) || !s.includes(":")) return false;
  const dbl = s.split("::");
  if (dbl.length > 2) return false;
  let groups = s.split(":").filter((g) => g !== "");
  const last = groups[groups.length - 1];
  let extra = 0;
  if (last && last.includes(".")) {
    if (!IPV4.test(last)) return false;
    groups = groups.slice(0, -1);
    extra = 2;
  }
  if (!groups.every((g) => /^[0-9a-f]{1,4}$/i.test(g))) return false;
  const n = groups.length + extra;
  return dbl.length === 2 ? n <= 7 : n === 8;
}

/** An IPv4 or IPv6 address, optionally with a prefix length of its family. */
export function isAddressOrCidr(text: string): boolean {
  const [addr, len, more] = text.trim().split("/");
  if (more !== undefined || !addr) return false;
  const v4 = IPV4.test(addr);
  if (!v4 && !isIpv6(addr)) return false;
  if (len === undefined) return true;
  if (!/^\d{1,3}$/.test(len)) return false;
  return Number(len) <= (v4 ? 32 : 128);
}

export type EnforcementClass = "wfp" | "deep-inspection" | "no-target" | null;
export type Caveat = "country-not-enforced" | "ipv6-partial";
export interface Enforcement {
  cls: EnforcementClass;
  caveats: Caveat[];
}

export const isBlock = (r: Rule) => String(r.rule_type).toLowerCase() === "block";
export const isInbound = (r: Rule) => String(r.direction ?? "").toLowerCase() === "inbound";

function wfpShape(r: Rule): boolean {
  const path = typeof r.process_path === "string" ? r.process_path.trim() : "";
  if (!path || /[*?]/.test(path) || hasDeepField(r)) return false;
  if (isInbound(r) && (filled(r.dst_ip) || r.dst_port)) return false;
  if (String(r.protocol ?? "").toLowerCase() === "icmp") return false;
  if (filled(r.dst_ip) && !isAddressOrCidr(String(r.dst_ip))) return false;
  const cc = countries(r);
  if (cc.length > 0 && (filled(r.dst_ip) || isInbound(r) || cc.some((c) => OVER_BUDGET_COUNTRIES.includes(c.toUpperCase())))) return false;
  return true;
}

/** Which layer enforces the rule, and which of its conditions are not applied. */
export function enforcementOf(r: Rule): Enforcement {
  const cc = countries(r);
  let cls: EnforcementClass = null;
  if (r.active !== false && isBlock(r)) {
    if (wfpShape(r)) cls = "wfp";
    else if (cc.length > 0) cls = "no-target";
    else cls = hasSelector(r) ? "deep-inspection" : "no-target";
  }
  const caveats: Caveat[] = [];
  if (cc.length > 0 && cls !== "wfp") caveats.push("country-not-enforced");
  if (cls === "wfp" && cc.some((c) => IPV4_ONLY_COUNTRIES.includes(c.toUpperCase()))) caveats.push("ipv6-partial");
  return { cls, caveats };
}

