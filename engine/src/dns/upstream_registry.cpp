#include "dns/upstream_registry.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "common/log.h"
#include "dns/child_tasks.h"
#include "dns/provider_stats.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using common::Result;

bool is_race_win(ResponseCode rcode) { return rcode == ResponseCode::NoError || rcode == ResponseCode::NXDomain; }

}  // namespace

UpstreamRegistry::UpstreamRegistry(std::vector<std::shared_ptr<UpstreamProvider>> providers,
                                   std::shared_ptr<ResponseCache> cache, std::shared_ptr<const common::Clock> clock,
                                   std::shared_ptr<ProviderStatsMap> stats)
    : providers_(std::move(providers)), cache_(std::move(cache)),
      clock_(clock ? std::move(clock) : common::system_clock()), stats_(std::move(stats)),
      warn_gates_(std::make_unique<WarnGate[]>(providers_.size())) {}

bool UpstreamRegistry::failure_line_due(std::size_t index, std::uint64_t& left_out) {
  WarnGate& gate = warn_gates_[index];
  const std::int64_t now = clock_->mono_ns();
  std::int64_t due = gate.next_line_ns.load(std::memory_order_relaxed);
  const std::int64_t interval = std::chrono::nanoseconds(kProviderWarnInterval).count();
  // One caller per interval wins the exchange and writes the line.
  while (now >= due) {
    if (gate.next_line_ns.compare_exchange_weak(due, now + interval, std::memory_order_relaxed)) {
      left_out = gate.left_out.exchange(0, std::memory_order_relaxed);
      return true;
    }
  }
  gate.left_out.fetch_add(1, std::memory_order_relaxed);
  return false;
}

Task<Result<Message>> UpstreamRegistry::resolve(Message query) {
  if (query.questions.empty()) co_return common::fail("Empty DNS query");
  const Question& question = query.questions.front();
  const std::string name = question.name.to_text();

  if (cache_) {
    if (auto hit = cache_->response_cache_get(question.name, question.type)) {
      LOG_DEBUG(kRegistryLogTarget, "Global Cache hit for {}", name);
      co_return std::move(*hit);
    }
  }
  if (providers_.empty()) co_return common::fail("No DNS providers configured");

  // The providers and the query copies are owned by the attempts; the
  // registry may be released while losers are still unwinding.
  using Attempts = detail::ChildTasks<Result<Message>>;
  auto attempts = Attempts::create(co_await asio::this_coro::executor, providers_.size());
  typename Attempts::CancelOnExit cancel_on_exit(attempts);
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    auto provider = providers_[i];
    attempts->spawn(i, [](std::shared_ptr<UpstreamProvider> p, Message q) -> Task<Result<Message>> {
      co_return co_await p->query(std::move(q));
    }(provider, query));
  }

  std::optional<Message> fallback;
  for (;;) {
    auto next = co_await attempts->next();
    if (next.kind == Attempts::Next::AllDone) break;
    if (next.kind != Attempts::Next::Finished) continue;
    const std::size_t index = next.index;
    const std::string_view provider = providers_[index]->name();
    auto& slot = attempts->slot(index);
    Result<Message> result = slot.fault ? Result<Message>(common::fail("provider raised an exception"))
                                        : std::move(*slot.value);
    if (stats_) stats_->count(provider, result.has_value());
    if (!result) {
      if (std::uint64_t left_out = 0; failure_line_due(index, left_out)) {
        if (left_out == 0)
          LOG_WARN(kRegistryLogTarget, "Provider {} (index {}) failed: {}", provider, index,
                   result.error().short_text());
        else
          LOG_WARN(kRegistryLogTarget, "Provider {} (index {}) failed: {} (and {} more failures not logged since its "
                   "last line)", provider, index, result.error().short_text(), left_out);
      }
      continue;
    }
    if (is_race_win(result->header.rcode)) {
      LOG_DEBUG(kRegistryLogTarget, "Racing success from provider: {}", provider);
      co_return std::move(*result);  // the remaining attempts are cancelled on the way out
    }
    LOG_WARN(kRegistryLogTarget,
             "Provider {} (index {}) returned {} — not a race win, waiting for a better answer from the remaining "
             "providers",
             provider, index, response_code_name(result->header.rcode));
    if (!fallback) fallback = std::move(*result);
  }

  if (fallback) {
    LOG_WARN(kRegistryLogTarget,
             "All DNS providers for {}: returned a non-success response code; serving the first ({}) rather than "
             "erroring",
             name, response_code_name(fallback->header.rcode));
    co_return std::move(*fallback);
  }
  co_return common::fail(fmt::format("All DNS providers failed for {}", name));
}

}  // namespace quarnel::dns
