#include "intelligence/ioc_refresh.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_wait.h"
#include "common/cross_thread_result.h"
#include "common/json_writer.h"
#include "common/typed_read.h"
#include "common/log.h"
#include "intelligence/ioc_registry_state.h"

namespace quarnel::intelligence {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kIntelTarget = "intel";

std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The registry's refresh turn, released when the holder ends (also when it
// is cancelled or fails): the next waiter, if any, gets the turn.
class RefreshTurn {
 public:
  explicit RefreshTurn(IocRegistry::State* state) : state_(state) {}
  RefreshTurn(RefreshTurn&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  RefreshTurn(const RefreshTurn&) = delete;
  RefreshTurn& operator=(const RefreshTurn&) = delete;
  ~RefreshTurn() {
    if (!state_) return;
    IocRegistry::State::Waiter next;
    {
      auto queue = state_->refresh_queue.lock();
      if (queue->waiters.empty()) {
        queue->refreshing = false;
        return;
      }
      next = std::move(queue->waiters.front());
      queue->waiters.pop_front();
    }
    // The turn passes on: the waiter resumes on its own executor.
    asio::post(next.executor, std::move(next.resume));
  }

 private:
  IocRegistry::State* state_;
};

// The caller keeps the state alive until the turn is released.
Task<RefreshTurn> take_refresh_turn(IocRegistry::State* state) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [state](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        std::move_only_function<void()> resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        {
          auto queue = state->refresh_queue.lock();
          if (queue->refreshing) {
            queue->waiters.push_back({std::move(executor), std::move(resume)});
            return;
          }
          queue->refreshing = true;
        }
        asio::post(executor, std::move(resume));
      },
      asio::use_awaitable);
  co_return RefreshTurn(state);
}

// One feed's task result: the fetch's result, or why the task itself failed.
using TaskResult = std::expected<StoreFetchResult, std::string>;

