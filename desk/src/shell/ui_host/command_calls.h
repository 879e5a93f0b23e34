// The page's calls, run off the thread that serves the page's files, its
// event streams and every other request.
//
// A synchronous command runs on the thread that hands it to the dispatcher
// (one at a time in every host, by the dispatcher's lock), and some take
// seconds: a reverse look-up or a probe against a name server that does not
// answer, a webhook test. Run on the host's io thread, one of them froze the
// whole page. Calls therefore go to a few workers of their own ("ui-calls"):
// a slow command holds a worker, never the page; asynchronous commands
// hand their task to the runtime and free the worker at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::shell {

class UiCallWorkers {
 public:
  // `name`: the workers' thread name.
  UiCallWorkers(std::size_t workers, std::string name);
  ~UiCallWorkers();
  UiCallWorkers(const UiCallWorkers&) = delete;
  UiCallWorkers& operator=(const UiCallWorkers&) = delete;

  // Runs `call` on a worker, in the order queued.
  void post(std::function<void()> call);
  // Lets each worker finish the call it runs and ends them; calls still
  // queued are dropped (their replies never come).
  void stop();

 private:
  void work(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace quarnel::shell
