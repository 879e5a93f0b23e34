#include "monitors/siem_forwarder.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "monitors/tests/forward_peers.h"
#include "monitors/tests/monitor_test_support.h"

namespace quarnel::monitors {
namespace {

using namespace std::chrono_literals;
using testing::flow_event;
using testing::shared;

std::string cef(const wire::WirePacketEvent& e, std::string_view channel = "") {
  std::string out;
  append_cef_line(out, e, channel);
  return out;
}

TEST(SiemCef, LineLayoutAndEscaping) {
  struct Case {
    std::string name;
    wire::WirePacketEvent event;
    std::string channel;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"plain drop", flow_event(), "",
                   "<134>CEF:0|Quarnel|Quarnel Firewall|1.0|Drop|Drop flow|7|src=10.0.0.5 dst=203.0.113.7 dpt=443 "
                   "proto=TCP act=Drop deviceDirection=1"});
  auto inbound = flow_event("drop");
  inbound.direction = "INBOUND";
  cases.push_back({"inbound, lower-case verdict", inbound, "",
                   "<134>CEF:0|Quarnel|Quarnel Firewall|1.0|drop|drop flow|3|src=10.0.0.5 dst=203.0.113.7 dpt=443 "
                   "proto=TCP act=drop deviceDirection=0"});
  auto escaped = flow_event("Bl|ock");
  escaped.process_path = "C:\\Apps\\a=b.exe";
  escaped.domain = "x=y.example";
  cases.push_back({"escapes", escaped, "local\\7=x",
                   "<134>CEF:0|Quarnel|Quarnel Firewall|1.0|Bl\\|ock|Bl\\|ock flow|3|src=10.0.0.5 dst=203.0.113.7 "
                   "dpt=443 proto=TCP act=Bl|ock deviceDirection=1 sproc=C:\\\\Apps\\\\a\\=b.exe dhost=x\\=y.example "
                   "cs1Label=channel cs1=local\\\\7\\=x"});
  // No event text can start a second line (a forged event at the receiver).
  auto forged = flow_event("Accept\n<134>CEF:0|Forged");
  forged.src = "10.0.0.5:1\r\nX";
  forged.domain = "a.example\nb";
  forged.process_path = "p\r";
  forged.protocol = "TCP\n";
  cases.push_back({"line breaks", forged, "c\n",
                   "<134>CEF:0|Quarnel|Quarnel Firewall|1.0|Accept <134>CEF:0\\|Forged|Accept <134>CEF:0\\|Forged "
                   "flow|3|src=10.0.0.5 dst=203.0.113.7 dpt=443 proto=TCP  act=Accept <134>CEF:0|Forged "
                   "deviceDirection=1 sproc=p  dhost=a.example b cs1Label=channel cs1=c "});
  auto v6 = flow_event("Accept");
  v6.src = "[2001:db8::5]:51000";
  v6.dst = "[2001:db8::7]:443";
  v6.direction.reset();
  cases.push_back({"bracketed IPv6", v6, "",
                   "<134>CEF:0|Quarnel|Quarnel Firewall|1.0|Accept|Accept flow|3|src=2001:db8::5 dst=2001:db8::7 "
                   "dpt=443 proto=TCP act=Accept deviceDirection=1"});
  for (const auto& c : cases) EXPECT_EQ(cef(c.event, c.channel), c.want) << c.name;
  // The "forged" line: the wrong src text (a port and more) stays in one line.
  EXPECT_EQ(cef(forged).find('\n'), std::string::npos);
}

TEST(SiemCef, EscapingFunctionsAndAddresses) {
  EXPECT_EQ(cef_escape_header("a\\b|c=d\r\n"), "a\\\\b\\|c=d  ");
  EXPECT_EQ(cef_escape_extension("a\\b|c=d\r\n"), "a\\\\b|c\\=d  ");
  const std::vector<std::pair<std::string_view, std::string_view>> addresses = {
      {"10.0.0.5:51000", "10.0.0.5"}, {"[2001:db8::1]:443", "2001:db8::1"}, {"10.0.0.5", "10.0.0.5"},
      {"2001:db8::1", "2001:db8::1"}, {"[2001:db8::1", "2001:db8::1"},      {"", ""}};
  for (const auto& [text, want] : addresses) EXPECT_EQ(event_address(text), want) << text;
  EXPECT_EQ(siem_format_for("elastic_ecs"), SiemFormat::ElasticEcs);
  EXPECT_EQ(siem_format_for("splunk_hec"), SiemFormat::SplunkHec);
  EXPECT_EQ(siem_format_for("cef"), SiemFormat::Cef);
  EXPECT_EQ(siem_format_for("Elastic_ECS"), SiemFormat::Cef);
}

TEST(SiemHttpFormats, EcsDocumentAndHecObject) {
  auto e = flow_event("Block");
  e.src = "[2001:db8::5]:51000";
  e.domain = "Example.ORG";
  e.l7_protocol = "Http";
  e.process_path = "C:\\App\\a.exe";
  std::string bulk;
  append_ecs_bulk_item(bulk, e, "pipe-1");
  EXPECT_EQ(bulk,
            "{\"index\":{}}\n"
            "{\"@timestamp\":1700000000123,\"destination\":{\"domain\":\"Example.ORG\",\"ip\":\"203.0.113.7\",\"port\":443},"
            "\"ecs\":{\"version\":\"8.11.0\"},\"event\":{\"action\":\"Block\",\"category\":[\"network\"],\"kind\":\"event\"},"
            "\"labels\":{\"pipeline\":\"pipe-1\"},\"network\":{\"direction\":\"outbound\",\"protocol\":\"http\","
            "\"transport\":\"tcp\"},\"process\":{\"executable\":\"C:\\\\App\\\\a.exe\"},\"source\":{\"ip\":\"2001:db8::5\"}}\n");
  bulk.clear();
  append_ecs_bulk_item(bulk, flow_event(), "");
  EXPECT_EQ(bulk,
            "{\"index\":{}}\n"
            "{\"@timestamp\":1700000000123,\"destination\":{\"ip\":\"203.0.113.7\",\"port\":443},"
            "\"ecs\":{\"version\":\"8.11.0\"},\"event\":{\"action\":\"Drop\",\"category\":[\"network\"],\"kind\":\"event\"},"
            "\"network\":{\"direction\":\"outbound\",\"transport\":\"tcp\"},\"source\":{\"ip\":\"10.0.0.5\"}}\n");
  EXPECT_EQ(siem_hec_event(e, "main"),
            "{\"event\":{\"action\":\"Block\",\"app\":\"Http\",\"dest_host\":\"Example.ORG\",\"dest_port\":443,"
            "\"direction\":\"Outbound\",\"dst\":\"203.0.113.7\",\"process\":\"C:\\\\App\\\\a.exe\",\"src\":\"2001:db8::5\","
            "\"transport\":\"TCP\"},\"index\":\"main\",\"sourcetype\":\"quarnel:flow\"}");
  EXPECT_EQ(siem_hec_event(flow_event(), ""),
            "{\"event\":{\"action\":\"Drop\",\"dest_port\":443,\"direction\":\"Outbound\",\"dst\":\"203.0.113.7\","
            "\"src\":\"10.0.0.5\",\"transport\":\"TCP\"},\"sourcetype\":\"quarnel:flow\"}");
}

std::vector<wire::SharedPacketEvent> batch_of(std::size_t n, std::size_t domain_bytes = 0) {
  std::vector<wire::SharedPacketEvent> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = flow_event(i % 2 ? "Accept" : "Drop");
    e.dst_port = static_cast<std::uint16_t>(1000 + i);
    e.process_path = "C:\\Apps\\app" + std::to_string(i) + ".exe";
    if (domain_bytes) e.domain = std::string(domain_bytes, 'd') + std::to_string(i) + ".example";
    out.push_back(shared(std::move(e)));
  }
  return out;
}

