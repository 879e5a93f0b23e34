#include "commands/bounded_lookup.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace quarnel::commands {
namespace {

struct PendingLookup {
  std::mutex mu;
  std::condition_variable done;
  std::optional<common::Result<std::vector<config::IpAddress>>> result;
};

}  // namespace

NameLookup with_lookup_time_limit(NameLookup inner, std::chrono::milliseconds limit, std::size_t max_pending) {
  // Lookups running on their threads, shared by every copy of the bounded lookup.
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  return [inner = std::move(inner), limit, max_pending, running](
             const std::string& host, std::uint16_t port) -> common::Result<std::vector<config::IpAddress>> {
    if (running->fetch_add(1) >= max_pending) {
      running->fetch_sub(1);
      return common::fail("too many lookups still running");
    }
    auto pending = std::make_shared<PendingLookup>();
    try {
      std::thread([inner, host, port, pending, running] {
        auto result = inner(host, port);
        {
          std::lock_guard lock(pending->mu);
          pending->result = std::move(result);
        }
        pending->done.notify_all();
        running->fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      running->fetch_sub(1);
      return common::fail(fmt::format("cannot start the lookup: {}", e.what()));
    }
    std::unique_lock lock(pending->mu);
    if (!pending->done.wait_for(lock, limit, [&] { return pending->result.has_value(); }))
      return common::fail(fmt::format("lookup timed out after {} ms", limit.count()));
    return std::move(*pending->result);
  };
}

}  // namespace quarnel::commands
