#include "common/testing/eventually.h"
#include "dns/server.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio/detached.hpp>

#include "dns/codec.h"
#include "dns/query_log.h"
#include "dns/replies.h"
#include "dns/wire_answer.h"
#include "dns/upstream_registry.h"
#include "dns_client.h"
#include "test_support.h"
#include "support/running_server.h"

namespace quarnel::dns::server_test {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::N;
using testing::RunningServer;
using testing::dig;
using Script = testing::ScriptedProvider::Script;

Bytes wire(const Message& m) { return *serialize_message(m); }

// Answers every query with an answer of exactly `size` bytes once serialised
// (padding it with a record of an unknown type), or with an error.
class SizedResolver final : public DnsResolver {
 public:
  explicit SizedResolver(std::size_t size, bool fail = false) : size_(size), fail_(fail) {}
  Task<common::Result<Message>> resolve(Message query) override {
    if (fail_) co_return common::fail("All DNS providers failed for test.");
    Message answer = make_response(query, ResponseCode::NoError);
    std::size_t base = serialize_message(answer)->size();
    // Owner (2-byte pointer) + type, class, TTL, length (10) + data.
    Record pad{query.questions[0].name, static_cast<RecordType>(65280), dns_class::IN, 60,
               Bytes(size_ - base - 12, 0xAB)};
    answer.answers.push_back(pad);
    co_return answer;
  }

 private:
  std::size_t size_;
  bool fail_;
};

std::shared_ptr<UpstreamRegistry> registry_with(std::shared_ptr<testing::ScriptedProvider> p,
                                                std::shared_ptr<ResponseCache> cache = std::make_shared<ResponseCache>()) {
  return std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{std::move(p)}, cache);
}

TEST(DnsServer, AnswersOverUdpAndTcpWithTheQueryId) {
  auto cache = std::make_shared<ResponseCache>();
  auto provider = std::make_shared<testing::ScriptedProvider>("server-a", Script{}, cache);
  RunningServer server(registry_with(provider, cache));
  Bytes query = wire(make_query(N("example.com"), RecordType::A, 0x5151));
  for (bool v6 : {false, true}) {
    auto udp = testing::udp_exchange(server.port(v6 ? "udp ::1" : "udp 127.0.0.1"), query, 5s, v6);
    ASSERT_TRUE(udp) << (v6 ? "udp ::1" : "udp 127.0.0.1");
    auto m = parse_message(*udp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.id, 0x5151);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].rdata, (Bytes{192, 0, 2, 7}));
  }
  auto tcp = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), testing::frame(query));
  ASSERT_TRUE(tcp.answer);
  EXPECT_TRUE(tcp.closed);  // one query per connection
  EXPECT_EQ(parse_message(*tcp.answer)->header.id, 0x5151);
  EXPECT_EQ(provider->started.load(), 1);  // the rest came from the cache
}

TEST(DnsServer, UdpAnswerLimitIs512Bytes) {
  Bytes query = wire(make_query(N("big.example"), RecordType::A, 0x0102));
  {
    RunningServer server(std::make_shared<SizedResolver>(512));
    auto r = testing::udp_exchange(server.port("udp 127.0.0.1"), query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 512u);
  }
  {
    RunningServer server(std::make_shared<SizedResolver>(513));
    auto r = testing::udp_exchange(server.port("udp 127.0.0.1"), query);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *build_truncated_reply(query));
    EXPECT_EQ((*r)[2], 0x83);  // QR, TC, RD
    // TCP carries the whole answer.
    auto tcp = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), testing::frame(query));
    ASSERT_TRUE(tcp.answer);
    EXPECT_EQ(tcp.answer->size(), 513u);
  }
}

TEST(DnsServer, HandlerErrorsGetServfailOrSilence) {
  RunningServer server(std::make_shared<SizedResolver>(0, /*fail=*/true));
  Bytes query = wire(make_query(N("fail.example"), RecordType::A, 0x1234));
  auto r = testing::udp_exchange(server.port("udp 127.0.0.1"), query);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *build_servfail_reply(query));
  auto tcp = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), testing::frame(query));
  ASSERT_TRUE(tcp.answer);
  EXPECT_EQ(*tcp.answer, *build_servfail_reply(query));

  // 11 bytes: no reply over UDP, a silent close over TCP; a zero length likewise.
  Bytes eleven(11, 0x42);
  EXPECT_FALSE(testing::udp_exchange(server.port("udp 127.0.0.1"), eleven, 300ms));
  auto short_tcp = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), testing::frame(eleven));
  EXPECT_FALSE(short_tcp.answer);
  EXPECT_TRUE(short_tcp.closed);
  auto empty_tcp = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), Bytes{0, 0});
  EXPECT_FALSE(empty_tcp.answer);
  EXPECT_TRUE(empty_tcp.closed);
}

