#include "common/cancel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <thread>
#include <vector>

namespace quarnel::common {
namespace detail {

struct CancelNode {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<CancelNode>> children;
  std::uint64_t next_id = 1;
  // The callback being run by cancel(), so unregistering from another thread can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;
};

namespace {

void cancel_node(const std::shared_ptr<CancelNode>& node) {
  std::vector<std::weak_ptr<CancelNode>> children;
  {
    std::unique_lock lock(node->mu);
    if (node->cancelled.exchange(true)) return;
    node->cv.notify_all();
    // Run callbacks one at a time without holding the lock, so a callback may
    // touch the token (or register more) without deadlocking.
    while (!node->callbacks.empty()) {
      auto [id, fn] = std::move(node->callbacks.front());
      node->callbacks.erase(node->callbacks.begin());
      node->running_id = id;
      node->running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      node->running_id = 0;
      node->callback_done.notify_all();
    }
    children.swap(node->children);
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_node(child);
  }
}

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  auto node = node_.lock();
  node_.reset();
  if (!node || id_ == 0) return;
  std::unique_lock lock(node->mu);
  std::erase_if(node->callbacks, [this](const auto& cb) { return cb.first == id_; });
  // If cancel() is running our callback on another thread, the callback may
  // still use what its owner is about to destroy: wait for it to return.
  node->callback_done.wait(lock, [&] {
    return node->running_id != id_ || node->running_thread == std::this_thread::get_id();
  });
  id_ = 0;
}

CancellationToken::CancellationToken() : node_(std::make_shared<detail::CancelNode>()) {}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<detail::CancelNode>();
  bool parent_cancelled;
  {
    std::lock_guard lock(node_->mu);
    parent_cancelled = node_->cancelled.load();
    if (!parent_cancelled) {
      // Drop links to children that are gone, so a long-lived parent does not grow.
      std::erase_if(node_->children, [](const auto& w) { return w.expired(); });
      node_->children.push_back(kid);
    }
  }
  if (parent_cancelled) kid->cancelled = true;
  return CancellationToken(kid);
}

void CancellationToken::cancel() const { detail::cancel_node(node_); }

bool CancellationToken::is_cancelled() const noexcept { return node_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(node_->mu);
    if (!node_->cancelled.load()) {
      const std::uint64_t id = node_->next_id++;
      node_->callbacks.emplace_back(id, std::move(fn));
      return CancelRegistration(node_, id);
    }
  }
  fn();
  return {};
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(node_->mu);
  return node_->cv.wait_until(lock, deadline, [&] { return node_->cancelled.load(); });
}

void CancellationToken::wait() const {
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return node_->cancelled.load(); });
}

}  // namespace quarnel::common
