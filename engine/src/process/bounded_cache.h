// The bound shared by the provenance caches: a cache is emptied whole, not
// trimmed entry by entry, once it holds its limit.
//
// The count is taken over every shard (each under its read lock) just before
// a new result is stored; when it reaches the limit every shard is emptied,
// then the result is stored, overwriting an entry of the same key. The
// caches are read far more often than written, so a store pays for the
// count and a read pays for nothing.
#pragma once

#include <cstddef>
#include <utility>

#include "common/sharded_map.h"

namespace quarnel::process {

inline constexpr std::size_t kProvenanceCacheLimit = 8'192;

template <typename K, typename V, typename H, typename E>
void store_bounded(common::ShardedMap<K, V, H, E>& cache, const K& key, V value,
                   std::size_t limit = kProvenanceCacheLimit) {
  if (cache.size() >= limit) cache.clear();
  cache.insert_or_assign(key, std::move(value));
}

}  // namespace quarnel::process
