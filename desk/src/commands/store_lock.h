// The lock of each store file that commands read, change and write back.
//
// A command that changes a store holds its lock from the read (or the copy
// of the shared table it writes) until the file is written: two writers that
// both start from the old contents would each write back only their own
// change, and one of two changes the caller was told were stored would be
// lost. Sync commands also run one at a time in the dispatcher; these locks
// keep every other path (tasks, other hosts) in step as well.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

namespace quarnel::commands {

// dns_lists_engine: the engine's copy of the user block list and allowlist,
// which the list edits install before they write the file.
enum class StoreFile : std::size_t {
  custom_feeds,
  custom_indicators,
  detection_overrides,
  dns_lists,
  dns_lists_engine,
  webhooks,
  count
};

inline std::mutex& store_lock(StoreFile file) {
  static std::array<std::mutex, static_cast<std::size_t>(StoreFile::count)> locks;
  return locks[static_cast<std::size_t>(file)];
}

}  // namespace quarnel::commands
