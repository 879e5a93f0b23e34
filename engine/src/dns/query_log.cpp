#include "dns/query_log.h"

namespace quarnel::dns {

namespace {

struct DnsQueryLog {
  std::mutex mu;
  std::deque<DnsQueryLogEntry> entries;
};

DnsQueryLog& query_log() {
  static DnsQueryLog log;
  return log;
}

}  // namespace

DnsQueryLogGuard lock_dns_query_log() {
  DnsQueryLog& log = query_log();
  return DnsQueryLogGuard{std::unique_lock(log.mu), log.entries};
}

void dns_query_log_append(DnsQueryLogEntry entry) {
  auto guard = lock_dns_query_log();
  if (guard.entries.size() >= kDnsQueryLogCapacity) guard.entries.pop_front();
  guard.entries.push_back(std::move(entry));
}

}  // namespace quarnel::dns
