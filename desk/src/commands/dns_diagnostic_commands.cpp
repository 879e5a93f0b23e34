#include "commands/dns_diagnostic_commands.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "commands/command_json.h"
#include "common/ascii.h"
#include "common/file_read.h"
#include "common/written_record.h"
#include "common/utf8.h"
#include "dns/dns_diagnostics.h"
#include "intelligence/feed_fetch.h"
#include "monitors/tcp_probe.h"
#include "os/paths.h"
#include "platform/redirected_interface.h"
#include "state/dns_proxy_status.h"

namespace quarnel::commands {
namespace {

bool is_probed_transport(std::string_view transport) {
  return transport == "doh" || transport == "dot" || transport == "doq";
}

// The status record as its writers left it; the fresh record when the cell's
// lock was left poisoned.
state::DnsProxyStatus read_dns_proxy_status() {
  auto guard = state::lock_lite_dns_proxy_status();
  if (guard.poisoned()) return state::reset_lite_dns_proxy_status();
  return *guard;
}

std::uint64_t wall_ms(CommandHost& host) {
  const std::int64_t ms = host.clock().wall_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Whether a URL authority names its own port: "[v6]:port", or "host:port"
// with exactly one colon (an unbracketed IPv6 literal is no authority).
bool authority_has_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':';
  }
  return std::count(authority.begin(), authority.end(), ':') == 1;
}

std::string leak_summary(const state::DnsProxyStatus& s, std::string_view verdict) {
  const std::uint16_t port = s.bind_port;
  if (verdict == "leaking") {
    return "Leaking. No Quarnel DNS proxy is active in this session. Launch with QUARNEL_DATA_SOURCE=engine or "
           "=secure-dns (admin required) to enable.";
  }
  if (verdict == "secure") {
    std::string transport = s.provider_transport;
    for (char& c : transport)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return fmt::format(
        "Secure. Apps using the OS resolver hit Quarnel's local proxy on 127.0.0.1:{} \u2192 {} \u2192 upstreams. "
        "Bypass detection is on for processes that skip the OS resolver.",
        port, transport);
  }
  if (!s.filtering_suppressed) {
    return fmt::format(
        "Partial. Quarnel's proxy is bound on 127.0.0.1:{}, but system DNS still points at the original servers "
        "\u2014 apps using the OS resolver bypass Quarnel. Re-launch elevated, or check for a port conflict with "
        "another DNS proxy.",
        port);
  }
  if (*s.filtering_suppressed == state::FilteringSuppressed::user_declined) {
    return fmt::format(
        "Partial \u2014 by your choice. You declined the system-DNS takeover at first-run consent, so apps use the "
        "OS resolver and bypass Quarnel's proxy on 127.0.0.1:{}. Re-enable it in Settings \u2192 Engine.",
        port);
  }
  return fmt::format(
      "Partial \u2014 deliberate. An active VPN owns this machine's DNS, so Quarnel is standing down from DNS "
      "filtering (queries go to the VPN's resolver, not the proxy on 127.0.0.1:{}). Disconnect the VPN and restart "
      "the engine to resume filtering, or opt into cooperative DNS (engine config: "
      "vpn.cooperative_dns_when_vpn_active).",
      port);
}

// The reachability probe of one upstream.
struct ProviderProbeAnswer {
  bool ok = false;
  std::optional<std::uint32_t> latency_ms;
  std::string probed_addr;
  std::optional<std::string> error;
};

inline constexpr auto provider_probe_answer_fields = common::field_list(
    common::record_field("ok", &ProviderProbeAnswer::ok),
    common::record_field("latency_ms", &ProviderProbeAnswer::latency_ms),
    common::record_field("probed_addr", &ProviderProbeAnswer::probed_addr),
    common::record_field("error", &ProviderProbeAnswer::error));

const common::RecordSpec<ProviderProbeAnswer>& record_spec(common::Tag<ProviderProbeAnswer>) {
  static const auto spec = common::written_record_spec<ProviderProbeAnswer>("ProviderProbeAnswer",
                                                                           provider_probe_answer_fields);
  return spec;
}

struct LeakTestAnswer {
  std::string_view verdict;
  std::string summary;
  bool provider_reached = false;
  std::optional<std::uint32_t> probe_latency_ms;
  std::uint64_t probed_at_ms = 0;
};

inline constexpr auto leak_test_answer_fields = common::field_list(
    common::record_field("verdict", &LeakTestAnswer::verdict),
    common::record_field("summary", &LeakTestAnswer::summary),
    common::record_field("provider_reached", &LeakTestAnswer::provider_reached),
    common::record_field("probe_latency_ms", &LeakTestAnswer::probe_latency_ms),
    common::record_field("probed_at_ms", &LeakTestAnswer::probed_at_ms));

const common::RecordSpec<LeakTestAnswer>& record_spec(common::Tag<LeakTestAnswer>) {
  static const auto spec = common::written_record_spec<LeakTestAnswer>("LeakTestAnswer", leak_test_answer_fields);
  return spec;
}

struct QueryLogRow {
  std::uint64_t ts_ms = 0;
  std::string domain;
  std::string query_type;
  std::string status;
  std::uint32_t latency_ms = 0;
  std::vector<std::string> cname_chain;
  std::optional<bool> dnssec_validated;
};

inline constexpr auto query_log_row_fields = common::field_list(
    common::record_field("ts_ms", &QueryLogRow::ts_ms), common::record_field("domain", &QueryLogRow::domain),
    common::record_field("query_type", &QueryLogRow::query_type), common::record_field("status", &QueryLogRow::status),
    common::record_field("latency_ms", &QueryLogRow::latency_ms),
    common::record_field("cname_chain", &QueryLogRow::cname_chain),
    common::record_field("dnssec_validated", &QueryLogRow::dnssec_validated));

const common::RecordSpec<QueryLogRow>& record_spec(common::Tag<QueryLogRow>) {
  static const auto spec = common::written_record_spec<QueryLogRow>("QueryLogRow", query_log_row_fields);
  return spec;
}

// get_dns_health. Capacity, negative entries, latency and the providers'
// last errors are not tracked: they are reported as 0 and null.
struct CacheHealth {
  std::uint64_t size = 0;
  std::uint64_t capacity = 0;
  std::uint64_t hit_rate_pct = 0;
  std::uint32_t evictions = 0;
  std::uint64_t negative_cached = 0;
  std::string_view data_source = "none";
};

inline constexpr auto cache_health_fields = common::field_list(
    common::record_field("size", &CacheHealth::size), common::record_field("capacity", &CacheHealth::capacity),
    common::record_field("hit_rate_pct", &CacheHealth::hit_rate_pct),
    common::record_field("evictions", &CacheHealth::evictions),
    common::record_field("negative_cached", &CacheHealth::negative_cached),
    common::record_field("data_source", &CacheHealth::data_source));

const common::RecordSpec<CacheHealth>& record_spec(common::Tag<CacheHealth>) {
  static const auto spec = common::written_record_spec<CacheHealth>("CacheHealth", cache_health_fields);
  return spec;
}

struct ProviderHealth {
  std::string id;
  std::string_view transport;
  std::uint64_t latency_p50_ms = 0;
  std::uint64_t queries_ok = 0;
  std::uint64_t queries_err = 0;
  std::optional<std::string> last_error;
};

inline constexpr auto provider_health_fields = common::field_list(
    common::record_field("id", &ProviderHealth::id), common::record_field("transport", &ProviderHealth::transport),
    common::record_field("latency_p50_ms", &ProviderHealth::latency_p50_ms),
    common::record_field("queries_ok", &ProviderHealth::queries_ok),
    common::record_field("queries_err", &ProviderHealth::queries_err),
    common::record_field("last_error", &ProviderHealth::last_error));

const common::RecordSpec<ProviderHealth>& record_spec(common::Tag<ProviderHealth>) {
  static const auto spec = common::written_record_spec<ProviderHealth>("ProviderHealth", provider_health_fields);
  return spec;
}

struct DnsHealth {
  CacheHealth cache;
  std::vector<ProviderHealth> providers;
  std::uint64_t generated_ms = 0;
};

inline constexpr auto dns_health_fields = common::field_list(
    common::record_field("cache", &DnsHealth::cache), common::record_field("providers", &DnsHealth::providers),
    common::record_field("generated_ms", &DnsHealth::generated_ms));

const common::RecordSpec<DnsHealth>& record_spec(common::Tag<DnsHealth>) {
  static const auto spec = common::written_record_spec<DnsHealth>("DnsHealth", dns_health_fields);
  return spec;
}

// get_hosts_file_entries: the listing with where and when it was read.
struct HostsFileAnswer {
  std::string path;
  std::vector<HostsEntry> entries;
  std::uint32_t total_lines = 0;
  bool truncated = false;
  std::optional<std::string> last_error;
  std::uint64_t read_at_ms = 0;
};

inline constexpr auto hosts_file_answer_fields = common::field_list(
    common::record_field("path", &HostsFileAnswer::path), common::record_field("entries", &HostsFileAnswer::entries),
    common::record_field("total_lines", &HostsFileAnswer::total_lines),
    common::record_field("truncated", &HostsFileAnswer::truncated),
    common::record_field("last_error", &HostsFileAnswer::last_error),
    common::record_field("read_at_ms", &HostsFileAnswer::read_at_ms));

const common::RecordSpec<HostsFileAnswer>& record_spec(common::Tag<HostsFileAnswer>) {
  static const auto spec = common::written_record_spec<HostsFileAnswer>("HostsFileAnswer", hosts_file_answer_fields);
  return spec;
}


std::vector<QueryLogRow> lite_query_rows(std::size_t limit) {
  std::vector<QueryLogRow> rows;
  auto guard = state::lock_lite_dns_query_log();
  if (guard.poisoned()) return rows;
  const std::size_t count = guard->size();
  const std::size_t first = count - std::min(count, limit);
  rows.reserve(count - first);
  for (std::size_t i = first; i < count; ++i) {
    const auto& e = guard->at(i);
    rows.push_back({e.ts_ms, e.domain, e.query_type, e.status, e.latency_ms, e.cname_chain, e.dnssec_validated});
  }
  return rows;
}

std::vector<QueryLogRow> engine_query_rows(dns::DnsQueryLog& log, std::size_t limit) {
  std::vector<QueryLogRow> rows;
  auto guard = log.lock();
  if (guard.held.poisoned()) return rows;
  const std::size_t count = guard.entries.size();
  const std::size_t first = count - std::min(count, limit);
  rows.reserve(count - first);
  for (std::size_t i = first; i < count; ++i) {
    const auto& e = guard.entries[i];
    rows.push_back({e.ts_ms, e.domain, e.query_type, e.status, e.latency_ms, {}, std::nullopt});
  }
  return rows;
}

}  // namespace