TEST(DnsServer, TwoQuestionsGetFormerrOverUdp) {
  RunningServer server(std::make_shared<SizedResolver>(100));
  Message q = make_query(N("a.example"), RecordType::A, 0x1234);
  q.questions.push_back(Question{N("b.example"), RecordType::A, dns_class::IN});
  auto r = testing::udp_exchange(server.port("udp 127.0.0.1"), wire(q));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{0x12, 0x34, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DnsServer, IdleTcpConnectionIsClosed) {
  DnsServerOptions options;
  options.tcp_idle_timeout = 200ms;
  RunningServer server(std::make_shared<SizedResolver>(100), options);
  auto start = std::chrono::steady_clock::now();
  // The client waits a minute (a hang guard) for the close.
  auto idle = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), Bytes{}, 60s);  // sends nothing
  EXPECT_TRUE(idle.closed);
  // Closed on its own 200 ms limit, not the default one, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, DnsServerOptions{}.tcp_idle_timeout / 2);
  // Half a length prefix, then silence: closed as well.
  auto half = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), Bytes{0}, 60s);
  EXPECT_TRUE(half.closed);
  EXPECT_FALSE(half.answer);
}

TEST(DnsServer, AtTheTcpCapTheLongestIdleConnectionMakesRoom) {
  DnsServerOptions options;
  options.max_tcp_connections = 2;
  options.tcp_idle_timeout = 10s;
  auto stats = options.stats;
  RunningServer server(std::make_shared<SizedResolver>(100), options);
  std::uint16_t port = server.port("tcp 127.0.0.1");
  Bytes query = testing::frame(wire(make_query(N("a.example"), RecordType::A, 9)));
  // Waits until the server has taken in `n` connections (a connect returns
  // once the kernel accepted it, before the server has seen it).
  const auto accepted = [&](std::uint64_t n) {
    (void)common::testing::eventually([&] { return stats->tcp_accepted.load() >= n; }, common::testing::kHangGuard, 1ms);
    return stats->tcp_accepted.load() == n;
  };
  auto first = testing::tcp_connect(port, 3s);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(accepted(1));  // the first is idle since before the second came
  auto second = testing::tcp_connect(port, 3s);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(accepted(2));
  // Two idle connections hold both places: a new client is served all the same ...
  auto third = testing::tcp_send_raw(port, query, 3s);
  ASSERT_TRUE(third.answer);
  EXPECT_EQ(third.answer->size(), 100u);
  // ... because the one idle the longest was closed for it,
  std::uint8_t byte;
  EXPECT_EQ(::recv(first.fd(), &byte, 1, 0), 0);
  EXPECT_EQ(stats->tcp_evicted.load(), 1u);
  // while the other is still open and served.
  ASSERT_EQ(::send(second.fd(), query.data(), query.size(), MSG_NOSIGNAL), static_cast<ssize_t>(query.size()));
  std::uint8_t len[2];
  ASSERT_TRUE(testing::read_exact(second.fd(), len, 2));
  EXPECT_EQ((len[0] << 8) | len[1], 100);
}

TEST(DnsServer, CancellationStopsEveryListener) {
  std::map<std::string, std::uint16_t> ports;
  {
    RunningServer server(std::make_shared<SizedResolver>(100));
    for (const char* key : {"udp 127.0.0.1", "tcp 127.0.0.1", "udp ::1", "tcp ::1"}) {
      ports[key] = server.port(key);
      ASSERT_NE(ports[key], 0) << key;
      EXPECT_FALSE(testing::can_bind(std::string(key).starts_with("udp"), std::string(key).ends_with("::1"), ports[key]))
          << key;
    }
    server.stop();  // returns once the server task has ended
    EXPECT_TRUE(server.proxy_ok());  // a cancelled server is not a failed one
    for (auto& [key, port] : ports)
      EXPECT_TRUE(testing::can_bind(key.starts_with("udp"), key.ends_with("::1"), port)) << key << " still bound";
  }
}

