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

// Gives the calling thread an alternate signal stack, unless it has one,
// kept until the thread ends. A fault handler installed with SA_ONSTACK runs
// there, so a thread that overflowed its own stack still gets its fault
// reported instead of dying of a second fault inside the handler.
void ensure_signal_stack();

// Starts a std::jthread that names itself and takes an alternate signal
// stack before running fn(args...); fn may take a std::stop_token first, as
// with std::jthread itself.
template <typename Fn, typename... Args>
std::jthread spawn_named(std::string name, Fn&& fn, Args&&... args) {
  return std::jthread([name = std::move(name), f = std::forward<Fn>(fn),
                       ... a = std::forward<Args>(args)](std::stop_token stop) mutable {
    set_thread_name(name);
    ensure_signal_stack();
    if constexpr (std::is_invocable_v<std::decay_t<Fn>&, std::stop_token, std::decay_t<Args>&...>) {
      std::invoke(f, stop, a...);
    } else {
      std::invoke(f, a...);
    }
  });
}

}  // namespace quarnel::common
