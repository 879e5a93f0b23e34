// A delay on the asynchronous runtime that ends early when a cancellation
// token fires: the default wait of the periodic tasks (block-list refresh,
// threat-feed refresh), which take the wait as an injected function so that
// tests drive them with a manual clock instead of sleeping. Included by .cpp
// files only (it pulls in Asio).
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancel.h"

namespace quarnel::common {

// Waits `delay`; true when the token fired first (or had already fired).
inline boost::asio::awaitable<bool> wait_or_cancel(std::chrono::nanoseconds delay, const CancellationToken& token) {
  if (token.is_cancelled()) co_return true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
  auto registration =
      token.on_cancel([timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return token.is_cancelled();
}

}  // namespace quarnel::common