// The engine's port test binds the port first and hands its socket over:
// the server answers on it (beside its own second receive socket) instead of
// failing to bind a port its own starter still holds.
TEST(DnsServer, ReservedUdpSocketIsTakenOverNotFoughtOver) {
  std::uint16_t port = 0;
  {
    const auto held = testing::udp_port_free_for_every_listener();
    ASSERT_NE(held.port, 0);
    port = held.port;
  }
  auto reserved = reserve_udp_port(port);
  ASSERT_TRUE(reserved) << reserved.error().full_text();
  EXPECT_FALSE(testing::can_bind(true, false, port));  // the reservation holds the port
  EXPECT_FALSE(reserve_udp_port(port));
  DnsServerOptions options;
  options.udp_threads = 2;
  options.reserved_udp_v4 = std::make_shared<common::UniqueFd>(std::move(*reserved));
  auto cache = std::make_shared<ResponseCache>();
  auto provider = std::make_shared<testing::ScriptedProvider>("server-a", Script{}, cache);
  {
    RunningServer server(registry_with(provider, cache), options, port);
    ASSERT_EQ(server.port("udp 127.0.0.1"), port);
    EXPECT_TRUE(server.proxy_ok());
    // Enough queries from fresh source ports that both sockets take some.
    for (std::uint16_t id = 1; id <= 16; ++id) {
      auto udp = testing::udp_exchange(port, wire(make_query(N("example.com"), RecordType::A, id)), 5s);
      ASSERT_TRUE(udp) << "query " << id;
      EXPECT_EQ(parse_message(*udp)->header.id, id);
    }
  }
  EXPECT_TRUE(testing::can_bind(true, false, port));  // closed with the server
}

TEST(DnsServer, BindFailureEndsTheServerWithTheTransportNamed) {
  // Hold a UDP port so the server's UDP bind fails there, and only there.
  const auto held = testing::udp_port_free_for_every_listener();
  ASSERT_NE(held.port, 0);
  const std::uint16_t port = held.port;

  LogCapture log(common::LogLevel::Error);
  RunningServer server(std::make_shared<SizedResolver>(100), {}, port);
  ASSERT_TRUE(server.wait_ended());
  EXPECT_FALSE(server.proxy_ok());
  // The line says why, not only which transport.
  EXPECT_EQ(log.matching("[quarnel_engine::bootstrap] error: DNS proxy exited: "),
            std::vector<std::string>{fmt::format("[quarnel_engine::bootstrap] error: DNS proxy exited: DNS udp transport "
                                                 "on 127.0.0.1:{} failed: UDP bind failed: Address already in use",
                                                 port)});
  // Every listener it started is gone again.
  EXPECT_TRUE(testing::can_bind(false, false, port));
  EXPECT_TRUE(testing::can_bind(false, true, port));
  EXPECT_TRUE(testing::can_bind(true, true, port));
}

// A loopback TCP port held by a listener of the test's own, so the server's
// TCP bind on it fails; 0 when it could not be taken.
std::uint16_t hold_tcp_port(testing::Socket& holder) {
  holder = testing::Socket(::socket(AF_INET, SOCK_STREAM, 0));
  socklen_t len;
  auto addr = testing::loopback(false, 0, len);
  if (::bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(holder.fd(), 1) != 0) return 0;
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return 0;
  return ntohs(bound.sin_port);
}

// TCP on the port taken by someone else: the server ends and its line
// carries the cause.
TEST(DnsServer, TakenTcpPortEndsTheServerWithTheCauseLogged) {
  testing::Socket holder;
  const std::uint16_t port = hold_tcp_port(holder);
  ASSERT_NE(port, 0);

  LogCapture log(common::LogLevel::Error);
  RunningServer server(std::make_shared<SizedResolver>(100), {}, port);
  ASSERT_TRUE(server.wait_ended());
  EXPECT_FALSE(server.proxy_ok());
  EXPECT_EQ(log.matching("[quarnel_engine::bootstrap] error: DNS proxy exited: "),
            std::vector<std::string>{fmt::format("[quarnel_engine::bootstrap] error: DNS proxy exited: DNS tcp transport "
                                                 "on 127.0.0.1:{} failed: TCP bind failed: Address already in use",
                                                 port)});
}

TEST(DnsServer, ServeDnsErrorCarriesTheBindCause) {
  testing::Socket holder;
  const std::uint16_t port = hold_tcp_port(holder);
  ASSERT_NE(port, 0);

  LogCapture log(common::LogLevel::Error);
  boost::asio::io_context ctx;
  std::optional<common::Error> end;
  boost::asio::co_spawn(ctx, serve_dns(std::make_shared<SizedResolver>(100), port),
                        [&](std::exception_ptr, common::Error e) { end = std::move(e); });
  ctx.run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->short_text(), fmt::format("DNS tcp transport on 127.0.0.1:{} failed", port));
  EXPECT_EQ(end->full_text(),
            fmt::format("DNS tcp transport on 127.0.0.1:{} failed: TCP bind failed: Address already in use", port));
}

