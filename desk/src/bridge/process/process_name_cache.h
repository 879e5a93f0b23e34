// The process-name cache: process id to image path, for processes the
// system can no longer (or may not) name.
//
// A connection is often seen after its process has exited, or belongs to a
// process this program may not open. The ETW host (bridge/observation/etw_host.h) sees
// every process start and stop of the machine and records each image path
// here; whoever fails to resolve a process id the normal way asks
// lookup_process_name: the engine's process-path lookup through the
// process-wide hook that install_process_name_hook sets, the
// connection-table poller and the command that resolves a pid to its path.
//
// The cache is bounded without ever evicting a running process: at its
// capacity, room is made by dropping exited processes (first those that
// exited three minutes ago or earlier, else any one exited process); with
// none exited the new entry is refused. One mutex guards it, held for one
// admission and one write or one look-up; a lock left poisoned by a failed
// holder makes look-ups answer none and writers drop their event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/poison_lock.h"

namespace quarnel::bridge {

inline constexpr std::size_t kProcessNameCacheCapacity = 8'192;
// Exited processes at least this old are dropped first when the cache is full.
inline constexpr std::uint64_t kProcessExitedEvictAfterMs = 180'000;

struct ProcessNameEntry {
  enum class State : std::uint8_t { Running, Exited };
  State state = State::Running;
  std::uint64_t exited_at_ms = 0;  // Exited only: Unix milliseconds
  std::string image_path;          // drive-letter form where it could be converted
  std::uint32_t parent_pid = 0;    // 0 when unknown

  bool operator==(const ProcessNameEntry&) const = default;
};

struct ProcessNameCache {
  std::unordered_map<std::uint32_t, ProcessNameEntry> entries;
  std::size_t capacity = kProcessNameCacheCapacity;
};

using ProcessNameCacheLock = common::PoisonMutex<ProcessNameCache>;

// An empty cache of the fixed capacity.
ProcessNameCache init_process_name_cache();

// The process-wide cache, created on first use.
ProcessNameCacheLock& process_name_cache();
// Locks it; the guard tells whether an earlier holder failed inside.
ProcessNameCacheLock::Guard lock_process_name_cache();

// A copy of the stored image path, whatever the process's state; none when
// the id is absent or the lock is poisoned.
std::optional<std::string> lookup_process_name(std::uint32_t pid);
std::optional<std::string> lookup_process_name(ProcessNameCacheLock& cache, std::uint32_t pid);

// Admission: true when there is room for one more entry, after dropping, at
// the capacity, every entry that exited kProcessExitedEvictAfterMs or more
// before `now_ms`, and if that was not enough the first exited entry found.
// False when the cache is full of running processes.
bool process_cache_make_room(ProcessNameCache& cache, std::uint64_t now_ms);
// Writes the entry over any entry of the same pid.
void process_cache_insert(ProcessNameCache& cache, std::uint32_t pid, ProcessNameEntry entry);

// Points the engine's process-path fallback at lookup_process_name. Only the
// first call in the process takes effect.
void install_process_name_hook();

}  // namespace quarnel::bridge
