#include "core/domain_maps.h"

#include <cstring>

#include "common/hash_mix.h"

namespace quarnel::core {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Seen kMaxAgeSecs whole seconds ago or earlier.
bool too_old(const IpDomainEntry& e, std::int64_t now_ns) {
  return (now_ns - e.seen_mono_ns) / kNanosPerSec >= IpDomainMap::kMaxAgeSecs;
}

using common::mix64;

}  // namespace

std::size_t IpAddressHash::operator()(const config::IpAddress& a) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, a.bytes.data(), 8);
  std::memcpy(&lo, a.bytes.data() + 8, 8);
  return static_cast<std::size_t>(mix64(hi ^ mix64(lo ^ static_cast<std::uint64_t>(a.family))));
}

IpDomainMap::IpDomainMap(std::shared_ptr<const common::Clock> clock, std::size_t shard_count)
    : map_(shard_count), clock_(std::move(clock)) {}

void IpDomainMap::apply_bound() {
  if (map_.size() < kCapacity) return;
  const std::int64_t now = clock_->mono_ns();
  for (std::size_t s = 0; s < map_.shard_count(); ++s) {
    map_.with_shard(s, [&](auto& shard) {
      std::erase_if(shard, [&](const auto& kv) { return too_old(kv.second, now); });
    });
  }
  if (map_.size() >= kCapacity) map_.clear();
}

void IpDomainMap::insert(const config::IpAddress& address, SharedText domain, std::uint32_t pid) {
  apply_bound();
  map_.insert_or_assign(address, IpDomainEntry{std::move(domain), clock_->mono_ns(), pid});
  ++generation_;
}

SharedText IpDomainMap::lookup_domain(const config::IpAddress& address) const {
  SharedText out;
  map_.try_read(address, [&](const IpDomainEntry& e) { out = e.domain; });
  return out;
}

SharedText IpDomainMap::lookup_fresh_domain(const config::IpAddress& address,
                                            std::optional<std::uint32_t> pid) const {
  std::int64_t fresh_until = 0;
  return lookup_fresh_domain(address, pid, fresh_until);
}

SharedText IpDomainMap::lookup_fresh_domain(const config::IpAddress& address, std::optional<std::uint32_t> pid,
                                            std::int64_t& fresh_until) const {
  SharedText out;
  const std::int64_t now = clock_->mono_ns();
  map_.try_read(address, [&](const IpDomainEntry& e) {
    if (too_old(e, now)) return;
    if (pid && e.pid != *pid) return;
    out = e.domain;
    fresh_until = e.seen_mono_ns + kMaxAgeSecs * kNanosPerSec;
  });
  return out;
}

std::optional<IpDomainEntry> IpDomainMap::get(const config::IpAddress& address) const { return map_.get(address); }

PidDomainMap::PidDomainMap(std::size_t shard_count) : map_(shard_count) {}

void PidDomainMap::insert(std::uint32_t pid, SharedText domain, SharedText results) {
  if (map_.size() >= kCapacity) map_.clear();
  map_.insert_or_assign(pid, PidDomainEntry{std::move(domain), std::move(results)});
  ++generation_;
}

SharedText PidDomainMap::lookup_domain(std::uint32_t pid) const {
  SharedText out;
  map_.try_read(pid, [&](const PidDomainEntry& e) { out = e.domain; });
  return out;
}

std::optional<PidDomainEntry> PidDomainMap::get(std::uint32_t pid) const { return map_.get(pid); }

}  // namespace quarnel::core
