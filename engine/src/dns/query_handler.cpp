#include "dns/query_handler.h"

#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "common/log.h"
#include "dns/child_tasks.h"
#include "dns/codec.h"
#include "dns/query_log.h"
#include "dns/replies.h"
#include "dns/wire_answer.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using common::Result;

class QueryHandler final : public DnsQueryHandler {
 public:
  QueryHandler(std::shared_ptr<DnsResolver> resolver, QueryHandlerOptions options)
      : resolver_(std::move(resolver)), options_(std::move(options)) {}

  Task<Result<Bytes>> handle(std::span<const std::uint8_t> query) override;

 private:
  // The resolver's result, or none when the budget ran out first.
  Task<std::optional<Result<Message>>> resolve_within_budget(Message query);
  std::string decide_status(const Result<Message>& result, const std::string& domain) const;

  std::shared_ptr<DnsResolver> resolver_;
  QueryHandlerOptions options_;
};

Task<std::optional<Result<Message>>> QueryHandler::resolve_within_budget(Message query) {
  auto deadline = std::chrono::steady_clock::now() + options_.resolve_budget;
  auto children = detail::ChildTasks<Result<Message>>::create(co_await asio::this_coro::executor, 1);
  typename detail::ChildTasks<Result<Message>>::CancelOnExit cancel_on_exit(children);
  children->spawn(0, resolver_->resolve(std::move(query)));
  for (;;) {
    auto next = co_await children->next(deadline);
    if (next.kind == decltype(next)::Deadline) co_return std::nullopt;
    if (next.kind != decltype(next)::Finished) continue;
    auto& slot = children->slot(0);
    if (slot.fault) co_return Result<Message>(common::fail("resolver raised an exception"));
    co_return std::move(*slot.value);
  }
}

// An answer from the cache was stored for whoever asked first: give it this
// query's question bytes (letter case as asked) and RD, and an OPT record only
// when this query had one, exactly as the server's receive loop does for the
// answers it serves inline. An answer for another question is left alone.
void fit_to_query(std::span<const std::uint8_t> query, const Message& answer, Bytes& bytes) {
  auto view = view_simple_query(query);
  if (!view) return;
  auto wire = make_wire_answer(answer);
  if (!wire) return;
  Bytes fitted(wire->bytes.size() + 16);
  const std::size_t size = fit_wire_answer(*wire, *view, fitted);
  if (size == 0 || size > fitted.size()) return;
  fitted.resize(size);
  bytes = std::move(fitted);
}

std::string QueryHandler::decide_status(const Result<Message>& result, const std::string& domain) const {
  if (!result) return "error";
  switch (result->header.rcode) {
    case ResponseCode::NoError: return "ok";
    case ResponseCode::NXDomain:
      return (options_.is_blocklisted && options_.is_blocklisted(domain)) ? "blocked" : "nxdomain";
    default: return "error";
  }
}

Task<Result<Bytes>> QueryHandler::handle(std::span<const std::uint8_t> query) {
  auto parsed = parse_message(query);
  if (!parsed) co_return common::fail_with("DNS parse error", std::move(parsed.error()));
  Message message = std::move(*parsed);
  const std::uint16_t id = message.header.id;

  if (message.questions.size() > 1) {
    LOG_WARN(kProxyLogTarget,
             "DNS query with multiple questions refused (FORMERR) — not supported, and forwarding it would only "
             "check the blocklist against the first question count={}",
             message.questions.size());
    auto formerr = build_formerr_reply(query);
    if (!formerr) co_return common::fail("multi-question query too short to answer");
    co_return std::move(*formerr);
  }

  std::string domain = "unknown";
  std::string query_type = "Unknown";
  if (!message.questions.empty()) {
    domain = message.questions[0].name.to_text();
    query_type = record_type_name(message.questions[0].type);
  }

  const auto& clock = *options_.clock;
  const std::int64_t start_ns = clock.mono_ns();
  auto outcome = co_await resolve_within_budget(std::move(message));
  if (!outcome) {
    const auto budget_ms = options_.resolve_budget.count();
    LOG_WARN(kProxyLogTarget,
             "DNS query exceeded the overall resolve budget (still waiting on one or more upstream providers) -- "
             "answering SERVFAIL now rather than leaving the client to hang past its own timeout domain={} "
             "budget_ms={}",
             domain, budget_ms);
    outcome = common::fail(
        fmt::format("resolve budget of {}ms exceeded — one or more providers never answered", budget_ms));
  }
  Result<Message>& result = *outcome;

  const std::int64_t elapsed_ms = std::max<std::int64_t>(0, (clock.mono_ns() - start_ns) / 1'000'000);
  const std::int64_t wall_ms = clock.wall_ms();
  std::string status = decide_status(result, domain);
  if (options_.query_log)
    options_.query_log->append(DnsQueryLogEntry{
        domain, std::move(query_type), std::move(status), wall_ms < 0 ? 0 : static_cast<std::uint64_t>(wall_ms),
        static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed_ms, std::numeric_limits<std::uint32_t>::max()))});

  if (!result) co_return std::unexpected(std::move(result.error()));
  result->header.id = id;
  auto bytes = serialize_message(*result);
  if (!bytes) co_return common::fail_with("DNS serialize error", std::move(bytes.error()));
  fit_to_query(query, *result, *bytes);
  LOG_DEBUG(kProxyLogTarget, "DNS query resolved domain={} size={}", domain, bytes->size());
  co_return std::move(*bytes);
}

}  // namespace

std::shared_ptr<DnsQueryHandler> make_query_handler(std::shared_ptr<DnsResolver> resolver,
                                                    QueryHandlerOptions options) {
  return std::make_shared<QueryHandler>(std::move(resolver), std::move(options));
}

}  // namespace quarnel::dns