std::string joined_lines(const std::vector<wire::SharedPacketEvent>& batch, std::string_view channel) {
  std::string out;
  for (const auto& e : batch) out += cef(*e, channel) + "\n";
  return out;
}

// rsyslog logs every CEF line byte for byte, over TCP and over UDP, also
// when a UDP batch is larger than one datagram could carry.
TEST(SiemCefDelivery, RsyslogLogsEveryLineByteForByte) {
  testing::Rsyslog rsyslog;
  ASSERT_TRUE(rsyslog.ready()) << "rsyslogd did not start";
  const auto net = testing::loopback_net({"siem.test"});
  const auto tcp_batch = batch_of(5);
  const auto udp_batch = batch_of(300, 400);  // about 150 kB: more than one datagram could carry
  SiemDestination tcp{"cef", "tcp://siem.test:" + std::to_string(rsyslog.tcp_port()), "", "local7", 100};
  SiemDestination udp{"cef", "udp://siem.test:" + std::to_string(rsyslog.udp_port()), "", "", 100};
  auto sent_tcp = transmit_batch(tcp, tcp_batch, net);
  ASSERT_TRUE(sent_tcp.ok()) << sent_tcp.error;
  EXPECT_EQ(sent_tcp.delivered(5), 5u);
  const std::string want_tcp = joined_lines(tcp_batch, "local7");
  ASSERT_EQ(rsyslog.logged(5), want_tcp);
  // A hundred datagrams at a time: more at once can overflow the loopback
  // socket's buffer before rsyslog reads them (UDP may lose them).
  for (std::size_t at = 0; at < udp_batch.size(); at += 100) {
    auto sent_udp = transmit_batch(udp, std::span(udp_batch).subspan(at, 100), net);
    ASSERT_TRUE(sent_udp.ok()) << sent_udp.error;
    EXPECT_EQ(sent_udp.cut, 0u);
    ASSERT_TRUE(testing::wait_for([&] { return rsyslog.lines_now() >= 5 + at + 100; })) << at;
  }
  EXPECT_EQ(rsyslog.logged(305), want_tcp + joined_lines(udp_batch, ""));
}