// Found by argument-dependent lookup, so it stands in the entry's own namespace.
inline constexpr auto hosts_entry_fields = common::field_list(
    common::record_field("ip", &HostsEntry::ip), common::record_field("hostnames", &HostsEntry::hostnames),
    common::record_field("line_number", &HostsEntry::line_number));

const common::RecordSpec<HostsEntry>& record_spec(common::Tag<HostsEntry>) {
  static const auto spec = common::written_record_spec<HostsEntry>("HostsEntry", hosts_entry_fields);
  return spec;
}

std::string compose_probe_target(std::string_view transport, std::string_view server) {
  if (transport != "doh") return std::string(server) + ":853";
  std::string_view rest = server;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // A DoH server on a port of its own is probed there, not on 443.
  if (authority_has_port(authority)) return std::string(authority);
  return std::string(authority) + ":443";
}

std::expected<std::uint32_t, std::string> probe_tcp_endpoint(CommandHost& host, std::string_view target) {
  std::string_view name;
  std::string_view port_text;
  if (target.starts_with('[')) {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("malformed IPv6 target '{}'", common::quoted_excerpt(target)));
    if (close + 1 >= target.size() || target[close + 1] != ':')
      return std::unexpected(fmt::format("missing port in '{}'", common::quoted_excerpt(target)));
    name = target.substr(1, close - 1);
    port_text = target.substr(close + 2);
  } else {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(fmt::format("missing port in '{}'", common::quoted_excerpt(target)));
    name = target.substr(0, colon);
    port_text = target.substr(colon + 1);
  }
  const auto port = intelligence::parse_feed_port(port_text);
  if (!port) return std::unexpected(fmt::format("invalid port in '{}'", common::quoted_excerpt(target)));

  auto addresses = host.resolve_public_endpoint(name, *port);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) return std::unexpected(fmt::format("no address for {}", common::quoted_excerpt(target)));

  const auto& first = addresses->front();
  const auto start = std::chrono::steady_clock::now();
  if (auto connected = monitors::probe_tcp(first, kDnsProbeConnectTimeout); !connected)
    return std::unexpected(fmt::format("connect {}: {}", first.text(), connected.error().message));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed.count(), 0, UINT32_MAX));
}

