#include "shell/log_tail.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "state/settings_store.h"

namespace quarnel::shell {

LogTail::LogTail() {
  auto ring = ring_.lock();
  ring->slots.resize(kLogTailCapacity);
}

void LogTail::push(std::string_view level, std::string_view target, std::string_view message) {
  if (state::parse_log_level(level) < min_level()) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  auto ring = ring_.lock();
  if (ring.poisoned()) return;
  std::size_t index;
  if (ring->count == kLogTailCapacity) {
    index = ring->head;
    ring->head = (ring->head + 1) % kLogTailCapacity;
  } else {
    index = (ring->head + ring->count) % kLogTailCapacity;
    ++ring->count;
  }
  auto& slot = ring->slots[index];
  slot.level.assign(level);
  slot.target.assign(target);
  slot.message.assign(message);
  slot.ts_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

LogTail::Snapshot LogTail::snapshot() {
  Snapshot out;
  auto ring = ring_.lock();
  out.poisoned = ring.poisoned();
  out.entries.reserve(ring->count);
  for (std::size_t i = 0; i < ring->count; ++i) out.entries.push_back(ring->slots[(ring->head + i) % kLogTailCapacity]);
  return out;
}

std::size_t LogTail::size() { return ring_.lock()->count; }

void LogTail::poison_for_testing() { ring_.poison(); }

void LogTail::clear_for_testing() {
  ring_.clear_poison();
  auto ring = ring_.lock();
  ring->head = 0;
  ring->count = 0;
}

LogTail& log_tail() {
  static LogTail* tail = new LogTail();  // never destroyed: threads may log during exit
  return *tail;
}

void log_tail_push(std::string_view level, std::string_view target, std::string_view message) {
  log_tail().push(level, target, message);
}

void install_log_tail_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    LogTail& tail = log_tail();
    common::Logger::instance().add_sink([&tail](const common::LogRecord& record) {
      tail.push(common::log_level_name(record.level), record.target, record.message);
    });
  });
}

bool log_filter_env_set() { return std::getenv("QUARNEL_LOG") != nullptr; }

}  // namespace quarnel::shell
