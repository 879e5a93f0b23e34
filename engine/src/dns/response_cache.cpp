#include "dns/response_cache.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace quarnel::dns {

namespace {
constexpr std::int64_t kNsPerSec = 1'000'000'000;
}

std::size_t ResponseCache::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string>{}(k.name) ^ (std::size_t{k.type} * 0x9E3779B97F4A7C15ull);
}

ResponseCache::ResponseCache(std::shared_ptr<const common::Clock> clock, std::size_t shard_count)
    : clock_(std::move(clock)), entries_(shard_count) {}

ResponseCache::Key ResponseCache::make_key(const Name& name, RecordType type) {
  Key key{std::string(name.wire().size(), '\0'), static_cast<std::uint16_t>(type)};
  lowercase_wire(name.wire(), key.name.data());
  return key;
}

std::uint32_t ResponseCache::lifetime_secs(const Message& answer) {
  std::uint32_t life = kDefaultTtlSecs;
  if (!answer.answers.empty()) {
    for (const auto& rec : answer.answers) life = std::min(life, rec.ttl);
  } else {
    for (const auto& rec : answer.authorities) {
      if (rec.type != RecordType::SOA) continue;
      if (auto minimum = soa_minimum(rec)) life = *minimum;
      break;
    }
  }
  return std::clamp(life, kTtlFloorSecs, kTtlCeilingSecs);
}

bool ResponseCache::erase_counted(const Key& key) {
  if (!entries_.erase(key)) return false;
  count_.fetch_sub(1, std::memory_order_relaxed);
  evictions_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<Message> ResponseCache::response_cache_get(const Name& name, RecordType type) {
  Key key = make_key(name, type);
  const std::int64_t now = clock_->mono_ns();
  std::optional<Message> copy;
  bool expired = false;
  entries_.read(key, [&](const Entry& e) {
    if (now < e.expiry_ns) {
      copy = e.answer;
    } else {
      expired = true;
    }
  });
  if (copy) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return copy;
  }
  if (expired) erase_counted(key);
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void ResponseCache::response_cache_insert(const Name& name, RecordType type, const Message& answer) {
  if (answer.header.rcode != ResponseCode::NoError && answer.header.rcode != ResponseCode::NXDomain) return;
  if (entry_count() >= kPurgeThreshold) purge();
  const std::int64_t expiry = clock_->mono_ns() + std::int64_t{lifetime_secs(answer)} * kNsPerSec;
  if (entries_.insert_or_assign(make_key(name, type), Entry{answer, expiry}))
    count_.fetch_add(1, std::memory_order_relaxed);
}

void ResponseCache::purge() {
  std::vector<std::pair<std::int64_t, Key>> all;
  all.reserve(entry_count());
  entries_.for_each([&](const Key& k, const Entry& e) { all.emplace_back(e.expiry_ns, k); });
  std::size_t n = std::min(kPurgeSize, all.size());
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) erase_counted(all[i].second);
}

void ResponseCache::response_cache_prune_expired() {
  const std::int64_t now = clock_->mono_ns();
  for (std::size_t i = 0; i < entries_.shard_count(); ++i) {
    std::size_t removed = 0;
    entries_.with_shard(i, [&](auto& map) {
      removed = std::erase_if(map, [now](const auto& kv) { return kv.second.expiry_ns <= now; });
    });
    if (removed > 0) {
      count_.fetch_sub(removed, std::memory_order_relaxed);
      evictions_.fetch_add(removed, std::memory_order_relaxed);
    }
  }
}

}  // namespace quarnel::dns