HostsListing parse_hosts_text(std::string_view text) {
  HostsListing out;
  std::uint32_t line_number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line_number != UINT32_MAX) ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_space(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (out.total_lines != UINT32_MAX) ++out.total_lines;
    if (out.entries.size() >= kHostsMaxEntries) {
      out.truncated = true;
      continue;
    }
    const auto tokens = common::split_unicode_space(line);
    if (tokens.front().find_first_of(".:") == std::string_view::npos) continue;
    HostsEntry entry;
    entry.ip = std::string(tokens.front());
    entry.line_number = line_number;
    const std::size_t names_end = std::min(tokens.size(), kHostsMaxNamesPerLine + 1);
    for (std::size_t i = 1; i < names_end; ++i) {
      if (!entry.hostnames.empty() && entry.hostnames.back() == tokens[i]) continue;
      entry.hostnames.emplace_back(tokens[i]);
    }
    if (entry.hostnames.empty()) continue;
    out.entries.push_back(std::move(entry));
  }
  return out;
}

CommandAnswer handle_test_dns_provider(CommandHost& host, state::TestProviderArgs args) {
  std::string probed = args.target;
  std::expected<std::uint32_t, std::string> outcome;
  if (is_probed_transport(args.transport)) {
    probed = compose_probe_target(args.transport, args.target);
    outcome = probe_tcp_endpoint(host, probed);
  } else {
    outcome = std::unexpected("unknown transport: '" + common::quoted_excerpt(args.transport) +
                              "' \u2014 expected dot / doh / doq");
  }
  ProviderProbeAnswer answer;
  answer.ok = outcome.has_value();
  if (outcome)
    answer.latency_ms = *outcome;
  else
    answer.error = std::move(outcome.error());
  answer.probed_addr = common::quoted_excerpt(probed);
  return common::write_json(answer);
}

