// Shared pieces of the DNS tests: scripted upstream providers, a runner for
// coroutines on a strand, and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/testing/log_capture.h"
#include "dns/response_cache.h"
#include "dns/upstream.h"

namespace quarnel::dns::testing {

namespace asio = boost::asio;

inline Name N(std::string_view text) { return *Name::from_text(text); }

// Answers after a delay with a response code or an error, or never. With a
// cache it behaves like a real provider: it looks the query up first and
// stores what it answered.
class ScriptedProvider final : public UpstreamProvider {
 public:
  struct Script {
    std::chrono::milliseconds delay{0};
    std::optional<ResponseCode> rcode{};  // an answer with this code ...
    std::optional<std::string> error{}; // ... or this error ...
    bool never = false;                 // ... or no end at all
    std::uint16_t answer_id = 0xBEEF;
  };

  ScriptedProvider(std::string name, Script script, std::shared_ptr<ResponseCache> cache = nullptr)
      : name_(std::move(name)), script_(std::move(script)), cache_(std::move(cache)) {}

  std::string_view name() const override { return name_; }

  Task<common::Result<Message>> query(Message request) override {
    if (cache_ && !request.questions.empty()) {
      if (auto hit = cache_->response_cache_get(request.questions[0].name, request.questions[0].type)) co_return *hit;
    }
    started.fetch_add(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(script_.never ? std::chrono::hours(24) : script_.delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      cancelled.fetch_add(1);
      co_return common::fail("cancelled");
    }
    completed.fetch_add(1);
    if (script_.error) co_return common::fail(*script_.error);
    Message answer = make_response(request, script_.rcode.value_or(ResponseCode::NoError));
    answer.header.id = script_.answer_id;
    if (answer.header.rcode == ResponseCode::NoError && !request.questions.empty())
      answer.answers.push_back(make_a_record(request.questions[0].name, 300, {192, 0, 2, 7}));
    if (cache_ && !request.questions.empty())
      cache_->response_cache_insert(request.questions[0].name, request.questions[0].type, answer);
    co_return answer;
  }

  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> completed{0};

 private:
  std::string name_;
  Script script_;
  std::shared_ptr<ResponseCache> cache_;
};

// Runs one coroutine on a strand of a fresh context until everything it left
// behind (cancelled children included) has finished.
template <typename T>
T run_task(Task<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr fault;
  asio::co_spawn(asio::make_strand(ctx), std::move(task), [&](std::exception_ptr e, T v) {
    fault = e;
    out = std::move(v);
  });
  ctx.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

// The shared log capture; these tests read debug lines and above unless they
// ask for another level.
class LogCapture : public common::testing::LogCapture {
 public:
  explicit LogCapture(common::LogLevel level = common::LogLevel::Debug) : common::testing::LogCapture(level) {}
};

}  // namespace quarnel::dns::testing
