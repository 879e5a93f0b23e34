// DnsQueryLog: the process-wide ring of the last 2,000 resolved queries, shown
// by the desktop's DNS query log. It outlives any one engine run and collects
// the queries of whichever server (engine or lite proxy) runs. The mutex is
// held for one append (and one removal) only; readers take the guard, copy
// what they need and let go.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace quarnel::dns {

struct DnsQueryLogEntry {
  std::string domain;      // "example.com." or "unknown"
  std::string query_type;  // "A", "Unknown(65280)", or "Unknown" without a question
  std::string status;      // "ok", "nxdomain", "blocked" or "error"
  std::uint64_t ts_ms = 0;
  std::uint32_t latency_ms = 0;

  bool operator==(const DnsQueryLogEntry&) const = default;
};

inline constexpr std::size_t kDnsQueryLogCapacity = 2000;

struct DnsQueryLogGuard {
  std::unique_lock<std::mutex> lock;
  std::deque<DnsQueryLogEntry>& entries;  // oldest first
};
DnsQueryLogGuard lock_dns_query_log();

// Appends, dropping the oldest entry when the ring is full.
void dns_query_log_append(DnsQueryLogEntry entry);

}  // namespace quarnel::dns