CommandAnswer handle_dns_leak_test(CommandHost& host, const Invocation&) {
  const state::DnsProxyStatus status = read_dns_proxy_status();
  const std::uint64_t probed_at = wall_ms(host);
  const std::string_view verdict = !status.active ? "leaking" : status.redirect_active ? "secure" : "partial";

  std::optional<std::uint32_t> latency;
  if (!status.provider_servers.empty() && is_probed_transport(status.provider_transport)) {
    // The probe's error is not part of this answer.
    if (auto probed = probe_tcp_endpoint(
            host, compose_probe_target(status.provider_transport, status.provider_servers.front())))
      latency = *probed;
  }

  return common::write_json(
      LeakTestAnswer{verdict, leak_summary(status, verdict), latency.has_value(), latency, probed_at});
}

CommandAnswer handle_get_dns_query_log(CommandHost& host, state::DnsQueryLogArgs args) {
  const std::size_t limit = std::min(args.limit.value_or(kDnsQueryLogDefaultLimit), kDnsQueryLogMaxLimit);
  // The lite proxy's log first; the engine server's only when it is empty
  // (each lock taken alone, for the copy).
  auto rows = lite_query_rows(limit);
  if (rows.empty()) rows = engine_query_rows(host.dns_diagnostics()->query_log, limit);
  return common::write_json(rows);
}

