#include "monitors/webhooks_forwarder.h"

#include <gtest/gtest.h>

#include <thread>

#include "monitors/tests/forward_peers.h"

namespace quarnel::monitors {
namespace {

using namespace std::chrono_literals;
using testing::flow_event;
using testing::shared;

TEST(WebhookFilter, BlocksPassesOnlyBlockAndDrop) {
  struct Case {
    std::string_view filter, verdict;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"blocks", "Block", true},  {"blocks", "DROP", true},    {"blocks", "drop", true},
      {"blocks", "Accept", false}, {"blocks", "RateLimited", false}, {"Blocks", "Accept", true},
      {"all", "Accept", true},     {"", "Accept", true},        {"blocks ", "Accept", true},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook_event_matches(c.filter, c.verdict), c.passes) << c.filter << "/" << c.verdict;
}

TEST(WebhookBody, CompactArrayWithoutPayloadExcerpts) {
  auto a = flow_event("Block");
  a.payload_preview = "GET /secret HTTP/1.1";
  const auto b = flow_event("Accept");
  const std::vector<const wire::WirePacketEvent*> events = {&a, &b};
  std::string body;
  append_webhook_body(body, events);
  std::string want = "[";
  wire::serialize_wire_packet_event_without_payload(a, want);
  want += ",";
  wire::serialize_wire_packet_event(b, want);
  want += "]";
  EXPECT_EQ(body, want);
  EXPECT_EQ(body.find("secret"), std::string::npos);
  body.clear();
  append_webhook_body(body, {});
  EXPECT_EQ(body, "[]");
}

struct WebhooksFlushTest : ::testing::Test {
  testing::HttpReceiver receiver;
  std::shared_ptr<state::SharedShellState> shell = std::make_shared<state::SharedShellState>();
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  common::CancellationToken token;
  std::string url(std::string_view path = "/hook") {
    return "http://hooks.test:" + std::to_string(receiver.port()) + std::string(path);
  }
  WebhooksForwarderOptions options() {
    WebhooksForwarderOptions o;
    o.shell = shell;
    o.clock = clock;
    o.net = testing::loopback_net({"hooks.test"});
    o.idle_flush = 300ms;
    return o;
  }
  void configure(const std::string& id, state::WebhookConfig c) { shell->lock()->webhooks[id] = std::move(c); }
  state::WebhookStats stats(const std::string& id) { return shell->lock()->webhook_stats[id]; }
  static std::vector<wire::SharedPacketEvent> events(std::size_t n) {
    std::vector<wire::SharedPacketEvent> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto e = flow_event(i % 3 == 0 ? "Block" : (i % 3 == 1 ? "drop" : "Accept"));
      e.dst_port = static_cast<std::uint16_t>(i);
      e.payload_preview = "excerpt";
      out.push_back(shared(std::move(e)));
    }
    return out;
  }
  // The dst_port of every event the receiver got, per request.
  std::vector<std::vector<int>> received_ports() {
    std::vector<std::vector<int>> out;
    for (const auto& r : receiver.requests()) {
      std::vector<int> ports;
      for (const auto& e : r["json"]) ports.push_back(e["dst_port"].get<int>());
      out.push_back(std::move(ports));
    }
    return out;
  }
};

TEST_F(WebhooksFlushTest, ChunksFiltersAndStatistics) {
  ASSERT_GT(receiver.port(), 0) << "python3 receiver did not start";
  clock->set_wall_ns(1'700'000'000'000'000'000);
  configure("webhook-1", {true, url("/all"), "Bearer abc", "all", 2});
  configure("webhook-2", {true, url("/blocks"), "", "blocks", 0});  // 0: one event per request
  configure("webhook-3", {false, url("/off"), "", "all", 10});
  flush_webhooks_batch(events(5), options(), token);
  ASSERT_TRUE(receiver.wait_requests(7));
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 7u);
  std::vector<std::vector<int>> all_chunks, block_chunks;
  for (const auto& r : requests) {
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_FALSE(r.contains("parse_error")) << r["body"];
    std::vector<int> ports;
    for (const auto& e : r["json"]) {
      ports.push_back(e["dst_port"].get<int>());
      EXPECT_FALSE(e.contains("payload_preview"));
    }
    if (r["path"] == "/all") {
      EXPECT_EQ(r["headers"]["authorization"], "Bearer abc");
      all_chunks.push_back(ports);
    } else {
      EXPECT_EQ(r["path"], "/blocks");
      EXPECT_FALSE(r["headers"].contains("authorization"));
      block_chunks.push_back(ports);
    }
  }
  EXPECT_EQ(all_chunks, (std::vector<std::vector<int>>{{0, 1}, {2, 3}, {4}}));
  EXPECT_EQ(block_chunks, (std::vector<std::vector<int>>{{0}, {1}, {3}, {4}}));
  EXPECT_EQ(stats("webhook-1"), (state::WebhookStats{5, 0, 1'700'000'000'000, std::nullopt}));
  EXPECT_EQ(stats("webhook-2"), (state::WebhookStats{4, 0, 1'700'000'000'000, std::nullopt}));
  EXPECT_FALSE(shell->lock()->webhook_stats.contains("webhook-3"));

  // A failing receiver: every chunk is dropped, later chunks still posted.
  receiver.set_status(500);
  flush_webhooks_batch(events(3), options(), token);
  const auto failed = stats("webhook-1");
  EXPECT_EQ(failed.sent, 5u);
  EXPECT_EQ(failed.dropped, 3u);
  EXPECT_EQ(failed.last_err, url("/all") + " returned HTTP 500");
  EXPECT_EQ(receiver.requests().size(), 7u + 2 + 2);
  // 204 is a success and clears the error; a flush where nothing passes a
  // destination's filter leaves its figures alone.
  receiver.set_status(204);
  std::vector<wire::SharedPacketEvent> accepts = {shared(flow_event("Accept"))};
  flush_webhooks_batch(accepts, options(), token);
  EXPECT_EQ(stats("webhook-1").last_err, std::nullopt);
  EXPECT_EQ(stats("webhook-1").sent, 6u);
  EXPECT_EQ(stats("webhook-2").last_err, url("/blocks") + " returned HTTP 500");
}

