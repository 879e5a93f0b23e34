#include "monitors/monitor_threads.h"

#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/thread.h"

namespace quarnel::monitors {

MonitorThreads::~MonitorThreads() { stop(); }

bool MonitorThreads::spawn(std::string name, std::function<void(const common::CancellationToken&)> body) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  try {
    threads_.emplace_back([name, token = root_.child(), body = std::move(body)] {
      common::set_thread_name(name);
      body(token);
    });
  } catch (const std::system_error& e) {
    LOG_ERROR("setup", "cannot start the thread {}: {}", name, e.what());
    return false;
  }
  return true;
}

void MonitorThreads::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  root_.cancel();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t MonitorThreads::running() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace quarnel::monitors
