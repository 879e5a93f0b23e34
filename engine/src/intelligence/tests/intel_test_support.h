// Shared pieces of the threat-intelligence tests: running a task to its end
// on a private runtime, the loopback HTTPS feed server with its test CA, and
// the fetch environment that maps the test host to loopback and lets
// loopback count as outside (the screening would refuse it otherwise).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testing/https_test_server.h"
#include "common/testing/test_ca.h"
#include "core/address.h"
#include "intelligence/feed_fetch.h"

namespace quarnel::intelligence::testing {

template <typename T>
T run_task(Task<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

inline void run_task(Task<void> task) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("task did not finish");
}

inline constexpr const char* kFeedHost = "feeds.test";

// Loopback (127.0.0.0/8 and ::1) counts as outside; everything else as usual.
inline bool loopback_is_outside(const IpAddress& a) {
  if (a.is_v4() && a.bytes[0] == 127) return false;
  if (a == IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})) return false;
  return core::is_internal_or_reserved_address(a);
}

struct FeedServer {
  common::testing::TestCa ca;
  common::testing::HttpsTestServer server{ca.issue({kFeedHost, "localhost"}, {"127.0.0.1"})};

  std::string url(const std::string& path) const {
    return "https://" + std::string(kFeedHost) + ":" + std::to_string(server.port()) + path;
  }
  FetchEnvironment env(std::shared_ptr<const common::Clock> clock = common::system_clock()) const {
    FetchEnvironment e;
    e.resolve = [](const std::string& host, std::uint16_t) -> common::Result<std::vector<IpAddress>> {
      if (host == kFeedHost || host == "localhost") return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1)};
      return common::fail("failed to lookup address information: Name or service not known");
    };
    e.is_internal = loopback_is_outside;
    e.ca_pem = ca.cert_pem();
    e.clock = std::move(clock);
    e.timeout = std::chrono::seconds(20);
    return e;
  }
};

inline FeedConfig feed_of(std::string name, std::string url, FeedFormat format, std::uint8_t confidence = 60) {
  FeedConfig f;
  f.name = std::move(name);
  f.url = std::move(url);
  f.format = format;
  f.default_confidence = confidence;
  return f;
}

}  // namespace quarnel::intelligence::testing