CommandAnswer handle_get_dns_proxy_status(CommandHost& host, const Invocation&) {
  state::DnsProxyStatus status = read_dns_proxy_status();
  // The engine service's own report stands as delivered; otherwise the
  // in-process engine's live pin and suppression state are laid over it.
  if (!state::service_dns_status_flag().load()) {
    const std::uint32_t pinned = platform::redirected_interface_index().load();
    status.redirect_interface_index = pinned != 0 ? std::optional<std::uint32_t>(pinned) : std::nullopt;
    status.redirect_active = pinned != 0;
    if (const auto filtering = host.engine_dns_filtering_state()) {
      switch (*filtering) {
        case 1: status.filtering_suppressed = state::FilteringSuppressed::vpn_owns_dns; break;
        case 2: status.filtering_suppressed = state::FilteringSuppressed::user_declined; break;
        default: status.filtering_suppressed.reset(); break;
      }
    }
  }
  return state::dns_proxy_status_json(status);
}

CommandAnswer handle_get_dns_health(CommandHost& host, const Invocation&) {
  // Asked before the lock: the host is not called back while it is held.
  const bool lite_cache = host.lite_dns_cache_created();
  DnsHealth health;
  health.generated_ms = wall_ms(host);
  CacheHealth& cache = health.cache;
  std::vector<ProviderHealth>& providers = health.providers;
  const auto diagnostics = host.dns_diagnostics();
  host.visit_shell([&](ShellView& shell) {
    {
      auto slot = diagnostics->cache.lock();
      if (!slot.held.poisoned()) {
        if (auto live = slot.cache.lock()) {
          const std::uint64_t hits = live->hits();
          const std::uint64_t misses = live->misses();
          cache.size = live->entry_count();
          cache.hit_rate_pct = hits + misses == 0 ? 0 : std::min<std::uint64_t>(hits * 100 / (hits + misses), 100);
          cache.evictions = static_cast<std::uint32_t>(live->evictions());
          cache.data_source = lite_cache ? "shell" : "engine";
        }
      }
    }
    const auto& s = shell.settings;
    const std::vector<std::string>* servers = nullptr;
    std::string_view shown;
    if (s.dns_provider == "dot") {
      servers = &s.dns_dot_servers;
      shown = "DoT";
    } else if (s.dns_provider == "doh") {
      servers = &s.dns_doh_servers;
      shown = "DoH";
    } else if (s.dns_provider == "doq") {
      servers = &s.dns_doq_servers;
      shown = "DoQ";
    }
    if (s.dns_profile_id == "system" || servers == nullptr) return;
    for (const auto& server : *servers) {
      const auto stats = diagnostics->provider_stats.get(server).value_or(dns::ProviderStats{});
      ProviderHealth& p = providers.emplace_back();
      p.id = s.dns_profile_id + "-" + s.dns_provider + "-" + server;
      p.transport = shown;
      p.queries_ok = stats.queries_ok;
      p.queries_err = stats.queries_err;
    }
  });

  return common::write_json(health);
}

CommandAnswer handle_get_hosts_file_entries(CommandHost& host, const Invocation&) {
  HostsFileAnswer answer;
  answer.read_at_ms = wall_ms(host);
  const std::filesystem::path path = os::hosts_file();
  answer.path = common::utf8_lossy(path.string());
  auto text = common::read_file_bytes<std::string>(path, kHostsFileMaxBytes);
  if (!text) {
    answer.last_error = text.error().message;
  } else if (!common::valid_utf8(*text)) {
    answer.last_error = "stream did not contain valid UTF-8";
  } else {
    HostsListing listing = parse_hosts_text(*text);
    answer.entries = std::move(listing.entries);
    answer.total_lines = listing.total_lines;
    answer.truncated = listing.truncated;
  }
  return common::write_json(answer);
}

}  // namespace quarnel::commands
