#include "bootstrap/periodic.h"

#include <algorithm>
#include <limits>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarnel::bootstrap {

namespace asio = boost::asio;

namespace {

// Which of a due tick and a fired token wins: a fair coin per wait.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

constexpr std::int64_t kOneSecondNs = 1'000'000'000;

}  // namespace

Task<bool> sleep_or_cancel(std::chrono::nanoseconds delay, const common::CancellationToken& token) {
  if (token.is_cancelled()) co_return true;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(delay));
  auto registration = token.on_cancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return token.is_cancelled();
}

std::chrono::nanoseconds period_from_secs(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kOneSecondNs);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, 1, kMaxSecs)) * kOneSecondNs);
}

PeriodicTicker::PeriodicTicker(std::chrono::nanoseconds period, std::chrono::nanoseconds first_delay, TaskTiming timing,
                               MissedTicks missed)
    : period_ns_(period.count() > 0 ? period.count() : kOneSecondNs), timing_(std::move(timing)), missed_(missed) {
  if (!timing_.clock) timing_.clock = common::system_clock();
  if (!timing_.sleep) timing_.sleep = sleep_or_cancel;
  next_due_ns_ = timing_.clock->mono_ns() + std::max<std::int64_t>(first_delay.count(), 0);
}

Task<bool> PeriodicTicker::next(const common::CancellationToken& token) {
  for (;;) {
    const std::int64_t now = timing_.clock->mono_ns();
    const bool due = now >= next_due_ns_;
    const bool cancelled = token.is_cancelled();
    if (cancelled && (!due || coin_flip())) co_return true;
    if (due) {
      const std::int64_t was_due = next_due_ns_;
      next_due_ns_ += period_ns_;
      // Skipping: the next tick is the first multiple of the period after now.
      if (missed_ == MissedTicks::Skip && next_due_ns_ <= now)
        next_due_ns_ = now + period_ns_ - (now - was_due) % period_ns_;
      co_return false;
    }
    // Woken by the token or the timer: the checks above decide.
    (void)co_await timing_.sleep(std::chrono::nanoseconds(next_due_ns_ - now), token);
  }
}

}  // namespace quarnel::bootstrap