// `state` is kept alive by the caller, which awaits this to its end.
Task<RefreshOutcome> refresh_on_strand(IocRegistry::State* state) {
  RefreshTurn turn = co_await take_refresh_turn(state);
  const auto feeds = state->feeds.load(std::memory_order_acquire);
  const FetchEnvironment env = state->options.fetch;

  // At most two fetches at a time, each on a thread of its own: a feed's
  // body and its parse can take hundreds of megabytes at their peak, and
  // every feed at once would add those peaks up. Each thread is joined once
  // it has delivered, so none outlives the refresh.
  using Slot = common::CrossThreadResult<TaskResult>;
  std::vector<std::shared_ptr<Slot>> slots(feeds->size());
  std::vector<std::thread> threads(feeds->size());
  // Should this refresh itself be cancelled mid-way, a fetch still running
  // finishes on its own (its slot outlives it) rather than end the process.
  struct DetachOnExit {
    std::vector<std::thread>& threads;
    ~DetachOnExit() {
      for (auto& t : threads)
        if (t.joinable()) t.detach();
    }
  } detach_on_exit{threads};
  const auto start_fetch = [&](std::size_t i, const asio::any_io_executor& executor) {
    slots[i] = Slot::create(executor);
    threads[i] = std::thread([slot = slots[i], feed = (*feeds)[i], env] {
      try {
        slot->deliver(fetch_ioc_feed_store_blocking(feed, env));
      } catch (const std::exception& e) {
        slot->deliver(std::unexpected(std::string(e.what())));
      } catch (...) {
        slot->deliver(std::unexpected(std::string("unknown failure")));
      }
    });
  };
  const auto executor = co_await asio::this_coro::executor;
  std::size_t started = 0;
  for (; started < std::min(kConcurrentFeedFetches, feeds->size()); ++started) start_fetch(started, executor);

  // The stores to file, in feed order.
  std::vector<std::shared_ptr<const IocStore>> stores;
  RefreshOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + 2 * env.timeout + std::chrono::seconds(30);
  for (std::size_t i = 0; i < feeds->size(); ++i) {
    const FeedConfig& feed = (*feeds)[i];
    TaskResult result = std::unexpected(std::string("task did not finish in time"));
    if (!slots[i]) {
      // Never started: the engine is stopping. The feed keeps what it had.
      result = StoreFetchResult(std::unexpected(std::string("refresh stopped before this feed")));
    } else if (co_await slots[i]->wait(deadline) == Slot::Outcome::Ready) {
      result = slots[i]->take();
      threads[i].join();  // it has delivered: only its return is left
    } else {
      threads[i].detach();  // past the deadline: nothing more to wait for
    }
    if (started < feeds->size() && !(env.abort && env.abort->load())) start_fetch(started++, executor);
    auto& last_good = state->last_good;
    const auto before = last_good.find(feed.name);
    const std::size_t before_count = before == last_good.end() ? 0 : before->second->size();
    if (!result) {
      LOG_ERROR(kIocFeedLogTarget, "IOC feed task panicked feed={} error={}", feed.name, result.error());
    } else if (!*result) {
      LOG_WARN(kIocFeedLogTarget, "IOC feed refresh failed feed={} error={}", feed.name, result->error());
      outcome.per_feed[feed.name] = 0;
    } else if ((**result)->empty() && before_count > 0) {
      // An error page, a captive portal or a changed format parses to
      // nothing; the last good list is worth more than none.
      LOG_WARN(kIocFeedLogTarget,
               "IOC feed fetch parsed to 0 indicators (error page or changed format?); keeping its {} previous "
               "indicators feed={}",
               before_count, feed.name);
      outcome.per_feed[feed.name] = 0;
    } else {
      LOG_INFO(kIocFeedLogTarget, "IOC feed refreshed feed={} count={}", feed.name, (**result)->size());
      outcome.per_feed[feed.name] = (**result)->size();
      // The superseded store goes once the new indexes replace the published
      // ones, which still refer into it.
      last_good.insert_or_assign(feed.name, std::move(**result));
    }
    // A failed feed keeps what it delivered last time. The parsers deliver
    // domains and digests lower-cased already.
    if (const auto kept = last_good.find(feed.name); kept != last_good.end()) stores.push_back(kept->second);
  }
  // Feeds no longer listed are forgotten.
  std::erase_if(state->last_good, [&](const auto& kept) {
    return std::none_of(feeds->begin(), feeds->end(), [&](const FeedConfig& f) { return f.name == kept.first; });
  });

  const common::Clock& clock = *state->options.clock;
  const std::int64_t now_secs = clock.wall_ns() / 1'000'000'000;
  std::uint64_t staged_total = 0;
  std::uint64_t custom_filed = 0;
  {
    // Expired entries are not filed; the operator indicators go last.
    auto custom = state->custom.lock();
    stores.push_back(std::make_shared<const IocStore>(make_ioc_store(*custom)));
    std::vector<std::uint64_t> filed;
    auto indexes = std::make_shared<const registry_detail::Indexes>(registry_detail::build_indexes(
        std::move(stores), now_secs < 0 ? 0 : static_cast<std::uint64_t>(now_secs), filed));
    custom_filed = filed.back();
    for (std::size_t i = 0; i + 1 < filed.size(); ++i) staged_total += filed[i];
    std::lock_guard write_lock(state->write_mu);
    state->indexes.store(std::move(indexes));
    state->entry_count.store(staged_total + custom_filed, std::memory_order_release);
  }
  state->last_refresh_ms.store(registry_detail::now_ms(clock), std::memory_order_release);
  outcome.total_entries = staged_total + custom_filed;
  LOG_INFO(kIocFeedLogTarget, "IOC registry refresh complete total_entries={} custom_entries={}",
           outcome.total_entries, custom_filed);
  co_return outcome;
}

// A timer raced against the token, unless the caller injected a wait.
auto wait_function(const FeedTaskOptions& options) {
  return options.wait ? options.wait
                      : [](std::chrono::nanoseconds delay, const common::CancellationToken& token) -> Task<bool> {
                          return common::wait_or_cancel(delay, token);
                        };
}

// An interval on the clock's monotonic time: each call waits for the tick one
// period after the previous one (at once when that has passed already);
// true when the token fired first.
class Interval {
 public:
  Interval(const common::Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period), next_(clock.mono_ns()) {}
  template <typename Wait>
  Task<bool> tick(const Wait& wait, const common::CancellationToken& cancel) {
    next_ += period_.count();
    co_return co_await wait(std::chrono::nanoseconds(std::max<std::int64_t>(0, next_ - clock_.mono_ns())), cancel);
  }

 private:
  const common::Clock& clock_;
  std::chrono::nanoseconds period_;
  std::int64_t next_;
};

}  // namespace

Task<RefreshOutcome> refresh_ioc_registry(IocRegistry registry) {
  auto outer = co_await asio::this_coro::executor;
  // The hand-over from the fetch threads wants a strand. `registry` keeps
  // the state alive while the body runs.
  auto body = refresh_on_strand(registry.state_.get());
  co_return co_await asio::co_spawn(asio::make_strand(outer), std::move(body), asio::use_awaitable);
}

// ---- desktop state ----------------------------------------------------------------

const common::RecordSpec<IntelStats>& record_spec(common::Tag<IntelStats>) {
  static const auto spec = common::RecordSpec<IntelStats>("IntelStats")
                               .field("entry_count", &IntelStats::entry_count)
                               .field("last_updated", &IntelStats::last_updated);
  return spec;
}

