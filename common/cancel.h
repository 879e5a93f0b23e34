// Cancellation tokens arranged as a tree.
//
// The bridge owns the root token of an engine run and every engine task holds
// a child: cancelling the root stops the whole engine, while a task that gives
// up (cancelling its own token) leaves its parent and siblings running.
// Tokens are cheap handles to shared state; copies observe the same token.
//
//   CancellationToken root;
//   auto task = root.child();
//   auto reg = task.on_cancel([&] { socket.close(); });  // unregistered when reg dies
//   while (!task.wait_for(1s)) tick();                     // true once cancelled
//   root.cancel();                                         // task is cancelled too
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quarnel::common {

namespace detail {
struct CancelNode;
}

class CancellationToken;

// Keeps an on-cancel callback registered; destroying it unregisters the
// callback (and waits if it is running right now on another thread).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::CancelNode> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
  std::weak_ptr<detail::CancelNode> node_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh root token.
  CancellationToken();

  // A token cancelled with this one; cancelling the child leaves this one alone.
  CancellationToken child() const;

  // Idempotent. Runs the callbacks (on this thread) and cancels every child.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Runs `fn` once on cancellation, or right now if already cancelled.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Block until cancelled or the deadline passes; true when cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  void wait() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CancelNode> node_;
};

}  // namespace quarnel::common
