#include "control/control_watchdog.h"

#include <vector>

#include "common/log.h"
#include "control/control_session.h"

namespace quarnel::control {

std::uint64_t SessionWatchdog::open(os::PipeStream& stream) {
  const std::uint64_t number = next_number_.fetch_add(1);
  const std::int64_t now = clock_->mono_ns();
  sessions_.lock()->insert_or_assign(number, Session{&stream, now, now});
  return number;
}

void SessionWatchdog::touch(std::uint64_t number) {
  auto live = sessions_.lock();
  if (auto it = live->find(number); it != live->end()) it->second.last_exchange_ns = clock_->mono_ns();
}

void SessionWatchdog::close(std::uint64_t number) { sessions_.lock()->erase(number); }

void SessionWatchdog::pass() {
  const std::int64_t now = clock_->mono_ns();
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kStallLimit).count();
  const std::int64_t session_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kSessionLimit).count();
  const auto since = [now](std::int64_t then) { return now > then ? now - then : 0; };
  auto live = sessions_.lock();
  std::vector<std::uint64_t> stalled;
  std::vector<std::uint64_t> overlong;
  for (const auto& [number, session] : *live) {
    if (since(session.last_exchange_ns) > limit)
      stalled.push_back(number);
    else if (since(session.started_ns) > session_limit)
      overlong.push_back(number);
  }
  for (auto number : stalled) {
    auto it = live->find(number);
    if (it == live->end()) continue;
    if (it->second.stream->cancel_blocked_io())
      LOG_INFO(kLogTarget, "canceled stalled connection {} (no completed exchange in {}s)", number,
               kStallLimit.count());
  }
  for (auto number : overlong) {
    auto it = live->find(number);
    if (it == live->end()) continue;
    if (it->second.stream->cancel_blocked_io())
      LOG_INFO(kLogTarget, "ended connection {} (session longer than {}s)", number, kSessionLimit.count());
  }
}

void SessionWatchdog::shutdown_all() {
  auto live = sessions_.lock();
  for (auto& [number, session] : *live) session.stream->shutdown();
}

}  // namespace quarnel::control