TEST(SiemCefDelivery, FailureTexts) {
  const auto net = testing::loopback_net({"siem.test"});
  const auto batch = batch_of(2);
  const auto closed = testing::free_port(SOCK_STREAM);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tls://siem.test:6514", "transmit_batch: unsupported scheme 'tls'"},
      {"https://siem.test", "transmit_batch: unsupported scheme 'https'"},
      {"tcp://127.0.0.1:514", "endpoint host '127.0.0.1' is an internal/reserved address and is not allowed "
                              "(loopback, link-local, private, or cloud-metadata destinations are blocked)"},
      {"tcp://nowhere.test:514", "resolve nowhere.test:514: Name or service not known"},
      {"tcp://siem.test:" + std::to_string(closed),
       "tcp connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {"tcp://nowhere.test/x?token=s3cret", "resolve nowhere.test:514: Name or service not known"},
      {"tcp://user:pw@siem.test", "endpoint must not carry user information (got 'tcp://***@siem.test')"},
  };
  for (const auto& [endpoint, want] : cases) {
    auto got = transmit_batch({"cef", endpoint, "", "", 10}, batch, net);
    ASSERT_FALSE(got.ok()) << endpoint;
    EXPECT_EQ(got.error, want) << endpoint;
    EXPECT_EQ(got.undelivered, (std::vector<std::size_t>{0, 1})) << endpoint;
  }
}

// A receiver that accepts and never reads: the write gives up in time.
TEST(SiemCefDelivery, StalledTcpReceiverDoesNotHoldTheForwarder) {
  testing::LoopbackListener stalled;  // completes connections, never reads
  auto net = testing::loopback_net({"siem.test"});
  net.http_timeout = 300ms;
  const auto batch = batch_of(40000, 400);  // about 20 MB: far more than the socket buffers hold
  auto got = transmit_batch({"cef", "tcp://siem.test:" + std::to_string(stalled.port), "", "", 1}, batch, net);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error, "tcp write: timed out (the receiver stopped reading)");
  // What the socket took counts as delivered, whole lines only; the rest is
  // what a retry sends.
  ASSERT_FALSE(got.undelivered.empty());
  EXPECT_EQ(got.undelivered.back(), batch.size() - 1);
  EXPECT_EQ(got.undelivered.size(), batch.size() - got.undelivered.front());
  EXPECT_GT(got.undelivered.front(), 0u) << "the socket buffers took some lines";
}

// A stopping forwarder ends a write to a receiver that stopped reading as
// soon as the socket takes no more, not at the write's time limit (30 s
// here); the lines the socket took count as delivered.
TEST(SiemCefDelivery, AStopEndsAStalledTcpWrite) {
  testing::LoopbackListener stalled;
  auto net = testing::loopback_net({"siem.test"});
  net.http_timeout = 30s;
  auto abort = std::make_shared<std::atomic<bool>>(true);
  net.abort = abort;
  const auto batch = batch_of(40000, 400);
  auto got = transmit_batch({"cef", "tcp://siem.test:" + std::to_string(stalled.port), "", "", 1}, batch, net);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error, "tcp write: the forwarder is stopping");
  ASSERT_FALSE(got.undelivered.empty());
  EXPECT_GT(got.undelivered.front(), 0u);
  EXPECT_EQ(got.undelivered.size(), batch.size() - got.undelivered.front());
}

struct SiemFlushTest : ::testing::Test {
  std::shared_ptr<state::SharedShellState> shell = std::make_shared<state::SharedShellState>();
  state::ForwardingSwitches switches;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  common::CancellationToken token;
  SiemForwarderOptions options() {
    SiemForwarderOptions o;
    o.shell = shell;
    o.switches = &switches;
    o.clock = clock;
    o.retry_backoff = 1ms;
    o.idle_flush = 100ms;
    return o;
  }
  void configure(const std::string& id, state::SiemConfig c) { shell->lock()->siem_configs[id] = std::move(c); }
  state::SiemStats stats(const std::string& id) { return shell->lock()->siem_stats[id]; }
};

