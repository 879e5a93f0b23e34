#include "dns/query_log.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quarnel::dns {

namespace {

void trim(std::deque<DnsQueryLogEntry>& entries) {
  while (entries.size() > kDnsQueryLogCapacity) entries.pop_front();
}

// Moves the rings' new records in, keeping the log oldest first.
void drain_rings(DnsQueryLogState& log) {
  if (log.rings.empty()) return;
  const std::size_t before = log.entries.size();
  for (auto& ring : log.rings) ring->drain(log.entries);
  if (log.entries.size() == before) return;
  std::stable_sort(log.entries.begin(), log.entries.end(),
                   [](const DnsQueryLogEntry& a, const DnsQueryLogEntry& b) { return a.ts_ms < b.ts_ms; });
  trim(log.entries);
}

}  // namespace

DnsQueryLogGuard DnsQueryLog::lock() {
  auto log = state_.lock();
  drain_rings(*log);
  std::deque<DnsQueryLogEntry>& entries = log->entries;
  return DnsQueryLogGuard{std::move(log), entries};
}

void DnsQueryLog::append(DnsQueryLogEntry entry) {
  auto log = state_.lock();
  if (log->entries.size() >= kDnsQueryLogCapacity) log->entries.pop_front();
  log->entries.push_back(std::move(entry));
}

void QueryLogRing::record(std::string_view name_wire, std::uint16_t type, ResponseCode rcode, bool blocked,
                          std::uint64_t ts_ms) noexcept {
  const std::uint64_t n = head_.load(std::memory_order_relaxed);
  Slot& slot = slots_[n % kCapacity];
  slot.seq.store(2 * n + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const std::size_t len = std::min(name_wire.size(), kNameWords * 8);
  slot.meta.store(std::uint64_t{len} | (std::uint64_t{type} << 8) | (std::uint64_t{static_cast<std::uint16_t>(rcode)} << 24) |
                      (std::uint64_t{blocked} << 40),
                  std::memory_order_relaxed);
  slot.ts_ms.store(ts_ms, std::memory_order_relaxed);
  for (std::size_t w = 0; w * 8 < len; ++w) {
    std::uint64_t word = 0;
    std::memcpy(&word, name_wire.data() + w * 8, std::min<std::size_t>(8, len - w * 8));
    slot.name[w].store(word, std::memory_order_relaxed);
  }
  slot.seq.store(2 * n + 2, std::memory_order_release);
  head_.store(n + 1, std::memory_order_release);
}

void QueryLogRing::drain(std::deque<DnsQueryLogEntry>& out) {
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  std::uint64_t n = std::max(read_, head > kCapacity ? head - kCapacity : 0);
  for (; n < head; ++n) {
    Slot& slot = slots_[n % kCapacity];
    const std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    if (seq != 2 * n + 2) continue;  // overwritten by a newer record
    char name[kNameWords * 8];
    const std::uint64_t meta = slot.meta.load(std::memory_order_relaxed);
    const std::size_t len = std::min<std::size_t>(meta & 0xFF, sizeof name);
    for (std::size_t w = 0; w * 8 < len; ++w) {
      const std::uint64_t word = slot.name[w].load(std::memory_order_relaxed);
      std::memcpy(name + w * 8, &word, 8);
    }
    const std::uint64_t ts_ms = slot.ts_ms.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.seq.load(std::memory_order_relaxed) != seq) continue;  // torn by the writer

    // Names come from datagrams the receive loop checked label by label.
    const Name qname = Name::from_wire_trusted(std::string_view(name, len));
    const auto type = static_cast<RecordType>((meta >> 8) & 0xFFFF);
    const auto rcode = static_cast<ResponseCode>((meta >> 24) & 0xFFFF);
    const bool blocked = ((meta >> 40) & 1) != 0;
    DnsQueryLogEntry entry{qname.to_text(), record_type_name(type), "error", ts_ms, 0};
    if (rcode == ResponseCode::NoError) {
      entry.status = "ok";
    } else if (rcode == ResponseCode::NXDomain) {
      entry.status = (blocked || (is_blocklisted_ && is_blocklisted_(entry.domain))) ? "blocked" : "nxdomain";
    }
    out.push_back(std::move(entry));
  }
  read_ = head;
}

QueryLogRegistration::QueryLogRegistration(std::shared_ptr<DnsQueryLog> log, std::shared_ptr<QueryLogRing> ring)
    : log_(std::move(log)), ring_(std::move(ring)) {
  if (log_) log_->state_.lock()->rings.push_back(ring_);
}

QueryLogRegistration::~QueryLogRegistration() {
  if (!log_) return;
  auto log = log_->state_.lock();
  drain_rings(*log);
  std::erase(log->rings, ring_);
}

}  // namespace quarnel::dns
