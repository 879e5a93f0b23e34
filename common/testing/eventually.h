// Test helper: waiting for an effect that offers nothing to wait on (a
// detached thread's write, another process's file or window).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarnel::common::testing {

// The limit of a wait that only guards against a hang. It is not a
// measure: what takes milliseconds on an idle machine can take many seconds
// on a loaded one (CI runs on two shared cores), so it is minutes.
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(3);

// Polls `done` every `every` until it holds or `limit` passes; true when it
// held (it is asked once more at the limit).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangGuard,
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace quarnel::common::testing
