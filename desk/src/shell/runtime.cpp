#include "shell/runtime.h"

#include "common/thread.h"

namespace quarnel::shell {

SharedRuntime::SharedRuntime(std::size_t threads) : work_(boost::asio::make_work_guard(ctx_)) {
  for (std::size_t i = 0; i < threads; ++i) threads_.push_back(common::spawn_named("async-runtime", [this] { ctx_.run(); }));
}

SharedRuntime::~SharedRuntime() { stop(); }

void SharedRuntime::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace quarnel::shell