TEST_F(WebhooksFlushTest, RefusedDestinationsCountTheirChunksAsDropped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://hooks.test/x", "unsupported scheme 'ftp'"},
      {"udp://hooks.test:9000", "webhook URL must be http(s):// (got 'udp://')"},
      {"http://localhost:8080/x", "endpoint host 'localhost' is an internal/reserved address and is not allowed "
                                  "(loopback, link-local, private, or cloud-metadata destinations are blocked)"},
      {"http://192.168.1.4/x", "endpoint host '192.168.1.4' is an internal/reserved address and is not allowed "
                               "(loopback, link-local, private, or cloud-metadata destinations are blocked)"},
  };
  for (const auto& [u, want] : cases) {
    shell->lock()->webhooks = {{"w", {true, u, "", "all", 2}}};
    shell->lock()->webhook_stats.clear();
    flush_webhooks_batch(events(3), options(), token);
    const auto s = stats("w");
    EXPECT_EQ(s.dropped, 3u) << u;
    EXPECT_EQ(s.sent, 0u) << u;
    EXPECT_EQ(s.last_ok, std::nullopt) << u;
    EXPECT_EQ(s.last_err, want) << u;
  }
}

TEST_F(WebhooksFlushTest, CollectorFlushesAt256AndTheRestWhenIdle) {
  ASSERT_GT(receiver.port(), 0);
  configure("webhook-1", {true, url(), "", "all", 100});
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(kWebhooksChannelCapacity);
  common::CancellationToken stop;
  const auto o = options();
  std::thread forwarder([&, rx = std::move(rx)]() mutable { run_webhooks_forwarder(std::move(rx), o, stop); });
  for (const auto& e : events(300)) ASSERT_TRUE(tx.try_send(e));
  ASSERT_TRUE(receiver.wait_requests(4));
  std::vector<std::size_t> sizes;
  for (const auto& chunk : received_ports()) sizes.push_back(chunk.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 56, 44}));
  EXPECT_EQ(stats("webhook-1").sent, 300u);
  // Cancelling the token ends the thread though a sender remains.
  stop.cancel();
  forwarder.join();
}


// A receiver that takes the request and never answers: stopping the
// forwarder aborts the POST in flight instead of waiting out its time limit
// once per chunk, and every event offered is counted: the aborted chunk,
// the chunks not posted and the events still waiting in the channel behind
// the flush are dropped.
TEST_F(WebhooksFlushTest, AStopAbortsThePostToASilentReceiverAndCountsEveryEventOffered) {
  ASSERT_GT(receiver.port(), 0);
  receiver.set_delay(120);
  struct Case {
    std::uint32_t batch_size;
    std::size_t offered;
  };
  // Four chunks of one; a full batch of 256 in flight with 344 queued.
  for (const Case c : {Case{1, 4}, Case{256, 600}}) {
    SCOPED_TRACE(c.offered);
    shell->lock()->webhook_stats.clear();
    configure("webhook-1", {true, url(), "", "all", c.batch_size});
    auto o = options();
    o.net.http_timeout = 60s;
    o.idle_flush = 50ms;
    const std::size_t posted = receiver.requests().size();
    const auto took = testing::stop_during_request(
        receiver, kWebhooksChannelCapacity, events(c.offered),
        [&](common::Receiver<wire::SharedPacketEvent> rx, const common::CancellationToken& stop) {
          run_webhooks_forwarder(std::move(rx), o, stop);
        },
        posted + 1);
    ASSERT_TRUE(took.has_value()) << "the first chunk was never in flight";
    // Aborted, not waited out: well within one POST's time limit, however
    // loaded the machine.
    EXPECT_LT(*took, o.net.http_timeout / 2);
    RecordProperty("stop_ms_" + std::to_string(c.offered), static_cast<int>(took->count()));
    const auto s = stats("webhook-1");
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.dropped, c.offered) << "sent + dropped = offered";
    EXPECT_EQ(receiver.requests().size(), posted + 1) << "no chunk is posted once stopping";
  }
}

