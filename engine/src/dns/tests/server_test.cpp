#include "dns/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "dns/codec.h"
#include "dns/replies.h"
#include "dns/upstream_registry.h"
#include "dns_client.h"
#include "test_support.h"

namespace quarnel::dns {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::N;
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

// The server on loopback ports chosen by the system, driven by two runtime
// threads, stopped through its cancellation token.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<DnsResolver> resolver, DnsServerOptions options = {}, std::uint16_t port = 0)
      : work_(ctx_.get_executor()) {
    options.on_listening = [this](std::string_view transport, std::string_view ip, std::uint16_t p) {
      std::lock_guard lock(mu_);
      ports_[std::string(transport) + " " + std::string(ip)] = p;
      cv_.notify_all();
    };
    boost::asio::co_spawn(ctx_, start_dns_server(std::move(resolver), token_, ok_, port, std::move(options)),
                          [this](std::exception_ptr) {
                            std::lock_guard lock(mu_);
                            ended_ = true;
                            cv_.notify_all();
                          });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~RunningServer() {
    stop();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Port of "udp 127.0.0.1", "tcp ::1" ...; 0 when it never came up.
  std::uint16_t port(const std::string& key, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return ports_.contains(key) || ended_; });
    return ports_.contains(key) ? ports_[key] : 0;
  }
  bool wait_ended(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return ended_; });
  }
  void stop() {
    token_.cancel();
    wait_ended();
  }
  bool proxy_ok() const { return ok_->load(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  common::CancellationToken token_;
  std::shared_ptr<std::atomic<bool>> ok_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::uint16_t> ports_;
  bool ended_ = false;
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
  auto idle = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), Bytes{}, 5s);  // sends nothing
  EXPECT_TRUE(idle.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Half a length prefix, then silence: closed as well.
  auto half = testing::tcp_send_raw(server.port("tcp 127.0.0.1"), Bytes{0}, 5s);
  EXPECT_TRUE(half.closed);
  EXPECT_FALSE(half.answer);
}

TEST(DnsServer, TcpConnectionsAreCapped) {
  DnsServerOptions options;
  options.max_tcp_connections = 2;
  options.tcp_idle_timeout = 10s;
  RunningServer server(std::make_shared<SizedResolver>(100), options);
  std::uint16_t port = server.port("tcp 127.0.0.1");
  auto first = testing::tcp_connect(port, 2s);
  auto second = testing::tcp_connect(port, 2s);
  ASSERT_TRUE(first.ok() && second.ok());
  // The listener accepts in connection order, so these two hold both places.
  auto third = testing::tcp_send_raw(port, Bytes{}, 2s);
  EXPECT_TRUE(third.closed);
  // The two open ones are still served.
  Bytes query = testing::frame(wire(make_query(N("a.example"), RecordType::A, 9)));
  ASSERT_EQ(::send(first.fd(), query.data(), query.size(), MSG_NOSIGNAL), static_cast<ssize_t>(query.size()));
  std::uint8_t len[2];
  EXPECT_TRUE(testing::read_exact(first.fd(), len, 2));
  // Once one closes, a new connection is taken again.
  first = testing::Socket();
  testing::TcpOutcome fourth;
  for (int attempt = 0; attempt < 50 && !fourth.answer; ++attempt) {
    fourth = testing::tcp_send_raw(port, query, 2s);
    if (!fourth.answer) std::this_thread::sleep_for(20ms);  // the answered task may still be ending
  }
  EXPECT_TRUE(fourth.answer);
}

bool can_bind(bool udp, bool v6, std::uint16_t port) {
  testing::Socket s(::socket(v6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0));
  int one = 1;
  if (!udp) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len;
  auto addr = testing::loopback(v6, port, len);
  return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

TEST(DnsServer, CancellationStopsEveryListener) {
  std::map<std::string, std::uint16_t> ports;
  {
    RunningServer server(std::make_shared<SizedResolver>(100));
    for (const char* key : {"udp 127.0.0.1", "tcp 127.0.0.1", "udp ::1", "tcp ::1"}) {
      ports[key] = server.port(key);
      ASSERT_NE(ports[key], 0) << key;
      EXPECT_FALSE(can_bind(std::string(key).starts_with("udp"), std::string(key).ends_with("::1"), ports[key]))
          << key;
    }
    server.stop();  // returns once the server task has ended
    EXPECT_TRUE(server.proxy_ok());  // a cancelled server is not a failed one
    for (auto& [key, port] : ports)
      EXPECT_TRUE(can_bind(key.starts_with("udp"), key.ends_with("::1"), port)) << key << " still bound";
  }
}

TEST(DnsServer, BindFailureEndsTheServerWithTheTransportNamed) {
  // Hold a UDP port so the server's UDP bind fails there.
  testing::Socket holder(::socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t len;
  auto addr = testing::loopback(false, 0, len);
  ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&bound), &blen);
  const std::uint16_t port = ntohs(bound.sin_port);

  LogCapture log(common::LogLevel::Error);
  RunningServer server(std::make_shared<SizedResolver>(100), {}, port);
  ASSERT_TRUE(server.wait_ended());
  EXPECT_FALSE(server.proxy_ok());
  EXPECT_EQ(log.matching("[quarnel_engine::bootstrap] error: DNS proxy exited: "),
            std::vector<std::string>{fmt::format(
                "[quarnel_engine::bootstrap] error: DNS proxy exited: DNS udp transport on 127.0.0.1:{} failed", port)});
  // Every listener it started is gone again.
  EXPECT_TRUE(can_bind(false, false, port));
  EXPECT_TRUE(can_bind(false, true, port));
  EXPECT_TRUE(can_bind(true, true, port));
}

TEST(DnsServer, ServeDnsErrorCarriesTheBindCause) {
  testing::Socket holder(::socket(AF_INET, SOCK_STREAM, 0));
  socklen_t len;
  auto addr = testing::loopback(false, 0, len);
  ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(holder.fd(), 1), 0);
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&bound), &blen);
  const std::uint16_t port = ntohs(bound.sin_port);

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
}  // namespace quarnel::dns

namespace quarnel::dns {
namespace {

// dig (bind9-dnsutils, installed by bootstrap) against the running server.
std::string dig(std::vector<std::string> args) {
  os::PosixProcessRunner runner;
  std::vector<std::string> argv = {"dig", "+tries=1", "+time=3"};
  argv.insert(argv.end(), args.begin(), args.end());
  os::RunOptions options;
  options.timeout = std::chrono::seconds(20);
  auto out = runner.run(argv, options);
  if (!out) return "dig could not run: " + out.error().message;
  return out->out;
}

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
}  // namespace quarnel::dns