TEST_F(SiemFlushTest, RetriesBackOffAndEveryStatistic) {
  testing::Rsyslog rsyslog;
  ASSERT_TRUE(rsyslog.ready());
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  clock->set_wall_ns(1'700'000'000'000'000'000);
  configure("cef", {true, "tcp://siem.test:" + std::to_string(rsyslog.tcp_port()), "", "", 10});
  configure("tls-one", {true, "tls://siem.test", "", "", 10});
  configure("off", {false, "tcp://siem.test:1", "", "", 10});
  configure("empty", {true, "", "", "", 10});
  switches.siem_queue_depth = 17;
  const auto batch = batch_of(3);
  flush_siem_batch(batch, o, token);
  state::SiemStats ok;
  ok.forwarded = 3;
  ok.last_ok = 1'700'000'000'000;
  ok.attempts = 1;
  ok.queue_depth = 17;
  EXPECT_EQ(stats("cef"), ok);
  state::SiemStats failed;
  failed.dropped = 3;
  failed.last_err = "transmit_batch: unsupported scheme 'tls'";
  failed.attempts = 3;
  failed.retries = 2;
  failed.consecutive_failures = 1;
  failed.queue_depth = 17;
  EXPECT_EQ(stats("tls-one"), failed);
  EXPECT_FALSE(shell->lock()->siem_stats.contains("off"));
  EXPECT_FALSE(shell->lock()->siem_stats.contains("empty"));
  rsyslog.logged(3);

  // A second failing flush adds up; a later success clears the error and
  // the run of failures.
  flush_siem_batch(batch, o, token);
  EXPECT_EQ(stats("tls-one").consecutive_failures, 2u);
  EXPECT_EQ(stats("tls-one").attempts, 6u);
  EXPECT_EQ(stats("tls-one").dropped, 6u);
  configure("tls-one", {true, "tcp://siem.test:" + std::to_string(rsyslog.tcp_port()), "", "", 10});
  clock->set_wall_ns(1'700'000'000'500'000'000);
  flush_siem_batch(batch, o, token);
  const auto healed = stats("tls-one");
  EXPECT_EQ(healed.consecutive_failures, 0u);
  EXPECT_EQ(healed.last_err, std::nullopt);
  EXPECT_EQ(healed.last_ok, 1'700'000'000'500u);
  EXPECT_EQ(healed.forwarded, 3u);
  EXPECT_EQ(healed.attempts, 7u);
  EXPECT_EQ(healed.retries, 4u);
  EXPECT_EQ(rsyslog.logged(12).size(), joined_lines(batch, "").size() * 4);
}

// Three attempts with 150 ms, then 300 ms between them; a stop cuts the
// waits short: with a back-off of a minute, a stopped flush makes its first
// attempt and returns long before its first wait could have ended.
TEST_F(SiemFlushTest, BackOffBetweenAttempts) {
  auto o = options();
  o.retry_backoff = 150ms;
  o.net = testing::loopback_net({});
  configure("cef", {true, "tls://siem.test", "", "", 1});
  auto start = std::chrono::steady_clock::now();
  flush_siem_batch(batch_of(1), o, token);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 30s) << "waits of milliseconds, not seconds";
  EXPECT_EQ(stats("cef").attempts, 3u);
  common::CancellationToken stopped;
  stopped.cancel();
  o.retry_backoff = 60s;
  start = std::chrono::steady_clock::now();
  flush_siem_batch(batch_of(1), o, stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, o.retry_backoff / 2);
  EXPECT_EQ(stats("cef").attempts, 4u) << "the first attempt is made, the retries are not";
  EXPECT_EQ(stats("cef").dropped, 2u);
}

