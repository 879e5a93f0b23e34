#include "core/rule_match.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "core/address.h"
#include "core/text_match.h"

namespace quarnel::core {

namespace {

using TextField = config::RuleText UserRule::*;

// A glob condition: unset passes, an absent subject fails.
bool glob_cond(const config::RuleText& pattern, std::optional<std::string_view> subject) noexcept {
  if (!pattern) return true;
  return subject && glob_match(*pattern, *subject);
}

template <typename T, typename U>
bool eq_cond(const std::optional<T>& rule_value, const std::optional<U>& ctx_value) noexcept {
  if (!rule_value) return true;
  return ctx_value && *ctx_value == *rule_value;
}

enum class PatternKind : std::uint8_t { Glob, Either, AnyPart };

struct PatternCondition {
  TextField rule_field;
  MetaText subject;
  MetaText alternative;  // PatternKind::Either only
  PatternKind kind;
};

constexpr PatternCondition glob(TextField f, MetaText m) { return {f, m, m, PatternKind::Glob}; }

// The pattern conditions, in matching order.
const std::array<PatternCondition, 46> kPatternConditions = {{
    glob(&UserRule::ssh_banner_pattern, MetaText::ssh_banner),
    glob(&UserRule::snmp_community_pattern, MetaText::snmp_community),
    glob(&UserRule::dhcp_hostname_pattern, MetaText::dhcp_hostname),
    {&UserRule::sip_uri_pattern, MetaText::sip_from, MetaText::sip_to, PatternKind::Either},
    glob(&UserRule::service_banner_pattern, MetaText::service_banner),
    glob(&UserRule::http_status_pattern, MetaText::http_status),
    {&UserRule::kerberos_pattern, MetaText::kerberos_realm, MetaText::kerberos_principal, PatternKind::Either},
    {&UserRule::dns_answer_pattern, MetaText::dns_answers, MetaText::dns_answers, PatternKind::AnyPart},
    {&UserRule::tls_cert_pattern, MetaText::tls_cert_subject, MetaText::tls_cert_subject, PatternKind::AnyPart},
    glob(&UserRule::smb_share_pattern, MetaText::smb_share),
    glob(&UserRule::ldap_bind_dn_pattern, MetaText::ldap_bind_dn),
    glob(&UserRule::db_user_pattern, MetaText::db_user),
    glob(&UserRule::radius_user_pattern, MetaText::radius_user),
    glob(&UserRule::irc_nick_pattern, MetaText::irc_nick),
    glob(&UserRule::stomp_login_pattern, MetaText::stomp_login),
    glob(&UserRule::redis_user_pattern, MetaText::redis_user),
    glob(&UserRule::mssql_user_pattern, MetaText::mssql_user),
    glob(&UserRule::xmpp_jid_pattern, MetaText::xmpp_jid),
    glob(&UserRule::mongodb_user_pattern, MetaText::mongodb_user),
    glob(&UserRule::modbus_fn_pattern, MetaText::modbus_fn),
    glob(&UserRule::dnp3_fn_pattern, MetaText::dnp3_fn),
    glob(&UserRule::s7comm_fn_pattern, MetaText::s7comm_fn),
    glob(&UserRule::iec104_asdu_pattern, MetaText::iec104_asdu),
    glob(&UserRule::bacnet_service_pattern, MetaText::bacnet_service),
    glob(&UserRule::enip_command_pattern, MetaText::enip_command),
    glob(&UserRule::opcua_endpoint_pattern, MetaText::opcua_endpoint),
    glob(&UserRule::netbios_name_pattern, MetaText::netbios_name),
    glob(&UserRule::ipmi_user_pattern, MetaText::ipmi_user),
    glob(&UserRule::memcached_cmd_pattern, MetaText::memcached_cmd),
    glob(&UserRule::ssdp_st_pattern, MetaText::ssdp_st),
    glob(&UserRule::dhcpv6_fqdn_pattern, MetaText::dhcpv6_fqdn),
    glob(&UserRule::tftp_filename_pattern, MetaText::tftp_filename),
    glob(&UserRule::rtsp_url_pattern, MetaText::rtsp_url),
    glob(&UserRule::syslog_host_pattern, MetaText::syslog_host),
    glob(&UserRule::iscsi_iqn_pattern, MetaText::iscsi_iqn),
    glob(&UserRule::oracle_service_pattern, MetaText::oracle_service),
    glob(&UserRule::amqp_login_pattern, MetaText::amqp_login),
    glob(&UserRule::rsync_module_pattern, MetaText::rsync_module),
    glob(&UserRule::smb_command_pattern, MetaText::smb_command),
    glob(&UserRule::http2_authority_pattern, MetaText::http2_authority),
    glob(&UserRule::content_class_pattern, MetaText::content_class),
    glob(&UserRule::ip_options_pattern, MetaText::ip_options),
    glob(&UserRule::mqtt_client_pattern, MetaText::mqtt_client),
    glob(&UserRule::coap_uri_pattern, MetaText::coap_uri),
    glob(&UserRule::stun_user_pattern, MetaText::stun_user),
    glob(&UserRule::rdp_cookie_pattern, MetaText::rdp_cookie),
}};

bool pattern_conditions_hold(const UserRule& rule, const FlowMetaTexts& texts) noexcept {
  for (const auto& c : kPatternConditions) {
    const auto& pattern = rule.*c.rule_field;
    if (!pattern) continue;
    switch (c.kind) {
      case PatternKind::Glob:
        if (!glob_cond(pattern, texts.get(c.subject))) return false;
        break;
      case PatternKind::Either: {
        auto a = texts.get(c.subject);
        auto b = texts.get(c.alternative);
        if (!((a && glob_match(*pattern, *a)) || (b && glob_match(*pattern, *b)))) return false;
        break;
      }
      case PatternKind::AnyPart:
        if (!any_part_glob_match(texts.get(c.subject), *pattern)) return false;
        break;
    }
  }
  return true;
}

bool port_in(const std::optional<config::PortRange>& range, std::uint16_t port) noexcept {
  return !range || (port >= range->start && port <= range->end);
}

}  // namespace

std::int64_t system_unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool rule_matches(const UserRule& rule, const PacketContext& ctx, std::int64_t now_unix_secs,
                  PayloadPatternCache& patterns) {
  const FlowMetadata& m = ctx.meta;
  // Inactive rules and country rules (left to the geographic filters) never match here.
  if (!rule.active) return false;
  if (rule.country_codes && !rule.country_codes->empty()) return false;
  // Transport protocol, source and destination address ranges, port ranges.
  if (rule.protocol && *rule.protocol != ctx.protocol) return false;
  if (rule.src_ip && !cidr_contains(*rule.src_ip, ctx.src.ip)) return false;
  if (rule.dst_ip && !cidr_contains(*rule.dst_ip, ctx.dst.ip)) return false;
  if (!port_in(rule.src_port, ctx.src.port) || !port_in(rule.dst_port, ctx.dst.port)) return false;
  // Domain: a substring of the process path or the flow's domain (or a
  // subdomain of it); "global" (exactly) means any domain.
  if (!rule.domain.empty() && rule.domain != "global") {
    const bool by_path = ctx.process_path && contains_ignore_case(*ctx.process_path, rule.domain);
    const bool by_domain = ctx.domain && domain_matches(*ctx.domain, rule.domain);
    if (!by_path && !by_domain) return false;
  }
  // Process path and user name patterns.
  if (!glob_cond(rule.process_path, ctx.process_path.view())) return false;
  if (!glob_cond(rule.user_name_pattern, ctx.user_name.view())) return false;
  // Application protocol: a Quic rule also covers flows classified Http3.
  if (rule.l7_protocol) {
    if (!m.l7_protocol) return false;
    const bool quic_http3 = *rule.l7_protocol == L7Protocol::Quic && *m.l7_protocol == L7Protocol::Http3;
    if (*m.l7_protocol != *rule.l7_protocol && !quic_http3) return false;
  }
  // TCP flags under the rule's mask (all bits when it gives none).
  if (rule.tcp_flags) {
    if (!m.tcp_flags) return false;
    const std::uint8_t mask = rule.tcp_flags_mask.value_or(0xff);
    if (((*rule.tcp_flags ^ *m.tcp_flags) & mask) != 0) return false;
  }
  // ICMP type and code, DSCP, TTL below a bound.
  if (!eq_cond(rule.icmp_type, m.icmp_type)) return false;
  if (!eq_cond(rule.icmp_code, ctx.icmp_code)) return false;
  if (!eq_cond(rule.ip_dscp, m.ip_dscp)) return false;
  if (rule.ttl_below && !(m.ip_ttl && *m.ip_ttl < *rule.ttl_below)) return false;
  // Direction and bogon addresses on either end.
  if (rule.direction && *rule.direction != ctx.direction) return false;
  if (rule.bogon && *rule.bogon != (ctx.src_is_bogon || ctx.dst_is_bogon)) return false;
  // TLS server name and JA4/JA4S fingerprints; HTTP host, method, path and user agent.
  if (!glob_cond(rule.tls_sni, m.tls_sni())) return false;
  if (!glob_cond(rule.ja4_pattern, m.ja4())) return false;
  if (!glob_cond(rule.ja4s_pattern, m.ja4s())) return false;
  if (!glob_cond(rule.http_host, m.http_host())) return false;
  if (rule.http_method) {
    auto method = m.http_method();
    if (!method || !eq_ignore_case(*method, *rule.http_method)) return false;
  }
  if (!glob_cond(rule.http_path, m.http_path())) return false;
  if (!glob_cond(rule.http_user_agent, m.http_user_agent())) return false;
  // TLS version below a bound, ALPN list membership, DNS query name and type.
  if (rule.tls_version_below && !(m.tls_version && *m.tls_version < *rule.tls_version_below)) return false;
  if (rule.alpn_contains) {
    auto alpn = m.tls_alpn();
    if (!alpn || !list_contains_ignore_case(*alpn, *rule.alpn_contains)) return false;
  }
  if (!glob_cond(rule.dns_qname, m.dns_qname())) return false;
  if (!eq_cond(rule.dns_qtype, m.dns_qtype)) return false;
  // The per-protocol text patterns of kPatternConditions over the fields taken
  // from payloads (RDP cookie, STUN user and the others).
  if (!pattern_conditions_hold(rule, m.texts)) return false;
  // Fragmentation and port/protocol mismatch: tri-state, unknown satisfies
  // neither setting.
  if (!eq_cond(rule.require_fragmented, m.ip_fragmented)) return false;
  if (!eq_cond(rule.require_port_protocol_mismatch, m.port_l7_mismatch)) return false;
  // TCP options fingerprint and JA3/JA3S/JA4H fingerprints.
  if (!glob_cond(rule.tcp_opts_fp, m.tcp_opts_fp())) return false;
  if (!glob_cond(rule.ja3_pattern, m.ja3())) return false;
  if (!glob_cond(rule.ja3s_pattern, m.ja3s())) return false;
  if (!glob_cond(rule.ja4h_pattern, m.ja4h())) return false;
  // Network-layer protocol; provenance flags (from the internet, unusual
  // location, suspicious lineage, signed code); IP version.
  if (rule.l3_protocol && *rule.l3_protocol != ctx.l3_protocol) return false;
  if (!eq_cond(rule.require_from_internet, m.from_internet)) return false;
  if (!eq_cond(rule.require_unusual_location, m.unusual_location)) return false;
  if (!eq_cond(rule.require_suspicious_lineage, m.suspicious_lineage)) return false;
  if (!eq_cond(rule.require_signed, m.code_signed)) return false;
  if (rule.ip_version && *rule.ip_version != ctx.ip_version) return false;
  // Schedule window at `now_unix_secs`, then the payload regular expression
  // (the costliest check, so last).
  if (rule.schedule && !time_window_active_at(*rule.schedule, now_unix_secs)) return false;
  if (rule.payload_pattern) {
    if (!ctx.payload) return false;
    std::string_view bytes(reinterpret_cast<const char*>(ctx.payload->data()), ctx.payload->size());
    if (!payload_regex_matches(patterns, *rule.payload_pattern, bytes)) return false;
  }
  return true;
}

bool time_window_active_at(const RuleSchedule& schedule, std::int64_t unix_secs) noexcept {
  const std::uint64_t secs = unix_secs < 0 ? 0 : static_cast<std::uint64_t>(unix_secs);
  if (!schedule.days.empty()) {
    const auto weekday = static_cast<std::uint8_t>((secs / 86'400 + 4) % 7);
    if (std::find(schedule.days.begin(), schedule.days.end(), weekday) == schedule.days.end()) return false;
  }
  const auto minute = (secs % 86'400) / 60;
  const std::uint64_t start = schedule.start_minute;
  const std::uint64_t end = schedule.end_minute;
  if (start <= end) return minute >= start && minute < end;
  return minute >= start || minute < end;
}

bool time_window_active(const RuleSchedule& schedule) { return time_window_active_at(schedule, system_unix_secs()); }

// The pattern (inside a one-pattern filter, which keeps it) and the
// lower-case literal pieces of which every match contains at least one;
// `filtered` is false when some match may contain none, and the pattern is
// then always searched.
struct CompiledPayloadPattern {
  re2::FilteredRE2 filter{3};
  const re2::RE2* re = nullptr;
  std::vector<std::string> atoms;
  bool filtered = false;
};

namespace {

std::uint64_t next_pattern_cache_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A thread's copies of the patterns it matched last, in slots picked by a
// hash of the pattern. A copy holds the compiled pattern (or the mark that
// it does not compile) as its cache had it.
struct LocalPattern {
  std::uint64_t cache = 0;  // 0: empty
  std::uint64_t generation = 0;
  std::string pattern;
  std::shared_ptr<const CompiledPayloadPattern> compiled;
};
constexpr std::size_t kLocalPatterns = 16;

std::shared_ptr<const CompiledPayloadPattern> compile_payload_pattern(std::string_view pattern) {
  re2::RE2::Options options;  // default dialect; compile errors are not printed
  options.set_log_errors(false);
  auto out = std::make_shared<CompiledPayloadPattern>();
  int id = -1;
  if (out->filter.Add(re2::StringPiece(pattern.data(), pattern.size()), options, &id) != re2::RE2::NoError)
    return nullptr;
  out->filter.Compile(&out->atoms);
  out->re = &out->filter.GetRE2(id);
  // With no piece found, does the filter still let the pattern through?
  std::vector<int> potential;
  out->filter.AllPotentials({}, &potential);
  out->filtered = potential.empty() && !out->atoms.empty();
  return out;
}

// Whether `bytes` may match `p`: when the pattern is filtered, one of its
// pieces must occur in the payload lowered to its Unicode lower case. For a
// payload of ASCII bytes that is ASCII lower case; a payload with any other
// byte (where a KELVIN SIGN, say, lowers to a plain k) is always searched.
bool may_match(const CompiledPayloadPattern& p, std::string_view bytes) {
  if (!p.filtered) return true;
  thread_local std::string lower;
  lower.assign(bytes);
  for (char& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    c = common::ascii_lower(c);
  }
  return std::any_of(p.atoms.begin(), p.atoms.end(),
                     [&](const std::string& a) { return lower.find(a) != std::string::npos; });
}

}  // namespace

PayloadPatternCache::PayloadPatternCache() : id_(next_pattern_cache_id()) {}

bool PayloadPatternCache::matches(std::string_view pattern, std::string_view bytes) {
  thread_local std::array<LocalPattern, kLocalPatterns> local;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  LocalPattern& copy = local[(std::hash<std::string_view>{}(pattern) ^ id_) % kLocalPatterns];
  if (copy.cache != id_ || copy.generation != generation || copy.pattern != pattern) {
    copy.cache = 0;
    copy.compiled = shared_entry(pattern);
    copy.pattern.assign(pattern);
    copy.generation = generation;
    copy.cache = id_;
  }
  if (!copy.compiled || !may_match(*copy.compiled, bytes)) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(bytes.data(), bytes.size()), *copy.compiled->re);
}

std::shared_ptr<const CompiledPayloadPattern> PayloadPatternCache::shared_entry(std::string_view pattern) {
  // The key buffer is reused per thread, so a cache hit allocates nothing.
  thread_local std::string key;
  key.assign(pattern);
  std::shared_ptr<const CompiledPayloadPattern> compiled;
  if (auto hit = map_.get(key)) {
    compiled = std::move(*hit);
  } else {
    std::shared_ptr<const CompiledPayloadPattern> entry = compile_payload_pattern(pattern);
    compilations_.fetch_add(1, std::memory_order_relaxed);
    if (map_.size() >= kMaxEntries) clear();
    // Another thread may have inserted the same pattern meanwhile: use its entry.
    map_.upsert(key, [&] { return entry; },
                [&](const std::shared_ptr<const CompiledPayloadPattern>& v, bool) { compiled = v; });
  }
  return compiled;
}

}  // namespace quarnel::core
