// The DNS client cache of the system this firewall was designed for, as
// `ipconfig /displaydns` prints it, simulated for Linux.
//
// The DNS-cache poller learns which names the machine resolved by running
// `ipconfig` with "/displaydns" through a ProcessRunner and reading the
// printed cache. Linux has neither the program nor a machine-wide resolver
// cache it could print, so this runner stands in for it: it keeps the cache
// as a small JSON file of records (so the demo mode and a test of the whole
// program can set it from outside the process) and prints it in the
// program's own layout: the "Windows IP Configuration" banner, one block per
// cached name with its dashed rule, and per record the dotted labels
// ("Record Name . . . . . :", "A (Host) Record . . . :", "AAAA Record . . . .
// . :", ...), lines ended by CR LF. Any other argument vector goes to the
// runner it wraps, or is reported missing when it wraps none, as on a
// machine without the program. A state file that cannot be read or parsed
// makes the command fail the way the real one does when the DNS client
// service is down (exit code 1 and its message).
//
// Output is cut at the caller's RunOptions::max_output, as the real runner
// cuts a child's stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "os/process.h"

namespace quarnel::os {

struct SimulatedDnsRecord {
  std::string name;         // the name the cache holds the record under (the block heading)
  std::string record_name;  // "Record Name"; the heading when empty
  std::string type;         // "A", "AAAA", "CNAME", "PTR", "MX", "TXT", "SRV", ...
  std::string data;         // as printed
  std::uint32_t ttl = 0;

  bool operator==(const SimulatedDnsRecord&) const = default;
};

struct DnsClientCacheState {
  std::vector<SimulatedDnsRecord> records;  // printed in this order; consecutive records of one name share a block

  bool operator==(const DnsClientCacheState&) const = default;
};

// The state file is outside input: read through the capped reader.
inline constexpr std::size_t kDnsClientCacheStateMaxBytes = 4 * 1024 * 1024;

common::Result<DnsClientCacheState> parse_dns_client_cache_state(std::string_view json);
std::string render_dns_client_cache_state(const DnsClientCacheState& state);

// What `ipconfig /displaydns` prints for the cache.
std::string render_displaydns(const DnsClientCacheState& state);

// $QUARNEL_DNS_CLIENT_CACHE when set, else dns-client-cache.json in the
// ProgramData folder of os/paths.h.
std::filesystem::path default_dns_client_cache_file();

class DnsClientCacheSimulator final : public ProcessRunner {
 public:
  explicit DnsClientCacheSimulator(std::filesystem::path state_file, std::shared_ptr<ProcessRunner> others = nullptr);

  using ProcessRunner::run;
  common::Result<ProcessOutput> run(const std::vector<std::string>& argv, const RunOptions& options) override;

  const std::filesystem::path& state_file() const { return state_file_; }
  // The cache as the file holds it (empty for a missing file).
  common::Result<DnsClientCacheState> state() const;
  common::Result<void> set_state(const DnsClientCacheState& state);

 private:
  std::filesystem::path state_file_;
  std::shared_ptr<ProcessRunner> others_;
};

}  // namespace quarnel::os
