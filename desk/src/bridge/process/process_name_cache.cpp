#include "bridge/process/process_name_cache.h"

#include <iterator>

#include "interception/process_name_hook.h"

namespace quarnel::bridge {

ProcessNameCache init_process_name_cache() {
  ProcessNameCache cache;
  cache.capacity = kProcessNameCacheCapacity;
  return cache;
}

ProcessNameCacheLock& process_name_cache() {
  static ProcessNameCacheLock cache(init_process_name_cache());
  return cache;
}

ProcessNameCacheLock::Guard lock_process_name_cache() { return process_name_cache().lock(); }

std::optional<std::string> lookup_process_name(ProcessNameCacheLock& cache, std::uint32_t pid) {
  auto guard = cache.lock();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->entries.find(pid);
  if (it == guard->entries.end()) return std::nullopt;
  return it->second.image_path;
}

std::optional<std::string> lookup_process_name(std::uint32_t pid) {
  return lookup_process_name(process_name_cache(), pid);
}

bool process_cache_make_room(ProcessNameCache& cache, std::uint64_t now_ms) {
  auto& entries = cache.entries;
  if (entries.size() < cache.capacity) return true;
  std::erase_if(entries, [now_ms](const auto& kv) {
    const ProcessNameEntry& e = kv.second;
    return e.state == ProcessNameEntry::State::Exited && e.exited_at_ms <= now_ms &&
           now_ms - e.exited_at_ms >= kProcessExitedEvictAfterMs;
  });
  if (entries.size() < cache.capacity) return true;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->second.state == ProcessNameEntry::State::Exited) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

void process_cache_insert(ProcessNameCache& cache, std::uint32_t pid, ProcessNameEntry entry) {
  cache.entries.insert_or_assign(pid, std::move(entry));
}

void install_process_name_hook() {
  interception::set_process_name_hook([](std::uint32_t pid) { return lookup_process_name(pid); });
}

}  // namespace quarnel::bridge
