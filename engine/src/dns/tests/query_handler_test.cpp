#include "dns/query_handler.h"

#include <gtest/gtest.h>

#include "dns/codec.h"
#include "dns/query_log.h"
#include "dns/upstream_registry.h"
#include "test_support.h"

namespace quarnel::dns {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::N;
using testing::run_task;
using Script = testing::ScriptedProvider::Script;

// A resolver that returns a fixed answer (or error) at once.
class FixedResolver final : public DnsResolver {
 public:
  explicit FixedResolver(common::Result<Message> result) : result_(std::move(result)) {}
  Task<common::Result<Message>> resolve(Message) override { co_return result_; }

 private:
  common::Result<Message> result_;
};

Bytes wire(const Message& m) { return *serialize_message(m); }

class HandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<DnsQueryLog> query_log = std::make_shared<DnsQueryLog>();

  std::deque<DnsQueryLogEntry> take_log() {
    auto guard = query_log->lock();
    auto copy = guard.entries;
    guard.entries.clear();
    return copy;
  }

  common::Result<Bytes> handle(std::shared_ptr<DnsResolver> resolver, const Bytes& query,
                               QueryHandlerOptions options = {}) {
    options.clock = clock;
    options.query_log = query_log;
    auto handler = make_query_handler(std::move(resolver), std::move(options));
    return run_task(handler->handle(query));
  }
};

TEST_F(HandlerTest, TwoQuestionsGetFormerrAndNoLogEntry) {
  LogCapture log;
  Message q = make_query(N("a.example"), RecordType::A, 0x1234);
  q.questions.push_back(Question{N("b.example"), RecordType::AAAA, dns_class::IN});
  auto resolver = std::make_shared<FixedResolver>(common::fail("must not be asked"));
  auto r = handle(resolver, wire(q));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{0x12, 0x34, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(log.matching("[quarnel_engine::dns::proxy] warn: DNS query with multiple questions refused (FORMERR)")
                .size(),
            1u);
}

TEST_F(HandlerTest, AnswerCarriesTheQueryId) {
  Message answer = make_response(make_query(N("a.example"), RecordType::A, 999), ResponseCode::NoError);
  answer.answers.push_back(make_a_record(N("a.example"), 60, {1, 2, 3, 4}));
  auto r = handle(std::make_shared<FixedResolver>(answer), wire(make_query(N("a.example"), RecordType::A, 0x4242)));
  ASSERT_TRUE(r);
  auto back = parse_message(*r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.id, 0x4242);
  EXPECT_EQ(back->answers, answer.answers);
  auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (DnsQueryLogEntry{"a.example.", "A", "ok", static_cast<std::uint64_t>(clock->wall_ms()), 0}));
}

TEST_F(HandlerTest, StatusesFollowTheOutcome) {
  auto nx = make_response(make_query(N("x.example"), RecordType::AAAA), ResponseCode::NXDomain);
  auto sf = make_response(make_query(N("x.example"), RecordType::AAAA), ResponseCode::ServFail);
  QueryHandlerOptions blocking;
  blocking.is_blocklisted = [](std::string_view d) { return d == "x.example."; };
  struct Case {
    const char* what;
    common::Result<Message> result;
    QueryHandlerOptions options;
    std::string status;
    bool answered;
  } cases[] = {
      {"nxdomain", nx, {}, "nxdomain", true},
      {"blocked nxdomain", nx, blocking, "blocked", true},
      {"servfail answer", sf, {}, "error", true},
      {"resolver error", common::fail("All DNS providers failed for x.example."), {}, "error", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = handle(std::make_shared<FixedResolver>(c.result), wire(make_query(N("x.example"), RecordType::AAAA, 3)),
                    c.options);
    EXPECT_EQ(r.has_value(), c.answered);
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].domain, "x.example.");
    EXPECT_EQ(log[0].query_type, "AAAA");
    EXPECT_EQ(log[0].status, c.status);
  }
}

