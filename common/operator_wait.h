// Letting go of a lock while a thread waits for the operator.
//
// Some work holds a lock that other work needs (the commands' one-at-a-time
// lock) and, in the middle, waits for a person: a file dialog stays open
// for as long as the operator takes. Holding the lock through that wait
// would stop every other command until the dialog closes. The holder
// installs a LetGoWhileWaiting on its thread; code that waits for the
// operator, wherever it is, runs the wait through while_waiting_for_operator,
// which lets go of what is installed on the calling thread for the wait and
// takes it back after. Whoever installs one promises that the work holds no
// state across such a wait that another holder could change meanwhile.
#pragma once

#include <functional>
#include <utility>

namespace quarnel::common {

class LetGoWhileWaiting {
 public:
  LetGoWhileWaiting(std::function<void()> release, std::function<void()> retake)
      : release_(std::move(release)), retake_(std::move(retake)), outer_(innermost()) {
    innermost() = this;
  }
  ~LetGoWhileWaiting() { innermost() = outer_; }
  LetGoWhileWaiting(const LetGoWhileWaiting&) = delete;
  LetGoWhileWaiting& operator=(const LetGoWhileWaiting&) = delete;

  template <typename Wait>
  friend decltype(auto) while_waiting_for_operator(Wait&& wait);

 private:
  static LetGoWhileWaiting*& innermost() {
    thread_local LetGoWhileWaiting* top = nullptr;
    return top;
  }
  // Each installed holder, innermost first, and back outermost first.
  void release_all() {
    release_();
    if (outer_ != nullptr) outer_->release_all();
  }
  void retake_all() {
    if (outer_ != nullptr) outer_->retake_all();
    retake_();
  }

  std::function<void()> release_;
  std::function<void()> retake_;
  LetGoWhileWaiting* outer_;
};

// Runs `wait` with what this thread installed let go meanwhile.
template <typename Wait>
decltype(auto) while_waiting_for_operator(Wait&& wait) {
  LetGoWhileWaiting* top = LetGoWhileWaiting::innermost();
  if (top == nullptr) return std::forward<Wait>(wait)();
  struct Retake {
    LetGoWhileWaiting* top;
    ~Retake() { top->retake_all(); }
  };
  top->release_all();
  Retake retake{top};
  return std::forward<Wait>(wait)();
}

}  // namespace quarnel::common
