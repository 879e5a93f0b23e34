// The local DNS proxy's process-wide status record and query log, and the
// two words the telemetry-pipe client keeps for the status commands.
//
// Three writers share the status record: the lite DNS proxy of the
// secure-dns source describes itself, the in-process engine's bridge copies
// the engine's DNS server into it, and the pipe client copies what the
// engine service reports (marking that with the service-DNS flag, so that a
// lost pipe can put the defaults back). The DNS screens read it through the
// status command. Each writer takes the cell's lock for one short copy or
// update; a holder that failed leaves the lock poisoned and later writers
// skip their update.
//
// The query log holds the lite proxy's newest 500 resolutions, oldest
// first; its storage is made once, at first use, and the oldest entry makes
// room for a new one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_lock.h"

namespace quarnel::state {

enum class FilteringSuppressed : std::uint8_t { vpn_owns_dns, user_declined };

// "vpn-owns-dns", "user-declined".
std::string_view filtering_suppressed_text(FilteringSuppressed reason);

struct DnsProxyStatus {
  bool active = false;
  std::uint16_t bind_port = 53;
  bool bind_v6_ok = false;
  bool redirect_active = false;
  std::optional<std::uint32_t> redirect_interface_index;
  std::string provider_transport = "system";  // "dot", "doh", "doq", "system", "service"
  std::vector<std::string> provider_servers;
  std::string provider_profile_id;
  std::optional<std::string> last_error;
  std::optional<FilteringSuppressed> filtering_suppressed;

  bool operator==(const DnsProxyStatus&) const = default;
};

// The record's JSON form: its fields in declaration order, an absent index
// or error as null, the suppression as its text or null.
std::string dns_proxy_status_json(const DnsProxyStatus& status);

using DnsProxyStatusCell = common::PoisonMutex<DnsProxyStatus>;

// The process's one cell, made with the defaults on first use.
DnsProxyStatusCell& lite_dns_proxy_status_cell();
inline DnsProxyStatusCell::Guard lock_lite_dns_proxy_status() { return lite_dns_proxy_status_cell().lock(); }
// The default record (what a lost service connection puts back).
inline DnsProxyStatus reset_lite_dns_proxy_status() { return DnsProxyStatus{}; }

// ---- the lite proxy's query log --------------------------------------------------

inline constexpr std::size_t kLiteQueryLogCapacity = 500;
inline constexpr std::size_t kLiteCnameChainMax = 8;

struct LiteQueryLogEntry {
  std::string domain;      // "<empty>" without a question
  std::string query_type;  // "Unknown" without a question
  std::string status;      // "ok", "nxdomain", "error"
  std::vector<std::string> cname_chain;
  std::uint64_t ts_ms = 0;
  std::uint32_t latency_ms = 0;
  std::optional<bool> dnssec_validated;  // absent for errors

  bool operator==(const LiteQueryLogEntry&) const = default;
};

// A ring of at most kLiteQueryLogCapacity entries, storage made once.
class LiteQueryLog {
 public:
  // Drops the oldest entry when full, then appends.
  void push(LiteQueryLogEntry entry);
  std::size_t size() const { return size_; }
  // The i-th oldest entry (i < size()).
  const LiteQueryLogEntry& at(std::size_t i) const { return slots_[(head_ + i) % kLiteQueryLogCapacity]; }
  // Copies of every entry, oldest first.
  std::vector<LiteQueryLogEntry> entries() const;
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<LiteQueryLogEntry> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

using LiteQueryLogCell = common::PoisonMutex<LiteQueryLog>;
LiteQueryLogCell& lite_dns_query_log_cell();
inline LiteQueryLogCell::Guard lock_lite_dns_query_log() { return lite_dns_query_log_cell().lock(); }

// ---- words of the pipe client (no lock) ------------------------------------------

// The protocol the engine service announced in its last "hello"; 0 before any.
std::atomic<std::uint32_t>& engine_pipe_proto();
// The status cell holds the engine service's DNS status, not a local proxy's.
std::atomic<bool>& service_dns_status_flag();

}  // namespace quarnel::state