TEST(DnsServer, Port53ConflictFailsBeforeBinding) {
  auto runner = std::make_shared<os::FakeProcessRunner>();
  runner->respond({"sc", "query", "DNS"}, os::ProcessOutput{0, "SERVICE_NAME: DNS\n  STATE : 4  RUNNING\n", ""});
  DnsServerOptions options;
  options.process_runner = runner;
  LogCapture log(common::LogLevel::Warn);
  boost::asio::io_context ctx;
  std::optional<common::Error> end;
  boost::asio::co_spawn(ctx, serve_dns(std::make_shared<SizedResolver>(100), 53, options),
                        [&](std::exception_ptr, common::Error e) { end = std::move(e); });
  ctx.run();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->short_text() == "DNS udp transport on 127.0.0.1:53 failed" ||
              end->short_text() == "DNS tcp transport on 127.0.0.1:53 failed")
      << end->short_text();
  ASSERT_TRUE(end->cause);
  EXPECT_EQ(end->cause->message, kDnsServerRoleConflict);
  EXPECT_GE(runner->calls().size(), 2u);
}

TEST(DnsServerRole, ConflictCheck) {
  EXPECT_EQ(kDnsServerRoleConflict.size(), 235u);
  struct Case {
    const char* what;
    std::optional<std::string> out;  // none: sc cannot be run
    bool conflict;
  } cases[] = {
      {"sc missing", std::nullopt, false},
      {"running", "SERVICE_NAME: DNS\r\n        STATE              : 4  RUNNING\r\n", true},
      {"stopped", "SERVICE_NAME: DNS\r\n        STATE              : 1  STOPPED\r\n", false},
      {"not installed", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n", false},
      {"invalid UTF-8 around", std::string("\xff\xfe RUNNING \xc3"), true},
  };
  for (auto& c : cases) {
    os::FakeProcessRunner runner;
    if (c.out) runner.respond({"sc", "query", "DNS"}, os::ProcessOutput{1, *c.out, ""});
    auto r = check_dns_server_role(runner);
    EXPECT_EQ(r.has_value(), c.conflict) << c.what;
    if (r) {
      EXPECT_EQ(*r, kDnsServerRoleConflict);
    }
    EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"sc", "query", "DNS"}})) << c.what;
  }
  // The real runner on Linux: sc does not exist, so no conflict.
  os::PosixProcessRunner real;
  EXPECT_FALSE(check_dns_server_role(real));
}

TEST(DnsServer, RecvResetLoggingCadence) {
  // count_before = n - 1 for the n-th error.
  EXPECT_TRUE(log_recv_reset(0));     // 1st
  EXPECT_FALSE(log_recv_reset(1));    // 2nd
  EXPECT_TRUE(log_recv_reset(255));   // 256th
  EXPECT_FALSE(log_recv_reset(256));  // 257th
  EXPECT_TRUE(log_recv_reset(511));   // 512th
}

class RecordingReporter final : public LiteProxyReporter {
 public:
  void record_exit(std::string last_error) override { exits.push_back(std::move(last_error)); }
  void log_tail_push(std::string_view level, std::string_view target, std::string message) override {
    pushes.push_back(fmt::format("{}|{}|{}", level, target, message));
  }
  std::vector<std::string> exits;
  std::vector<std::string> pushes;
};

