// DnsQueryLog: the last 2,000 resolved queries of a DNS server, shown by the
// desktop's DNS query log. The owner of the server holds it (see
// dns/dns_diagnostics.h) and hands it to the query handler and the receive
// threads. The lock is held for one append (and one removal) only; readers
// take the guard, copy what they need and let go.
//
// The queries that the server's receive threads answer inline (cache hits)
// cannot take that lock or build text: each thread writes them into a
// `QueryLogRing` of its own, fixed-size records behind a sequence counter,
// and `DnsQueryLog::lock` moves every registered ring's new records into the
// log, in time order, before it hands out the guard. A ring holds as many
// records as the log, so whatever the log would keep is still in its ring
// when a reader comes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_lock.h"
#include "dns/message.h"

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

class QueryLogRing;

// What the log's lock holds.
struct DnsQueryLogState {
  std::deque<DnsQueryLogEntry> entries;  // oldest first
  std::vector<std::shared_ptr<QueryLogRing>> rings;
};

struct DnsQueryLogGuard {
  common::PoisonMutex<DnsQueryLogState>::Guard held;
  std::deque<DnsQueryLogEntry>& entries;  // oldest first
};

class DnsQueryLog {
 public:
  // The entries, with every registered ring's new records moved in first.
  DnsQueryLogGuard lock();
  // Appends, dropping the oldest entry when the log is full.
  void append(DnsQueryLogEntry entry);

 private:
  friend class QueryLogRegistration;
  common::PoisonMutex<DnsQueryLogState> state_;
};

// One writer thread's records, read by `DnsQueryLog::lock`. Writing never
// blocks or allocates; a record being overwritten while it is read is skipped.
class QueryLogRing {
 public:
  static constexpr std::size_t kCapacity = 2048;  // at least the log's 2,000

  // `is_blocklisted` tells a blocked NXDOMAIN from a real one when the
  // record is read, as the query handler does for the queries it resolves.
  explicit QueryLogRing(std::function<bool(std::string_view domain)> is_blocklisted = {})
      : is_blocklisted_(std::move(is_blocklisted)) {}

  // One answered query: its question name (wire form, as asked), type and
  // response code; `blocked` for a block-list answer. Latency is 0 ms: the
  // answer left in the same pass as the query came in.
  void record(std::string_view name_wire, std::uint16_t type, ResponseCode rcode, bool blocked,
              std::uint64_t ts_ms) noexcept;

  // Moves the records written since the last drain into `out`.
  void drain(std::deque<DnsQueryLogEntry>& out);

 private:
  static constexpr std::size_t kNameWords = 32;  // 256 bytes: a wire name is at most 255
  // A record writes its fields in the order they are laid out, from the
  // slot's first line on, and the slot starts a line: a name of up to 40
  // bytes (most) makes it one line written per query, where the sequence
  // word at the front and the fields behind the name made two or three.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> seq{0};  // 2n+1 while record n is written, 2n+2 once done
    std::atomic<std::uint64_t> meta{0};  // name length | type << 8 | rcode << 24 | blocked << 40
    std::atomic<std::uint64_t> ts_ms{0};
    std::array<std::atomic<std::uint64_t>, kNameWords> name{};
  };

  std::function<bool(std::string_view)> is_blocklisted_;
  std::array<Slot, kCapacity> slots_{};
  std::atomic<std::uint64_t> head_{0};  // records written
  std::uint64_t read_ = 0;              // records drained (under the log's lock)
};

// Registers `ring` with `log` until the returned handle is dropped; the
// handle drains the ring one last time when it goes. Without a log the ring
// is registered nowhere and its records are never read.
class QueryLogRegistration {
 public:
  QueryLogRegistration(std::shared_ptr<DnsQueryLog> log, std::shared_ptr<QueryLogRing> ring);
  ~QueryLogRegistration();
  QueryLogRegistration(const QueryLogRegistration&) = delete;
  QueryLogRegistration& operator=(const QueryLogRegistration&) = delete;

 private:
  std::shared_ptr<DnsQueryLog> log_;
  std::shared_ptr<QueryLogRing> ring_;
};

}  // namespace quarnel::dns
