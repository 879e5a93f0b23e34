#include "commands/dns_diagnostic_commands.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "commands/command_json.h"
#include "common/ascii.h"
#include "common/file_read.h"
#include "common/json_writer.h"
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

void write_optional_u32(common::JsonWriter& out, const std::optional<std::uint32_t>& value) {
  if (value) {
    out.unsigned_integer(*value);
  } else {
    out.null();
  }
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

struct QueryLogRow {
  std::uint64_t ts_ms = 0;
  std::string domain;
  std::string query_type;
  std::string status;
  std::uint32_t latency_ms = 0;
  std::vector<std::string> cname_chain;
  std::optional<bool> dnssec_validated;
};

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
  common::JsonWriter out;
  out.begin_object();
  out.key("ok");
  out.boolean(outcome.has_value());
  out.key("latency_ms");
  write_optional_u32(out, outcome ? std::optional<std::uint32_t>(*outcome) : std::nullopt);
  out.key("probed_addr");
  out.string(common::quoted_excerpt(probed));
  out.key("error");
  if (outcome) {
    out.null();
  } else {
    out.string(outcome.error());
  }
  out.end_object();
  return out.take();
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

  common::JsonWriter out;
  out.begin_object();
  out.key("verdict");
  out.string(verdict);
  out.key("summary");
  out.string(leak_summary(status, verdict));
  out.key("provider_reached");
  out.boolean(latency.has_value());
  out.key("probe_latency_ms");
  write_optional_u32(out, latency);
  out.key("probed_at_ms");
  out.unsigned_integer(probed_at);
  out.end_object();
  return out.take();
}

CommandAnswer handle_get_dns_query_log(CommandHost& host, state::DnsQueryLogArgs args) {
  const std::size_t limit = std::min(args.limit.value_or(kDnsQueryLogDefaultLimit), kDnsQueryLogMaxLimit);
  // The lite proxy's log first; the engine server's only when it is empty
  // (each lock taken alone, for the copy).
  auto rows = lite_query_rows(limit);
  if (rows.empty()) rows = engine_query_rows(host.dns_diagnostics()->query_log, limit);

  common::JsonWriter out;
  out.begin_array();
  for (const auto& r : rows) {
    out.begin_object();
    out.key("ts_ms");
    out.unsigned_integer(r.ts_ms);
    out.key("domain");
    out.string(r.domain);
    out.key("query_type");
    out.string(r.query_type);
    out.key("status");
    out.string(r.status);
    out.key("latency_ms");
    out.unsigned_integer(r.latency_ms);
    out.key("cname_chain");
    out.begin_array();
    for (const auto& name : r.cname_chain) out.string(name);
    out.end_array();
    out.key("dnssec_validated");
    if (r.dnssec_validated) {
      out.boolean(*r.dnssec_validated);
    } else {
      out.null();
    }
    out.end_object();
  }
  out.end_array();
  return out.take();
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
  const std::uint64_t generated = wall_ms(host);
  struct Cache {
    std::uint64_t size = 0;
    std::uint64_t hit_rate_pct = 0;
    std::uint32_t evictions = 0;
    std::string_view data_source = "none";
  };
  struct Provider {
    std::string id;
    std::string_view transport;
    dns::ProviderStats stats;
  };
  Cache cache;
  std::vector<Provider> providers;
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
      providers.push_back({s.dns_profile_id + "-" + s.dns_provider + "-" + server, shown,
                           diagnostics->provider_stats.get(server).value_or(dns::ProviderStats{})});
    }
  });

  common::JsonWriter out;
  out.begin_object();
  out.key("cache");
  out.begin_object();
  out.key("size");
  out.unsigned_integer(cache.size);
  out.key("capacity");
  out.unsigned_integer(0);
  out.key("hit_rate_pct");
  out.unsigned_integer(cache.hit_rate_pct);
  out.key("evictions");
  out.unsigned_integer(cache.evictions);
  out.key("negative_cached");
  out.unsigned_integer(0);
  out.key("data_source");
  out.string(cache.data_source);
  out.end_object();
  out.key("providers");
  out.begin_array();
  for (const auto& p : providers) {
    out.begin_object();
    out.key("id");
    out.string(p.id);
    out.key("transport");
    out.string(p.transport);
    out.key("latency_p50_ms");
    out.unsigned_integer(0);
    out.key("queries_ok");
    out.unsigned_integer(p.stats.queries_ok);
    out.key("queries_err");
    out.unsigned_integer(p.stats.queries_err);
    out.key("last_error");
    out.null();
    out.end_object();
  }
  out.end_array();
  out.key("generated_ms");
  out.unsigned_integer(generated);
  out.end_object();
  return out.take();
}

CommandAnswer handle_get_hosts_file_entries(CommandHost& host, const Invocation&) {
  const std::uint64_t read_at = wall_ms(host);
  const std::filesystem::path path = os::hosts_file();
  HostsListing listing;
  std::optional<std::string> error;
  auto text = common::read_file_bytes<std::string>(path, kHostsFileMaxBytes);
  if (!text) {
    error = text.error().message;
  } else if (!common::valid_utf8(*text)) {
    error = "stream did not contain valid UTF-8";
  } else {
    listing = parse_hosts_text(*text);
  }

  common::JsonWriter out;
  out.begin_object();
  out.key("path");
  out.string(common::utf8_lossy(path.string()));
  out.key("entries");
  out.begin_array();
  for (const auto& e : listing.entries) {
    out.begin_object();
    out.key("ip");
    out.string(e.ip);
    out.key("hostnames");
    out.begin_array();
    for (const auto& name : e.hostnames) out.string(name);
    out.end_array();
    out.key("line_number");
    out.unsigned_integer(e.line_number);
    out.end_object();
  }
  out.end_array();
  out.key("total_lines");
  out.unsigned_integer(listing.total_lines);
  out.key("truncated");
  out.boolean(listing.truncated);
  out.key("last_error");
  if (error) {
    out.string(*error);
  } else {
    out.null();
  }
  out.key("read_at_ms");
  out.unsigned_integer(read_at);
  out.end_object();
  return out.take();
}

}  // namespace quarnel::commands