TEST_F(SiemFlushTest, APoisonedLockDropsTheBatchAndCountersSaturate) {
  auto o = options();
  o.net = testing::loopback_net({});
  configure("cef", {true, "tls://siem.test", "", "", 1});
  shell->lock()->siem_stats["cef"].dropped = std::numeric_limits<std::uint64_t>::max() - 1;
  shell->poison();
  flush_siem_batch(batch_of(2), o, token);
  shell->clear_poison();
  EXPECT_EQ(stats("cef").attempts, 0u);
  flush_siem_batch(batch_of(2), o, token);
  EXPECT_EQ(stats("cef").dropped, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(SiemFlushTest, HttpFormatsReachThePythonReceiverOverTls) {
  common::testing::TestCa ca;
  testing::HttpReceiver receiver(&ca);
  ASSERT_GT(receiver.port(), 0) << "python3 receiver did not start";
  auto o = options();
  o.net = testing::loopback_net({"siem.test"}, ca.cert_pem());
  const std::string base = "https://siem.test:" + std::to_string(receiver.port());
  configure("splunk_hec", {true, base, "hec-token", "main", 10});
  configure("elastic_ecs", {true, base + "/logs//", "api-key", "", 10});
  receiver.set_status(202);
  auto batch = batch_of(2);
  flush_siem_batch(batch, o, token);
  ASSERT_TRUE(receiver.wait_requests(2));
  const auto requests = receiver.requests();
  const auto& bulk = requests[0]["path"] == "/logs/_bulk" ? requests[0] : requests[1];
  const auto& hec = requests[0]["path"] == "/logs/_bulk" ? requests[1] : requests[0];
  EXPECT_EQ(bulk["path"], "/logs/_bulk");
  EXPECT_EQ(bulk["headers"]["authorization"], "ApiKey api-key");
  EXPECT_EQ(bulk["headers"]["content-type"], "application/x-ndjson");
  ASSERT_EQ(bulk["lines"].size(), 4u);
  EXPECT_EQ(bulk["lines"][0], nlohmann::json::parse(R"({"index":{}})"));
  EXPECT_EQ(bulk["lines"][1]["destination"]["port"], 1000);
  EXPECT_EQ(bulk["lines"][3]["event"]["action"], "Accept");
  EXPECT_EQ(hec["path"], "/services/collector/event");
  EXPECT_EQ(hec["headers"]["authorization"], "Splunk hec-token");
  ASSERT_EQ(hec["lines"].size(), 2u);
  EXPECT_EQ(hec["lines"][1]["index"], "main");
  EXPECT_EQ(hec["lines"][1]["event"]["dest_port"], 1001);
  EXPECT_EQ(stats("splunk_hec").forwarded, 2u);
  EXPECT_EQ(stats("elastic_ecs").forwarded, 2u);

  // Statuses outside 2xx and a bulk answer with item errors fail.
  receiver.set_status(300);
  flush_siem_batch(batch, o, token);
  EXPECT_EQ(stats("splunk_hec").last_err, base + "/services/collector/event returned HTTP 300");
  EXPECT_EQ(stats("elastic_ecs").last_err, base + "/logs/_bulk returned HTTP 300");
  EXPECT_EQ(stats("elastic_ecs").attempts, 4u);
  receiver.set_status(200);
  receiver.set_bulk_errors();  // the first item of every request fails
  const auto bulk_documents = [&] {
    std::vector<std::size_t> out;
    for (const auto& r : receiver.requests())
      if (r["path"] == "/logs/_bulk") out.push_back(r["lines"].size() / 2);
    return out;
  };
  const auto before = receiver.requests().size();
  const auto bulk_before = bulk_documents().size();
  flush_siem_batch(batch, o, token);
  // The second item went through; only the failing first one is retried.
  EXPECT_EQ(stats("elastic_ecs").last_err, base + "/logs/_bulk returned HTTP 200 with item errors (1 of 1 items failed)");
  EXPECT_EQ(stats("elastic_ecs").dropped, 3u);
  EXPECT_EQ(stats("elastic_ecs").forwarded, 3u);
  auto documents = bulk_documents();
  documents.erase(documents.begin(), documents.begin() + static_cast<std::ptrdiff_t>(bulk_before));
  EXPECT_EQ(documents, (std::vector<std::size_t>{2, 1, 1})) << "each retry carries only the failed item";
  EXPECT_EQ(receiver.requests().size(), before + 4) << "three bulk attempts, one HEC request";
  EXPECT_EQ(stats("splunk_hec").last_err, std::nullopt);
  // Tokens never reach a text.
  for (const auto& id : {"splunk_hec", "elastic_ecs"}) {
    const auto err = stats(id).last_err.value_or("");
    EXPECT_EQ(err.find("token"), std::string::npos);
    EXPECT_EQ(err.find("api-key"), std::string::npos);
  }
}

TEST_F(SiemFlushTest, HttpRefusalTexts) {
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tcp://siem.test", "HTTP SIEM destination needs an http(s):// endpoint (got 'tcp://')"},
      {"http://10.0.0.9/x", "endpoint host '10.0.0.9' is an internal/reserved address and is not allowed (loopback, "
                            "link-local, private, or cloud-metadata destinations are blocked)"},
      {"http://siem.test:" + std::to_string(testing::free_port(SOCK_STREAM)) + "/?key=s3cret", ""},
  };
  for (const auto& [endpoint, want] : cases) {
    auto got = transmit_http_batch({"splunk_hec", endpoint, "tok", "", 1}, SiemFormat::SplunkHec, batch_of(1), o.net);
    ASSERT_FALSE(got.ok()) << endpoint;
    if (!want.empty()) {
      EXPECT_EQ(got.error, want);
    }
    EXPECT_EQ(got.error.find("s3cret"), std::string::npos) << got.error;
  }
}

TEST_F(SiemFlushTest, CollectorFlushesAtTheThresholdOrWhenIdleAndCountsTheQueue) {
  testing::Rsyslog rsyslog;
  ASSERT_TRUE(rsyslog.ready());
  auto o = options();
  o.idle_flush = 300ms;
  o.net = testing::loopback_net({"siem.test"});
  configure("a", {true, "tcp://siem.test:" + std::to_string(rsyslog.tcp_port()), "", "", 10});
  configure("b", {true, "tcp://siem.test:" + std::to_string(rsyslog.tcp_port()), "", "", 500});
  state::recompute_siem_switches(shell->lock()->siem_configs, switches);
  ASSERT_EQ(switches.siem_flush_threshold.load(), 10u);
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(kSiemChannelCapacity);
  common::CancellationToken stop;
  std::thread forwarder([&, rx = std::move(rx)]() mutable { run_siem_forwarder(std::move(rx), o, stop); });
  // Producers count what the channel accepted; the forwarder takes it off.
  for (const auto& e : batch_of(25)) {
    switches.siem_queue_depth.fetch_add(1);  // before the send, as the engine bridge counts
    ASSERT_TRUE(tx.try_send(e));
  }
  ASSERT_TRUE(testing::wait_for([&] { return stats("a").forwarded == 20; }));
  EXPECT_EQ(stats("a").attempts, 2u) << "two threshold flushes of 10";
  // The last 5 go after the idle interval.
  ASSERT_TRUE(testing::wait_for([&] { return stats("a").forwarded == 25; }));
  EXPECT_EQ(stats("a").attempts, 3u);
  EXPECT_EQ(switches.siem_queue_depth.load(), 0u);
  EXPECT_EQ(stats("b").forwarded, 25u);
  // A threshold of 0 flushes after every event.
  switches.siem_flush_threshold = 0;
  for (const auto& e : batch_of(2)) ASSERT_TRUE(tx.try_send(e));
  ASSERT_TRUE(testing::wait_for([&] { return stats("a").attempts == 5; }));
  EXPECT_EQ(switches.siem_queue_depth.load(), 0u) << "never below 0";
  // Closing the channel ends the thread.
  tx = FlowSender();
  forwarder.join();
}

// A collector with rsyslog's default limits takes one datagram as one
// message and cuts it at 8 KiB: every CEF line must be a datagram of its
// own. Five thousand events through the flush: rsyslog logs as many lines
// as the statistics count forwarded, each whole.
TEST_F(SiemFlushTest, DefaultRsyslogLogsEveryUdpLineTheStatisticsCount) {
  testing::Rsyslog rsyslog(testing::Rsyslog::Limits::Defaults);
  ASSERT_TRUE(rsyslog.ready());
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  configure("cef", {true, "udp://siem.test:" + std::to_string(rsyslog.udp_port()), "", "", 100});
  const auto events = batch_of(5000);
  // Batches of 100, each logged before the next: a loopback socket buffer
  // holds about 160 such datagrams, and a burst past that is lost at the
  // receiver, as UDP may (the statistics would count those as forwarded).
  for (std::size_t at = 0; at < events.size(); at += 100) {
    const auto part = std::span(events).subspan(at, std::min<std::size_t>(100, events.size() - at));
    flush_siem_batch(part, o, token);
    ASSERT_TRUE(testing::wait_for([&] { return rsyslog.lines_now() >= at + part.size(); }))
        << at << ": " << rsyslog.lines_now() << " lines; " << stats("cef").forwarded << " forwarded, "
        << stats("cef").last_err.value_or("no error");
  }
  const std::string logged = rsyslog.logged(events.size());
  EXPECT_EQ(logged, joined_lines(events, ""));
  const auto s = stats("cef");
  EXPECT_EQ(static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n')), s.forwarded);
  EXPECT_EQ(s.forwarded, 5000u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.truncated, 0u);
}

// A line longer than one datagram can carry is cut to fit, sent, and
// counted as cut; the lines around it are whole.
TEST_F(SiemFlushTest, AnOversizedUdpLineIsCutAndCounted) {
  testing::Rsyslog rsyslog;  // takes messages up to 256 KiB: the cut is ours
  ASSERT_TRUE(rsyslog.ready());
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  configure("cef", {true, "udp://siem.test:" + std::to_string(rsyslog.udp_port()), "", "", 3});
  auto huge = flow_event();
  huge.domain = std::string(70'000, 'x');
  const std::vector<wire::SharedPacketEvent> batch = {shared(flow_event("Accept")), shared(huge), shared(flow_event())};
  flush_siem_batch(batch, o, token);
  const std::string logged = rsyslog.logged(3);
  const std::string whole = cef(huge);
  EXPECT_EQ(logged, cef(*batch[0]) + "\n" + whole.substr(0, kMaxUdpPayload) + "\n" + cef(*batch[2]) + "\n");
  const auto s = stats("cef");
  EXPECT_EQ(s.forwarded, 3u);
  EXPECT_EQ(s.truncated, 1u);
  EXPECT_EQ(s.dropped, 0u);
}

// A dead UDP collector: UDP cannot tell a datagram was lost, but the
// system reports the refusal (ICMP port unreachable) on a later send; that
// stops the attempt, the retry sends only what was left, and every event
// counts once, forwarded or dropped.
TEST_F(SiemFlushTest, ARefusingUdpCollectorIsSeenAndNothingIsCountedTwice) {
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  const auto port = testing::free_port(SOCK_DGRAM);
  configure("cef", {true, "udp://siem.test:" + std::to_string(port), "", "", 10});
  flush_siem_batch(batch_of(10), o, token);
  const auto s = stats("cef");
  EXPECT_EQ(s.forwarded + s.dropped, 10u);
  EXPECT_GE(s.dropped, 1u) << "the refusal was reported";
  EXPECT_LE(s.forwarded, 3u) << "at most the datagram before each refusal left";
  EXPECT_EQ(s.attempts, 3u);
  EXPECT_EQ(s.last_err, "udp send to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}


// Bulk answers that refuse some items (429, as a busy cluster does): the
// retry carries only those, so the receiver takes every document exactly
// once and the statistics count each event once.
TEST_F(SiemFlushTest, BulkRetriesCarryOnlyTheRefusedItems) {
  testing::HttpReceiver receiver;
  ASSERT_GT(receiver.port(), 0) << "python3 receiver did not start";
  receiver.set_bulk_fail_once();
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  configure("elastic_ecs", {true, "http://siem.test:" + std::to_string(receiver.port()), "", "", 600});
  const auto batch = batch_of(600);  // ports 1000..1599: a third fail their first arrival
  flush_siem_batch(batch, o, token);
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["lines"].size(), 1200u);
  EXPECT_EQ(requests[1]["lines"].size(), 400u) << "the 200 refused documents, nothing else";
  std::map<int, int> arrivals;
  for (const auto& r : requests)
    for (std::size_t i = 1; i < r["lines"].size(); i += 2) ++arrivals[r["lines"][i]["destination"]["port"].get<int>()];
  ASSERT_EQ(arrivals.size(), 600u);
  for (const auto& [port, n] : arrivals) EXPECT_EQ(n, port % 3 == 0 ? 2 : 1) << port;
  const auto s = stats("elastic_ecs");
  EXPECT_EQ(s.forwarded, 600u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.attempts, 2u);
  EXPECT_EQ(s.retries, 1u);
  EXPECT_EQ(s.last_err, std::nullopt);
}

// A receiver that takes the events and answers 2xx with more than 1 MiB:
// the delivery stands (the answer is read only up to its cap).
TEST_F(SiemFlushTest, ALargeSuccessAnswerIsADelivery) {
  testing::HttpReceiver receiver;
  ASSERT_GT(receiver.port(), 0) << "python3 receiver did not start";
  receiver.set_answer_bytes(3u << 20);
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  const std::string base = "http://siem.test:" + std::to_string(receiver.port());
  configure("splunk_hec", {true, base, "", "", 5});
  configure("elastic_ecs", {true, base, "", "", 5});
  flush_siem_batch(batch_of(5), o, token);
  for (const auto* id : {"splunk_hec", "elastic_ecs"}) {
    const auto s = stats(id);
    EXPECT_EQ(s.forwarded, 5u) << id;
    EXPECT_EQ(s.dropped, 0u) << id;
    EXPECT_EQ(s.attempts, 1u) << id;
    EXPECT_EQ(s.last_err, std::nullopt) << id;
  }
  EXPECT_EQ(receiver.requests().size(), 2u);
}

// A receiver that never answers holds neither the forwarder's stop nor its
// statistics: the request in flight is aborted, its events count dropped,
// and so do the events still waiting in the channel behind it.
TEST_F(SiemFlushTest, AStopAbortsARequestToASilentReceiverAndCountsEveryEventOffered) {
  testing::HttpReceiver receiver;
  ASSERT_GT(receiver.port(), 0) << "python3 receiver did not start";
  receiver.set_delay(120);
  auto o = options();
  o.net = testing::loopback_net({"siem.test"});
  o.net.http_timeout = 60s;
  o.idle_flush = 50ms;
  configure("splunk_hec", {true, "http://siem.test:" + std::to_string(receiver.port()), "", "", 100});
  state::recompute_siem_switches(shell->lock()->siem_configs, switches);
  // A batch of four in flight; a batch of 100 in flight with 2,900 queued.
  for (const std::size_t offered : {std::size_t{4}, std::size_t{3000}}) {
    SCOPED_TRACE(offered);
    shell->lock()->siem_stats.clear();
    const std::size_t posted = receiver.requests().size();
    const auto took = testing::stop_during_request(
        receiver, kSiemChannelCapacity, batch_of(offered),
        [&](FlowReceiver rx, const common::CancellationToken& stop) { run_siem_forwarder(std::move(rx), o, stop); },
        posted + 1);
    ASSERT_TRUE(took.has_value()) << "the request was never in flight";
    // Aborted, not waited out: well within the request's time limit,
    // however loaded the machine.
    EXPECT_LT(*took, o.net.http_timeout / 2);
    RecordProperty("stop_ms_" + std::to_string(offered), static_cast<int>(took->count()));
    const auto s = stats("splunk_hec");
    EXPECT_EQ(s.dropped, offered) << "forwarded + dropped = offered";
    EXPECT_EQ(s.forwarded, 0u);
    EXPECT_EQ(s.attempts, 1u) << "no retry once stopping";
    EXPECT_EQ(receiver.requests().size(), posted + 1);
  }
}

// Events gathered and not yet flushed when the forwarder stops count as
// dropped for every enabled destination; nothing is sent.
TEST_F(SiemFlushTest, AGatheredBatchLeftAtTheStopCountsAsDropped) {
  auto o = options();
  o.idle_flush = 60s;  // nothing flushes on its own during the test
  o.net = testing::loopback_net({"siem.test"});
  const std::string endpoint = "tcp://siem.test:" + std::to_string(testing::free_port(SOCK_STREAM));
  configure("a", {true, endpoint, "", "", 4000});
  configure("b", {true, endpoint, "", "", 4000});
  configure("off", {false, endpoint, "", "", 4000});
  state::recompute_siem_switches(shell->lock()->siem_configs, switches);
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(kSiemChannelCapacity);
  common::CancellationToken stop;
  std::thread forwarder([&, rx = std::move(rx)]() mutable { run_siem_forwarder(std::move(rx), o, stop); });
  for (const auto& e : batch_of(100)) {
    switches.siem_queue_depth.fetch_add(1);
    ASSERT_TRUE(tx.try_send(e));
  }
  // Every event was taken off the channel into the batch.
  ASSERT_TRUE(testing::wait_for([&] { return switches.siem_queue_depth.load() == 0; }));
  stop.cancel();
  forwarder.join();
  for (const std::string id : {"a", "b"}) {
    const auto s = stats(id);
    EXPECT_EQ(s.dropped, 100u) << id;
    EXPECT_EQ(s.forwarded, 0u) << id;
    EXPECT_EQ(s.attempts, 0u) << id;
    EXPECT_EQ(s.last_err, "the forwarder stopped before this batch was sent") << id;
  }
  EXPECT_FALSE(shell->lock()->siem_stats.contains("off"));
}

// A batch size beyond the channel's capacity gathers no more than that:
// a flush at 4,096 events, the rest when the channel goes quiet. What the
// producers could not put into the full channel shows in the statistics.
TEST_F(SiemFlushTest, AHugeBatchSizeFlushesAtTheCapAndWhenIdle) {
  testing::Rsyslog rsyslog;
  ASSERT_TRUE(rsyslog.ready());
  auto o = options();
  o.idle_flush = 300ms;
  o.net = testing::loopback_net({"siem.test"});
  configure("cef", {true, "tcp://siem.test:" + std::to_string(rsyslog.tcp_port()), "", "", 4'000'000'000u});
  state::recompute_siem_switches(shell->lock()->siem_configs, switches);
  switches.siem_channel_full = 7;  // counted by the producers (the engine bridge)
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(kSiemChannelCapacity);
  common::CancellationToken stop;
  std::thread forwarder([&, rx = std::move(rx)]() mutable { run_siem_forwarder(std::move(rx), o, stop); });
  const auto events = batch_of(5000);
  std::size_t sent = 0;
  while (sent < events.size()) {
    if (tx.try_send(events[sent])) {
      ++sent;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(testing::wait_for([&] { return stats("cef").forwarded == 5000; }));
  EXPECT_EQ(stats("cef").attempts, 2u) << "one flush at 4,096, one when idle";
  EXPECT_EQ(stats("cef").channel_full, 7u);
  EXPECT_EQ(rsyslog.logged(5000).size(), joined_lines(events, "").size());
  stop.cancel();
  forwarder.join();
}
}  // namespace
}  // namespace quarnel::monitors
