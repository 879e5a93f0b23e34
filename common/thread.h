// Named threads. Thread names show up in debuggers, `top -H` and crash
// reports; Linux allows 15 characters, so longer names are cut there.
#pragma once

#include <string>
#include <string_view>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarnel::common {

// Names the calling thread; returns the name actually set (at most 15 characters).
std::string set_thread_name(std::string_view name);
// The calling thread's name as the system reports it.
std::string current_thread_name();
// Whether the calling thread named itself through set_thread_name (a thread
// that did not carries its creator's name on Linux). Safe in a signal handler.
bool current_thread_named() noexcept;

// Starts a std::jthread that names itself before running fn(args...); fn may
// take a std::stop_token first, as with std::jthread itself.
template <typename Fn, typename... Args>
std::jthread spawn_named(std::string name, Fn&& fn, Args&&... args) {
  return std::jthread([name = std::move(name), f = std::forward<Fn>(fn),
                       ... a = std::forward<Args>(args)](std::stop_token stop) mutable {
    set_thread_name(name);
    if constexpr (std::is_invocable_v<std::decay_t<Fn>&, std::stop_token, std::decay_t<Args>&...>) {
      std::invoke(f, stop, a...);
    } else {
      std::invoke(f, a...);
    }
  });
}

}  // namespace quarnel::common