std::string intel_stats_json(const IntelStats& stats) { return common::write_json(stats); }

namespace {

// A feed's status as shown: its preset's fields, then its figures.
struct ShownFeedStatus : FeedPreset {
  std::uint32_t entry_count = 0;
  std::uint64_t last_refresh = 0;
};

const common::RecordSpec<FeedPreset>& shown_preset_spec() {
  using P = FeedPreset;
  static const auto spec = common::RecordSpec<P>("FeedPreset")
                               .field("id", &P::id)
                               .field("name", &P::name)
                               .field("format", &P::format)
                               .field("url", &P::url);
  return spec;
}

const common::RecordSpec<ShownFeedStatus>& shown_feed_status_spec() {
  using S = ShownFeedStatus;
  static const auto spec = common::RecordSpec<S>("FeedStatus")
                               .fields_of(shown_preset_spec())
                               .field("entry_count", &S::entry_count)
                               .field("last_refresh", &S::last_refresh);
  return spec;
}

}  // namespace

std::string feed_status_json(const FeedStatus& status) {
  const ShownFeedStatus shown{status.preset, status.entry_count, status.last_refresh};
  common::JsonWriter w;
  shown_feed_status_spec().write(w, shown);
  return w.take();
}

void IntelStatusBoard::store_intel_stats(const IntelStats& stats) { board_.lock()->stats = stats; }

void IntelStatusBoard::replace_feed_statuses(std::vector<FeedStatus> statuses) {
  board_.lock()->statuses = std::move(statuses);
}

IntelStats IntelStatusBoard::intel_stats() const { return board_.lock()->stats; }

std::vector<FeedStatus> IntelStatusBoard::feed_statuses() const { return board_.lock()->statuses; }

common::Result<void> emit_intel_feed_refreshed(const EventEmitter& emit, const IntelStats& stats) {
  if (!emit) return common::fail("no window to emit to");
  return emit("intel-feed-refreshed", intel_stats_json(stats));
}

void record_intel_refresh(IntelStatusSink& state, const EventEmitter& emit, std::uint64_t total_entries,
                          const common::Clock& clock) {
  const IntelStats stats{clamp32(total_entries), registry_detail::now_ms(clock)};
  state.store_intel_stats(stats);
  (void)emit_intel_feed_refreshed(emit, stats);
}

void update_feed_statuses(IntelStatusSink& state, const std::map<std::string, std::uint64_t>& per_feed,
                          const common::Clock& clock) {
  const std::uint64_t now = registry_detail::now_ms(clock);
  std::vector<FeedStatus> statuses;
  statuses.reserve(per_feed.size());
  for (const auto& [name, count] : per_feed) statuses.push_back({feed_preset_for_source(name), now, clamp32(count)});
  state.replace_feed_statuses(std::move(statuses));
}

// ---- tasks ------------------------------------------------------------------------------

Task<void> run_ioc_feed_task(EventEmitter emit, IocRegistry registry, std::shared_ptr<IntelStatusSink> state,
                             bool enabled, bool settings_enabled) {
  return run_ioc_feed_task(std::move(emit), std::move(registry), std::move(state), enabled, settings_enabled,
                           FeedTaskOptions{});
}

Task<void> run_ioc_feed_task(EventEmitter emit, IocRegistry registry, std::shared_ptr<IntelStatusSink> state,
                             bool enabled, bool settings_enabled, FeedTaskOptions options) {
  if (!enabled) {
    LOG_INFO(kIntelTarget, "threat-intel feeds disabled ({}) — no feed fetch",
             settings_enabled ? "config.toml threat_intel.enabled=false" : "Settings toggle");
    co_return;
  }
  const auto clock = options.clock ? options.clock : registry.options().clock;
  const auto wait = wait_function(options);
  if (co_await wait(kDesktopFirstRefreshDelay, options.cancel)) co_return;
  auto outcome = co_await refresh_ioc_registry(registry);
  LOG_INFO(kIntelTarget, "initial IOC feed load complete — {} entries", outcome.total_entries);
  record_intel_refresh(*state, emit, outcome.total_entries, *clock);
  update_feed_statuses(*state, outcome.per_feed, *clock);

  // An interval whose first tick is now, consumed at once: each later tick
  // one period after the one before, whatever the refreshes took.
  Interval interval(*clock, kDesktopRefreshPeriod);
  for (;;) {
    if (co_await interval.tick(wait, options.cancel)) co_return;
    outcome = co_await refresh_ioc_registry(registry);
    LOG_INFO(kIntelTarget, "periodic IOC refresh — {} entries", outcome.total_entries);
    record_intel_refresh(*state, emit, outcome.total_entries, *clock);
    update_feed_statuses(*state, outcome.per_feed, *clock);
  }
}

}  // namespace quarnel::intelligence
