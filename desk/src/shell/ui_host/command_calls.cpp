#include "shell/ui_host/command_calls.h"

#include "common/thread.h"

namespace quarnel::shell {

UiCallWorkers::UiCallWorkers(std::size_t workers, std::string name) {
  for (std::size_t i = 0; i < (workers == 0 ? 1 : workers); ++i)
    workers_.push_back(common::spawn_named(name, [this](std::stop_token stop) { work(stop); }));
}

UiCallWorkers::~UiCallWorkers() { stop(); }

void UiCallWorkers::post(std::function<void()> call) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(call));
  }
  cv_.notify_one();
}

void UiCallWorkers::stop() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  std::lock_guard lock(mu_);
  queue_.clear();
}

void UiCallWorkers::work(std::stop_token stop) {
  for (;;) {
    std::function<void()> call;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    call();
  }
}

}  // namespace quarnel::shell
