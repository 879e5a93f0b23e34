// OnceCell: a process-wide slot that is filled once and then only read.
//
// The first set wins; a later set is refused and its value dropped, so a
// reader that found the slot filled keeps seeing the same value for the
// cell's life. Reading costs one acquire load and never takes a lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace quarnel::common {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // True when this call filled the cell; false (value dropped) when it was set.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::make_unique<const T>(std::move(value));
    ptr_.store(value_.get(), std::memory_order_release);
    return true;
  }
  // The value, or null while the cell is empty.
  const T* get() const noexcept { return ptr_.load(std::memory_order_acquire); }
  bool is_set() const noexcept { return get() != nullptr; }

 private:
  std::mutex mu_;
  std::unique_ptr<const T> value_;
  std::atomic<const T*> ptr_{nullptr};
};

}  // namespace quarnel::common
