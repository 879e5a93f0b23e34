// The desktop's shared asynchronous runtime: one Asio context run by a small
// pool of named threads ("async-runtime"), on which the in-process engine's
// start-up and tasks run. It is stopped only after the engine has been
// stopped, since stop_engine waits for the engine's tasks to end on it.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quarnel::shell {

inline constexpr std::size_t kRuntimeThreads = 2;

class SharedRuntime {
 public:
  explicit SharedRuntime(std::size_t threads = kRuntimeThreads);
  ~SharedRuntime();
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  // Lets the threads finish and joins them; the destructor does it too.
  void stop();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace quarnel::shell
