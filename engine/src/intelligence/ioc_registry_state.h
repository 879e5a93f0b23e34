// The shared state behind an IocRegistry handle. Internal to the registry
// and its refresh (both .cpp files); it pulls in Asio.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "common/poison_lock.h"
#include "intelligence/ioc_registry.h"

namespace quarnel::intelligence {

struct IocRegistry::State {
  State(FeedList initial_feeds, IocRegistryOptions opts);

  IocRegistryOptions options;
  common::SwapCell<registry_detail::Indexes> indexes;
  // Serialises every publisher of `indexes`. Taken after `custom`.
  std::mutex write_mu;
  mutable common::PoisonMutex<IocList> custom;
  std::atomic<std::uint64_t> entry_count{0};
  std::atomic<std::uint64_t> last_refresh_ms{0};
  std::atomic<std::shared_ptr<const FeedList>> feeds;

  // One refresh at a time: later ones wait their turn in arrival order.
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> resume;
  };
  struct RefreshQueue {
    bool refreshing = false;
    std::deque<Waiter> waiters;
  };
  common::PoisonMutex<RefreshQueue> refresh_queue;
  // The last list each feed delivered, filed again when its next fetch
  // fails; the published indexes refer into the same stores. Touched only by
  // the refresh that holds the turn.
  std::unordered_map<std::string, std::shared_ptr<const IocStore>> last_good;
};

namespace registry_detail {

// Fresh indexes over `stores`: every entry not expired at `now_secs` filed
// under each key it has (keys as stored), stores in order, each store's
// entries in order. `filed` gets, per store, the number of filings.
Indexes build_indexes(std::vector<std::shared_ptr<const IocStore>> stores, std::uint64_t now_secs,
                      std::vector<std::uint64_t>& filed);

std::uint64_t now_ms(const common::Clock& clock);

}  // namespace registry_detail

}  // namespace quarnel::intelligence
