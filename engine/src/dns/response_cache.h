// ResponseCache: the answer cache of one resolver set (the upstream registry
// and every upstream provider share it).
//
// Entries are keyed by the first question's name in lower case and its record
// type (the class is not part of the key) and live for the smallest answer
// TTL, or for a negative answer the SOA `minimum`, clamped to 5 s ... 1 h, on
// the monotonic clock of the Clock it is given, so tests drive lifetimes with
// a manual clock. The map is sharded, each shard behind its own reader/writer
// lock that is never held across a wait; counters are atomics read without a
// lock. When an insert finds 50,000 entries, the 5,000 with the earliest
// expiry are purged first.
//
// Only NOERROR and NXDOMAIN answers are stored. A SERVFAIL, REFUSED or other
// failure code says something about one upstream at one moment, not about the
// name; keeping it for up to an hour would let one passing upstream failure
// break the name for every client until it expired.
//
// The lookup key is the lower-cased wire form of the name, which maps one to
// one onto the lower-cased text form ("example.com."): the codec's text form
// escapes every non-ASCII byte, so ASCII lower-casing is the full mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/sharded_map.h"
#include "dns/message.h"

namespace quarnel::dns {

class ResponseCache {
 public:
  static constexpr std::size_t kPurgeThreshold = 50'000;
  static constexpr std::size_t kPurgeSize = 5'000;
  static constexpr std::uint32_t kDefaultTtlSecs = 3'600;
  static constexpr std::uint32_t kTtlFloorSecs = 5;
  static constexpr std::uint32_t kTtlCeilingSecs = 3'600;

  explicit ResponseCache(std::shared_ptr<const common::Clock> clock = common::system_clock(),
                         std::size_t shard_count = common::default_shard_count());

  // A copy of the stored answer (the upstream's ID and TTLs as received), or
  // none when absent or expired (an expired entry is removed and evicted).
  std::optional<Message> response_cache_get(const Name& name, RecordType type);
  // Stores a copy of `answer` (NOERROR and NXDOMAIN only), replacing an entry
  // under the same key.
  void response_cache_insert(const Name& name, RecordType type, const Message& answer);
  // Removes every entry whose expiry has come.
  void response_cache_prune_expired();

  // The lifetime an answer would be given, in seconds (clamped).
  static std::uint32_t lifetime_secs(const Message& answer);

  std::size_t entry_count() const noexcept { return count_.load(std::memory_order_relaxed); }
  std::uint64_t hits() const noexcept { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }
  std::uint64_t evictions() const noexcept { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    std::string name;  // lower-cased wire form
    std::uint16_t type;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Message answer;
    std::int64_t expiry_ns;
  };

  static Key make_key(const Name& name, RecordType type);
  void purge();
  bool erase_counted(const Key& key);

  std::shared_ptr<const common::Clock> clock_;
  common::ShardedMap<Key, Entry, KeyHash> entries_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

}  // namespace quarnel::dns
