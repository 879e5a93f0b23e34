// The monitors' threads of one desktop run, and their stop.
//
// Every monitor thread gets a child of one cancellation token; the desktop's
// shutdown cancels it and joins each thread, so the process ends with no
// monitor still sleeping or probing. A thread that cannot be started is
// logged under target "setup" and the others go on.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"

namespace quarnel::monitors {

class MonitorThreads {
 public:
  MonitorThreads() = default;
  ~MonitorThreads();  // stops
  MonitorThreads(const MonitorThreads&) = delete;
  MonitorThreads& operator=(const MonitorThreads&) = delete;

  // Starts a thread named `name` running body(its token). False when the
  // threads were stopped already or the thread could not be created.
  bool spawn(std::string name, std::function<void(const common::CancellationToken&)> body);
  // Cancels every thread's token and joins them. Idempotent.
  void stop();
  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  common::CancellationToken root_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace quarnel::monitors