TEST(LiteDnsServer, ReportsShutdownAndFailure) {
  {
    auto reporter = std::make_shared<RecordingReporter>();
    boost::asio::io_context ctx;
    common::CancellationToken shutdown;
    ::testing::internal::CaptureStderr();
    boost::asio::co_spawn(ctx, run_lite_dns_server(std::make_shared<SizedResolver>(100), shutdown, 0, reporter),
                          boost::asio::detached);
    ctx.run_for(100ms);
    shutdown.cancel();
    ctx.run_for(1s);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[dns-proxy-lite] info: shutdown signal received — proxy exiting\n"), std::string::npos) << err;
    EXPECT_EQ(reporter->pushes,
              std::vector<std::string>{"info|dns-proxy-lite|shutdown signal received — proxy exiting"});
    EXPECT_TRUE(reporter->exits.empty());
  }
  {
    testing::Socket holder(::socket(AF_INET, SOCK_DGRAM, 0));
    socklen_t len;
    auto addr = testing::loopback(false, 0, len);
    ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&bound), &blen);
    const std::uint16_t port = ntohs(bound.sin_port);
    auto reporter = std::make_shared<RecordingReporter>();
    boost::asio::io_context ctx;
    LogCapture quiet(common::LogLevel::Error);
    ::testing::internal::CaptureStderr();
    boost::asio::co_spawn(ctx, run_lite_dns_server(std::make_shared<SizedResolver>(100), {}, port, reporter),
                          boost::asio::detached);
    ctx.run_for(2s);
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string chain =
        fmt::format("DNS udp transport on 127.0.0.1:{} failed: UDP bind failed: Address already in use", port);
    EXPECT_EQ(reporter->exits, std::vector<std::string>{"proxy run exited with error: " + chain});
    EXPECT_EQ(reporter->pushes, std::vector<std::string>{"error|dns-proxy-lite|proxy exited: " + chain});
    EXPECT_NE(err.find("[dns-proxy-lite] error: proxy exited: " + chain + "\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace quarnel::dns::server_test

namespace quarnel::dns::server_test {
namespace {
using testing::RunningServer;
using testing::dig;

TEST(DnsServerWithDig, AnswersThroughHandlerCacheAndRace) {
  auto cache = std::make_shared<ResponseCache>();
  auto refused = std::make_shared<testing::ScriptedProvider>(
      "dig-refused", Script{.delay = 1ms, .rcode = ResponseCode::Refused}, cache);
  auto good = std::make_shared<testing::ScriptedProvider>("dig-good", Script{.delay = 30ms}, cache);
  auto registry = std::make_shared<UpstreamRegistry>(
      std::vector<std::shared_ptr<UpstreamProvider>>{refused, good}, cache);
  LogCapture quiet(common::LogLevel::Error);
  RunningServer server(registry);

  const std::string udp_port = std::to_string(server.port("udp 127.0.0.1"));
  std::string out = dig({"@127.0.0.1", "-p", udp_port, "example.com", "A"});
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("example.com.\t\t300\tIN\tA\t192.0.2.7"), std::string::npos) << out;
  EXPECT_EQ(good->started.load(), 1);

  // Over TCP, and over [::1]: served from the cache, the providers are not asked again.
  out = dig({"@127.0.0.1", "-p", std::to_string(server.port("tcp 127.0.0.1")), "+tcp", "EXAMPLE.com", "A"});
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("IN\tA\t192.0.2.7"), std::string::npos) << out;
  out = dig({"@::1", "-p", std::to_string(server.port("udp ::1")), "example.com", "A"});
  EXPECT_NE(out.find("IN\tA\t192.0.2.7"), std::string::npos) << out;
  out = dig({"@::1", "-p", std::to_string(server.port("tcp ::1")), "+tcp", "example.com", "A"});
  EXPECT_NE(out.find("IN\tA\t192.0.2.7"), std::string::npos) << out;
  EXPECT_EQ(good->started.load(), 1);
  EXPECT_EQ(refused->started.load(), 1);
}

TEST(DnsServerWithDig, RefusedThenNxdomain) {
  auto refused = std::make_shared<testing::ScriptedProvider>(
      "dig-nx-refused", Script{.delay = 1ms, .rcode = ResponseCode::Refused});
  auto nx = std::make_shared<testing::ScriptedProvider>("dig-nx",
                                                        Script{.delay = 30ms, .rcode = ResponseCode::NXDomain});
  LogCapture quiet(common::LogLevel::Error);
  RunningServer server(std::make_shared<UpstreamRegistry>(
      std::vector<std::shared_ptr<UpstreamProvider>>{refused, nx}, std::make_shared<ResponseCache>()));
  std::string out = dig({"@127.0.0.1", "-p", std::to_string(server.port("udp 127.0.0.1")), "nothing.example", "A"});
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
}

TEST(DnsServerWithDig, TruncatedUdpAnswerCarriesTheTcFlag) {
  RunningServer server(std::make_shared<SizedResolver>(1400));
  // +ignore: dig shows the truncated reply instead of retrying over TCP.
  std::string out = dig({"@127.0.0.1", "-p", std::to_string(server.port("udp 127.0.0.1")), "+ignore", "big.example",
                         "A"});
  EXPECT_NE(out.find("flags: qr tc rd"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarnel::dns::server_test

namespace quarnel::dns::server_test {
namespace {
using testing::RunningServer;
using testing::dig;

// Counts what reaches the resolver chain; answers like SizedResolver.
class CountingResolver final : public DnsResolver {
 public:
  Task<common::Result<Message>> resolve(Message query) override {
    calls.fetch_add(1);
    Message answer = make_response(query, ResponseCode::NoError);
    co_return answer;
  }
  std::atomic<int> calls{0};
};

// Waits (polling) for a counter to reach `want`.
bool reaches(const std::atomic<std::uint64_t>& counter, std::uint64_t want) {
  (void)common::testing::eventually([&] { return counter.load() >= want; });
  return counter.load() == want;
}

Bytes query_bytes(std::string_view name, RecordType type, std::uint16_t id, bool edns, bool rd = true) {
  Message q = make_query(N(name), type, id);
  q.header.recursion_desired = rd;
  if (edns) {
    q.edns = Edns{};
    q.edns->udp_payload_size = 1400;
  }
  return wire(q);
}

TEST(DnsServerInline, CacheHitsLeaveTheLoopAsTheHandlerWouldAnswerThem) {
  auto cache = std::make_shared<ResponseCache>();
  auto provider = std::make_shared<testing::ScriptedProvider>("inline-a", Script{}, cache);
  DnsServerOptions options;
  options.inline_cache = cache;
  options.udp_threads = 3;
  auto stats = options.stats;
  RunningServer server(registry_with(provider, cache), options);
  const std::uint16_t udp = server.port("udp 127.0.0.1");
  const std::uint16_t tcp = server.port("tcp 127.0.0.1");

  auto first = testing::udp_exchange(udp, query_bytes("www.example.com", RecordType::A, 1, false));
  ASSERT_TRUE(first);
  EXPECT_EQ(provider->started.load(), 1);
  EXPECT_EQ(stats->udp_resolved.load(), 1u);

  struct Case {
    const char* what;
    Bytes query;
  } cases[] = {
      {"same question", query_bytes("www.example.com", RecordType::A, 0x0101, false)},
      {"letter case randomised", query_bytes("wWw.eXaMple.COM", RecordType::A, 0x0202, false)},
      {"with EDNS", query_bytes("WWW.example.com", RecordType::A, 0x0303, true)},
      {"RD clear", query_bytes("www.example.com", RecordType::A, 0x0404, false, false)},
  };
  std::uint64_t inline_answers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto from_loop = testing::udp_exchange(udp, c.query);
    ASSERT_TRUE(from_loop);
    EXPECT_EQ(stats->udp_inline_answers.load(), ++inline_answers);
    // TCP goes through the handler (and the registry's cache lookup).
    auto from_handler = testing::tcp_send_raw(tcp, testing::frame(c.query));
    ASSERT_TRUE(from_handler.answer);
    EXPECT_EQ(*from_loop, *from_handler.answer);
    auto m = parse_message(*from_loop);
    ASSERT_TRUE(m);
    const std::size_t name_len = N("www.example.com").wire().size();
    EXPECT_EQ(Bytes(from_loop->begin(), from_loop->begin() + 2), Bytes(c.query.begin(), c.query.begin() + 2));
    EXPECT_EQ(Bytes(from_loop->begin() + 12, from_loop->begin() + 12 + name_len + 4),
              Bytes(c.query.begin() + 12, c.query.begin() + 12 + name_len + 4));
    EXPECT_EQ(m->edns.has_value(), view_simple_query(c.query)->has_opt);
    EXPECT_EQ(m->header.recursion_desired, (c.query[2] & 1) != 0);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].rdata, (Bytes{192, 0, 2, 7}));
  }
  EXPECT_EQ(provider->started.load(), 1);
  EXPECT_EQ(stats->udp_resolved.load(), 1u);
}

TEST(DnsServerInline, ResponsesAreDroppedAndOtherOpcodesGetNotImp) {
  auto resolver = std::make_shared<CountingResolver>();
  RunningServer server(resolver);
  const std::uint16_t udp = server.port("udp 127.0.0.1");
  const std::uint16_t tcp = server.port("tcp 127.0.0.1");
  Bytes response = query_bytes("a.example", RecordType::A, 0x1234, false);
  response[2] |= 0x80;
  EXPECT_FALSE(testing::udp_exchange(udp, response, 300ms));
  auto tcp_response = testing::tcp_send_raw(tcp, testing::frame(response));
  EXPECT_FALSE(tcp_response.answer);
  EXPECT_TRUE(tcp_response.closed);

  Bytes notify = query_bytes("a.example", RecordType::SOA, 0x1234, false);
  notify[2] = 0x21;  // opcode 4, RD
  const Bytes notimp = {0x12, 0x34, 0xA1, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
  auto r = testing::udp_exchange(udp, notify);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, notimp);
  auto t = testing::tcp_send_raw(tcp, testing::frame(notify));
  ASSERT_TRUE(t.answer);
  EXPECT_EQ(*t.answer, notimp);
  EXPECT_EQ(resolver->calls.load(), 0);
}

TEST(DnsServerInline, QueriesWaitingOnTheResolversAreBoundedAndCachedNamesStillAnswered) {
  auto cache = std::make_shared<ResponseCache>();
  cache->response_cache_insert(N("cached.example"), RecordType::A, [] {
    Message a = make_response(make_query(N("cached.example"), RecordType::A), ResponseCode::NoError);
    a.answers.push_back(make_a_record(N("cached.example"), 300, {192, 0, 2, 9}));
    return a;
  }());
  auto silent = std::make_shared<testing::ScriptedProvider>("silent", Script{.never = true});
  DnsServerOptions options;
  options.inline_cache = cache;
  options.udp_threads = 1;
  options.max_udp_in_flight = 4;
  options.handler.resolve_budget = 20s;
  auto stats = options.stats;
  LogCapture quiet(common::LogLevel::Error);
  RunningServer server(registry_with(silent, cache), options);
  const std::uint16_t udp = server.port("udp 127.0.0.1");

  auto flood = testing::udp_socket(false, udp, 2s);
  for (int i = 0; i < 50; ++i) {
    Bytes q = query_bytes("n" + std::to_string(i) + ".flood.example", RecordType::A, static_cast<std::uint16_t>(i), false);
    ASSERT_EQ(::send(flood.fd(), q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  }
  EXPECT_TRUE(reaches(stats->udp_dropped, 46)) << stats->udp_dropped.load();
  EXPECT_EQ(stats->udp_resolved.load(), 4u);
  auto hit = testing::udp_exchange(udp, query_bytes("cached.example", RecordType::A, 0x7777, false), 2s);
  ASSERT_TRUE(hit);
  auto m = parse_message(*hit);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 0x7777);
  EXPECT_EQ(m->answers.at(0).rdata, (Bytes{192, 0, 2, 9}));
}

// Two servers in one process, each with its owner's log: an inline answer
// reaches the log of the server that gave it, never the other's.
TEST(DnsServerInline, InlineAnswersReachTheirServersQueryLogOnly) {
  auto cache = std::make_shared<ResponseCache>();
  Message nx = make_response(make_query(N("gone.example"), RecordType::AAAA), ResponseCode::NXDomain);
  cache->response_cache_insert(N("gone.example"), RecordType::AAAA, nx);
  DnsServerOptions options;
  options.inline_cache = cache;
  // Gets the name as asked, as the handler's predicate does.
  options.handler.is_blocklisted = [](std::string_view d) { return d == "Gone.Example."; };
  DnsServerOptions other_options = options;
  options.handler.query_log = std::make_shared<DnsQueryLog>();
  other_options.handler.query_log = std::make_shared<DnsQueryLog>();
  RunningServer server(std::make_shared<CountingResolver>(), options);
  RunningServer other(std::make_shared<CountingResolver>(), other_options);
  auto r = testing::udp_exchange(server.port("udp 127.0.0.1"), query_bytes("Gone.Example", RecordType::AAAA, 5, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(parse_message(*r)->header.rcode, ResponseCode::NXDomain);
  {
    auto guard = options.handler.query_log->lock();
    ASSERT_EQ(guard.entries.size(), 1u);
    EXPECT_EQ(guard.entries[0].domain, "Gone.Example.");
    EXPECT_EQ(guard.entries[0].query_type, "AAAA");
    EXPECT_EQ(guard.entries[0].status, "blocked");
    EXPECT_EQ(guard.entries[0].latency_ms, 0u);
  }
  EXPECT_TRUE(other_options.handler.query_log->lock().entries.empty());
  ASSERT_TRUE(testing::udp_exchange(other.port("udp 127.0.0.1"), query_bytes("gone.example", RecordType::AAAA, 6, true)));
  EXPECT_EQ(other_options.handler.query_log->lock().entries.size(), 1u);
  EXPECT_EQ(options.handler.query_log->lock().entries.size(), 1u);
}

// Stands in for the block lists: NXDOMAIN for "blocked.example" written from
// the query's bytes, "fresh.example" always resolved, the rest passed on.
class TestBlockResponder final : public InlineResponder {
 public:
  Verdict answer_inline(const QueryView& q, std::span<std::uint8_t> out, std::size_t& length) noexcept override {
    const std::string_view name = q.name_wire();
    if (name == N("fresh.example").wire()) return Verdict::Resolve;
    if (name != N("blocked.example").wire()) return Verdict::Pass;
    length = q.bytes.size();
    if (out.data() != q.bytes.data()) std::copy(q.bytes.begin(), q.bytes.end(), out.begin());
    out[2] |= 0x80;
    out[3] = 0x03;
    return Verdict::Answered;
  }
};

TEST(DnsServerInline, BlockListSeamAnswersBeforeTheCache) {
  auto cache = std::make_shared<ResponseCache>();
  for (const char* name : {"blocked.example", "fresh.example"}) {
    Message a = make_response(make_query(N(name), RecordType::A), ResponseCode::NoError);
    a.answers.push_back(make_a_record(N(name), 300, {192, 0, 2, 1}));
    cache->response_cache_insert(N(name), RecordType::A, a);
  }
  auto resolver = std::make_shared<CountingResolver>();
  DnsServerOptions options;
  options.inline_cache = cache;
  options.inline_responder = std::make_shared<TestBlockResponder>();
  options.handler.query_log = std::make_shared<DnsQueryLog>();
  RunningServer server(resolver, options);
  const std::uint16_t udp = server.port("udp 127.0.0.1");

  auto blocked = testing::udp_exchange(udp, query_bytes("blocked.example", RecordType::A, 1, false));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(parse_message(*blocked)->header.rcode, ResponseCode::NXDomain);
  auto fresh = testing::udp_exchange(udp, query_bytes("fresh.example", RecordType::A, 2, false));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(parse_message(*fresh)->answers.empty());  // the resolver's answer, not the cached one
  EXPECT_EQ(resolver->calls.load(), 1);
  // Both are logged; in which order depends on when the receive thread's
  // records are collected (both may carry the same millisecond).
  auto guard = options.handler.query_log->lock();
  std::map<std::string, std::string> status;
  for (const auto& e : guard.entries) status[e.domain] = e.status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"blocked.example.", "blocked"}, {"fresh.example.", "ok"}}));
}

TEST(DnsServerInline, CachedAnswerOver512BytesGetsTheTruncatedReply) {
  auto cache = std::make_shared<ResponseCache>();
  Message big = make_response(make_query(N("many.example"), RecordType::A), ResponseCode::NoError);
  for (std::uint8_t i = 0; i < 40; ++i) big.answers.push_back(make_a_record(N("many.example"), 300, {192, 0, 2, i}));
  ASSERT_GT(serialize_message(big)->size(), 512u);
  cache->response_cache_insert(N("many.example"), RecordType::A, big);
  DnsServerOptions options;
  options.inline_cache = cache;
  auto stats = options.stats;
  auto resolver = std::make_shared<CountingResolver>();
  RunningServer server(resolver, options);
  Bytes query = query_bytes("Many.Example", RecordType::A, 0x0BAD, true);
  auto r = testing::udp_exchange(server.port("udp 127.0.0.1"), query);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *build_truncated_reply(query));
  EXPECT_EQ(stats->udp_inline_answers.load(), 1u);
  EXPECT_EQ(resolver->calls.load(), 0);
}

TEST(DnsServerInline, EveryReceiveThreadAnswers) {
  auto cache = std::make_shared<ResponseCache>();
  Message a = make_response(make_query(N("spread.example"), RecordType::A), ResponseCode::NoError);
  a.answers.push_back(make_a_record(N("spread.example"), 300, {192, 0, 2, 3}));
  cache->response_cache_insert(N("spread.example"), RecordType::A, a);
  DnsServerOptions options;
  options.inline_cache = cache;
  options.udp_threads = 4;
  auto stats = options.stats;
  RunningServer server(std::make_shared<CountingResolver>(), options);
  for (bool v6 : {false, true}) {
    const std::uint16_t udp = server.port(v6 ? "udp ::1" : "udp 127.0.0.1");
    // Many source ports, so the kernel spreads them over the four sockets.
    for (int i = 0; i < 64; ++i) {
      auto r = testing::udp_exchange(udp, query_bytes("spread.example", RecordType::A, static_cast<std::uint16_t>(i),
                                                      false), 2s, v6);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(parse_message(*r)->header.id, i);
    }
  }
  EXPECT_EQ(stats->udp_inline_answers.load(), 128u);
}

}  // namespace
}  // namespace quarnel::dns::server_test
