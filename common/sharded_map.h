// Concurrent hash map split into independently locked shards.
//
// Readers of different keys rarely meet: each shard is an unordered_map behind
// its own shared_mutex, picked by the key's hash. Values are reached through
// callbacks that run under the shard lock, so a caller can read or update in
// place without copying and cannot forget the lock; keep callbacks short.
// Whole-map operations (size, for_each, clear) visit the shards one at a
// time and so see no single instant of the map.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnel::common {

inline std::size_t default_shard_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  explicit ShardedMap(std::size_t shard_count = default_shard_count())
      : shards_(shard_count == 0 ? 1 : shard_count) {}

  std::size_t shard_count() const noexcept { return shards_.size(); }
  std::size_t shard_of(const K& key) const noexcept { return Hash{}(key) % shards_.size(); }

  // Copies the value out, if present.
  std::optional<V> get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.contains(key);
  }

  // Calls fn(const V&) under a shared lock; false when the key is absent.
  template <typename Fn>
  bool read(const K& key, Fn&& fn) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<Fn>(fn)(it->second);
    return true;
  }

  enum class TryRead { Found, Absent, Busy };

  // Like read(), but never waits for the shard: Busy (fn not called) while
  // a writer holds it. For readers that must not block, such as the packet
  // path, and that can treat a busy shard as a miss.
  template <typename Fn>
  TryRead try_read(const K& key, Fn&& fn) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu, std::try_to_lock);
    if (!lock.owns_lock()) return TryRead::Busy;
    auto it = s.map.find(key);
    if (it == s.map.end()) return TryRead::Absent;
    std::forward<Fn>(fn)(it->second);
    return TryRead::Found;
  }

  // Calls fn(V&) under the exclusive lock; false when the key is absent.
  template <typename Fn>
  bool update(const K& key, Fn&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<Fn>(fn)(it->second);
    return true;
  }

  // Calls fn(V&, bool inserted) on the existing value or on a new one made from `make()`.
  template <typename Make, typename Fn>
  void upsert(const K& key, Make&& make, Fn&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    upsert_locked(s, key, std::forward<Make>(make), std::forward<Fn>(fn));
  }

  // The same without waiting: false, and nothing done, when another thread
  // holds the key's shard (for callers that must not block, such as packet
  // threads, and can ask again later).
  template <typename Make, typename Fn>
  bool try_upsert(const K& key, Make&& make, Fn&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    upsert_locked(s, key, std::forward<Make>(make), std::forward<Fn>(fn));
    return true;
  }

  // True when the key was new.
  bool insert_or_assign(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.map.insert_or_assign(key, std::move(value)).second;
  }

  bool erase(const K& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.map.erase(key) > 0;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

  // fn(const K&, const V&) for every entry, one shard at a time under its shared lock.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // fn(Map&) on one whole shard under its exclusive lock (pruning, eviction).
  template <typename Fn>
  void with_shard(std::size_t index, Fn&& fn) {
    Shard& s = shards_.at(index);
    std::unique_lock lock(s.mu);
    std::forward<Fn>(fn)(s.map);
  }

 private:

  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };
  Shard& shard(const K& key) { return shards_[shard_of(key)]; }
  const Shard& shard(const K& key) const { return shards_[shard_of(key)]; }

  // Under the shard's exclusive lock.
  template <typename Make, typename Fn>
  static void upsert_locked(Shard& s, const K& key, Make&& make, Fn&& fn) {
    auto it = s.map.find(key);
    bool inserted = false;
    if (it == s.map.end()) {
      it = s.map.emplace(key, std::forward<Make>(make)()).first;
      inserted = true;
    }
    std::forward<Fn>(fn)(it->second, inserted);
  }

  std::vector<Shard> shards_;
};

}  // namespace quarnel::common
