// The DNS screens' read-only diagnostics: a reachability probe of one
// encrypted upstream, the leak test, the query log, the DNS proxy's status,
// the cache and upstream health, and the entries of the hosts file.
//
// The two probes open one real TCP connection (at most 200 ms) to an address
// that `resolve_public_endpoint` screened (internal and reserved destinations
// are refused before any connection); their lookups are time-limited by the
// host (bounded_lookup.h), so a silent name server cannot freeze the
// event-loop thread. Nothing here changes state; every problem is reported
// inside the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct DnsQueryLogArgs;
struct TestProviderArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::chrono::milliseconds kDnsProbeConnectTimeout{200};
inline constexpr std::uint32_t kDnsQueryLogDefaultLimit = 200;
inline constexpr std::uint32_t kDnsQueryLogMaxLimit = 500;
inline constexpr std::size_t kHostsMaxEntries = 1000;
inline constexpr std::size_t kHostsMaxNamesPerLine = 15;
// A hosts file is read whole; a larger one is reported as unreadable.
inline constexpr std::size_t kHostsFileMaxBytes = 8 * 1024 * 1024;

// The probe target of one server entry: "doh" keeps the authority of a URL
// (scheme and path removed) with ":443" unless it names a port of its own;
// "dot" and "doq" append ":853".
std::string compose_probe_target(std::string_view transport, std::string_view server);

// Splits "host:port" or "[v6]:port", screens and resolves the host through
// the host's public-endpoint resolver and connects to the first address
// within 200 ms; the handshake time in whole milliseconds, or the error text.
std::expected<std::uint32_t, std::string> probe_tcp_endpoint(CommandHost& host, std::string_view target);

struct HostsEntry {
  std::string ip;
  std::vector<std::string> hostnames;
  std::uint32_t line_number = 0;
  bool operator==(const HostsEntry&) const = default;
};
struct HostsListing {
  std::vector<HostsEntry> entries;
  std::uint32_t total_lines = 0;
  bool truncated = false;
  bool operator==(const HostsListing&) const = default;
};
// The mappings of a hosts file's text.
HostsListing parse_hosts_text(std::string_view text);

CommandAnswer handle_test_dns_provider(CommandHost& host, state::TestProviderArgs args);
CommandAnswer handle_dns_leak_test(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_dns_query_log(CommandHost& host, state::DnsQueryLogArgs args);
CommandAnswer handle_get_dns_proxy_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_dns_health(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_hosts_file_entries(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