// A receiver that takes each POST and never answers, and a destination
// turned off while its five chunks are being posted: the POST in flight
// ends (within about a second on an idle machine) instead of waiting out
// its time limit, and no later chunk is posted; every event of the flush
// counts as dropped.
TEST_F(WebhooksFlushTest, ADestinationTurnedOffMidFlushStopsItsPostInFlight) {
  ASSERT_GT(receiver.port(), 0);
  receiver.set_delay(120);
  struct Case {
    std::string_view label;
    std::function<void(state::WebhookMap&)> turn_off;
  };
  const Case cases[] = {
      {"disabled", [](state::WebhookMap& m) { m["webhook-1"].enabled = false; }},
      {"removed", [](state::WebhookMap& m) { m.erase("webhook-1"); }},
      {"moved", [this](state::WebhookMap& m) { m["webhook-1"].url = url("/elsewhere"); }},
  };
  std::size_t posted = 0;
  for (const auto& c : cases) {
    shell->lock()->webhook_stats.clear();
    configure("webhook-1", {true, url(), "", "all", 1});  // five chunks of one
    auto o = options();
    o.net.http_timeout = 60s;
    std::thread flush([&] { flush_webhooks_batch(events(5), o, token); });
    ASSERT_TRUE(receiver.wait_requests(posted + 1)) << c.label << ": the first chunk was never in flight";
    const auto begin = std::chrono::steady_clock::now();
    c.turn_off(shell->lock()->webhooks);
    flush.join();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, o.net.http_timeout / 2) << c.label;
    RecordProperty(std::string(c.label) + "_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ++posted;
    EXPECT_EQ(receiver.requests().size(), posted) << c.label << ": no chunk is posted once turned off";
    const auto s = stats("webhook-1");
    EXPECT_EQ(s.sent, 0u) << c.label;
    EXPECT_EQ(s.dropped, 5u) << c.label;
    EXPECT_EQ(s.last_err, "the destination was disabled or changed before this chunk was posted") << c.label;
  }
}

// Events gathered and not yet flushed when the forwarder ends (stopped, or
// its channel closed) are counted as dropped, never lost in silence.
TEST_F(WebhooksFlushTest, AGatheredBatchLeftAtTheEndCountsAsDropped) {
  ASSERT_GT(receiver.port(), 0);
  for (const bool close_channel : {false, true}) {
    shell->lock()->webhook_stats.clear();
    configure("webhook-1", {true, url(), "", "blocks", 100});
    auto o = options();
    o.idle_flush = 60s;  // nothing flushes on its own during the test
    // A channel of one: once the last send returns, every event before it
    // was taken off by the forwarder. The last is an accept, which the
    // destination's filter leaves out, so it counts nowhere.
    auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(1);
    common::CancellationToken stop;
    std::thread forwarder([&, rx = std::move(rx)]() mutable { run_webhooks_forwarder(std::move(rx), o, stop); });
    for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(shared(flow_event(i % 2 ? "Block" : "drop"))));
    ASSERT_TRUE(tx.send(shared(flow_event("Accept"))));
    if (close_channel)
      tx = common::Sender<wire::SharedPacketEvent>();
    else
      stop.cancel();
    forwarder.join();
    const auto s = stats("webhook-1");
    EXPECT_EQ(s.sent, 0u) << close_channel;
    EXPECT_EQ(s.dropped, 100u) << close_channel;
    EXPECT_EQ(s.last_err, "the forwarder stopped before this chunk was posted") << close_channel;
  }
  EXPECT_EQ(receiver.requests().size(), 0u);
}

// A 2xx answer of more than 1 MiB is a delivery: the receiver took it.
// Events the producers could not put into the full channel are shown.
TEST_F(WebhooksFlushTest, ALargeSuccessAnswerIsADeliveryAndChannelLossesShow) {
  ASSERT_GT(receiver.port(), 0);
  receiver.set_answer_bytes(3u << 20);
  configure("webhook-1", {true, url(), "", "all", 10});
  state::ForwardingSwitches switches;
  switches.webhooks_channel_full = 11;
  auto o = options();
  o.switches = &switches;
  flush_webhooks_batch(events(3), o, token);
  const auto s = stats("webhook-1");
  EXPECT_EQ(s.sent, 3u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.last_err, std::nullopt);
  EXPECT_EQ(s.channel_full, 11u);
}
}  // namespace
}  // namespace quarnel::monitors