TEST_F(HandlerTest, NoQuestionIsLoggedAsUnknown) {
  Message empty;
  empty.header.id = 5;
  auto registry = std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{},
                                                     std::make_shared<ResponseCache>());
  auto r = handle(registry, wire(empty));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Empty DNS query");
  auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].domain, "unknown");
  EXPECT_EQ(log[0].query_type, "Unknown");
  EXPECT_EQ(log[0].status, "error");
}

TEST_F(HandlerTest, ParseAndSerializeErrors) {
  auto ok = make_response(make_query(N("a.example"), RecordType::A), ResponseCode::NoError);
  auto r = handle(std::make_shared<FixedResolver>(ok), Bytes{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DNS parse error: message of 3 bytes is shorter than the 12-byte header");
  EXPECT_TRUE(take_log().empty());

  auto unwritable = make_response(make_query(N("a.example"), RecordType::A), static_cast<ResponseCode>(23));
  r = handle(std::make_shared<FixedResolver>(unwritable), wire(make_query(N("a.example"), RecordType::A)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "DNS serialize error");
  auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, "error");
}

// The budget is real time; a short one keeps the test quick.
TEST_F(HandlerTest, BudgetCancelsAProviderThatNeverAnswers) {
  LogCapture log;
  auto never = std::make_shared<testing::ScriptedProvider>("budget-never", Script{.never = true});
  auto registry = std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{never},
                                                     std::make_shared<ResponseCache>());
  QueryHandlerOptions options;
  options.resolve_budget = 150ms;
  auto r = handle(registry, wire(make_query(N("slow.example"), RecordType::A)), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "resolve budget of 150ms exceeded — one or more providers never answered");
  EXPECT_EQ(never->cancelled.load(), 1);  // the exchange was cancelled, not left running
  auto entries = take_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "error");
  EXPECT_EQ(log.matching("[quarnel_engine::dns::proxy] warn: DNS query exceeded the overall resolve budget").size(),
            1u);
}

// Two servers in one process, each with its owner's log: a query is logged
// in the log of the server that answered it only, and a handler without a
// log logs nowhere.
TEST_F(HandlerTest, TwoServersKeepTheirQueryLogsApart) {
  Message answer = make_query(N("x.example"), RecordType::A, 0);
  answer.header.response = true;
  auto resolver = std::make_shared<FixedResolver>(answer);
  const auto other = std::make_shared<DnsQueryLog>();
  QueryHandlerOptions to_other;
  to_other.query_log = other;
  to_other.clock = clock;
  ASSERT_TRUE(handle(resolver, wire(make_query(N("mine.example"), RecordType::A))));
  ASSERT_TRUE(run_task(make_query_handler(resolver, to_other)->handle(wire(make_query(N("theirs.example"), RecordType::AAAA)))));
  QueryHandlerOptions unlogged;
  unlogged.clock = clock;
  ASSERT_TRUE(run_task(make_query_handler(resolver, unlogged)->handle(wire(make_query(N("none.example"), RecordType::A)))));
  const auto mine = take_log();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].domain, "mine.example.");
  auto guard = other->lock();
  ASSERT_EQ(guard.entries.size(), 1u);
  EXPECT_EQ(guard.entries[0].domain, "theirs.example.");
  EXPECT_EQ(guard.entries[0].query_type, "AAAA");
}

TEST_F(HandlerTest, DefaultBudgetIsThreeSeconds) {
  auto never = std::make_shared<testing::ScriptedProvider>("budget-default", Script{.never = true});
  auto registry = std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{never},
                                                     std::make_shared<ResponseCache>());
  LogCapture log(common::LogLevel::Error);
  QueryHandlerOptions options;  // system clock, default budget
  options.query_log = query_log;
  auto handler = make_query_handler(registry, options);
  auto start = std::chrono::steady_clock::now();
  auto r = run_task(handler->handle(wire(make_query(N("slow.example"), RecordType::A))));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "resolve budget of 3000ms exceeded — one or more providers never answered");
  EXPECT_GE(took, 3s);
  auto entries = take_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_GE(entries[0].latency_ms, 3000u);
}

}  // namespace
}  // namespace quarnel::dns
