#include "bridge/sources/pipe_client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/tests/recording_sink.h"
#include "common/channel.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "control/control_pipe_server.h"
#include "state/dns_proxy_status.h"
#include "wire/enriched_event.h"

namespace quarnel::bridge::pipe_client_test {
namespace {

using common::testing::LogCapture;
using common::testing::ScratchDir;
using testing::RecordingSink;

wire::WirePacketEvent packet(std::string dst = "203.0.113.9:443") {
  wire::WirePacketEvent e;
  e.kind = "new";
  e.src = "192.0.2.7:51514";
  e.dst = std::move(dst);
  e.protocol = "Tcp";
  e.verdict = "Accept";
  e.dst_port = 443;
  e.timestamp_ms = 1'700'000'000'000;
  e.direction = "Outbound";
  return e;
}

std::string bare_line(const wire::WirePacketEvent& e) {
  std::string out;
  wire::serialize_wire_packet_event(e, out);
  return out;
}

std::string envelope(std::string_view kind, std::string_view data) {
  return "{\"kind\":\"" + std::string(kind) + "\",\"data\":" + std::string(data) + "}";
}

state::AppUserRule rule(std::string id, std::string dst_ip) {
  state::AppUserRule r;
  r.id = std::move(id);
  r.active = true;
  r.dst_ip = std::move(dst_ip);
  return r;
}

// Resets the process-wide words the client writes.
void reset_process_words() {
  state::engine_pipe_proto().store(0);
  state::service_dns_status_flag().store(false);
  *state::lock_lite_dns_proxy_status() = state::DnsProxyStatus{};
}

using common::testing::eventually;

class PipeLines : public ::testing::Test {
 protected:
  PipeLines() {
    reset_process_words();
    inputs_.shell = shell_;
    inputs_.ui = sink_;
    inputs_.clock = clock_;
    inputs_.forward.switches = switches_;
  }
  ~PipeLines() override { reset_process_words(); }

  PipeLineHandler& handler() {
    if (!handler_) handler_.emplace(inputs_, [this](std::string_view line) { reports_.emplace_back(line); });
    return *handler_;
  }
  struct Counters {
    std::uint64_t pipe_frames;
    std::uint64_t pipe_dropped;
  };
  Counters counters() {
    auto s = shell_->lock();
    return {s->status.pipe_frames, s->status.pipe_dropped};
  }

  std::shared_ptr<state::SharedShellState> shell_ = std::make_shared<state::SharedShellState>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<state::ForwardingSwitches> switches_ = std::make_shared<state::ForwardingSwitches>();
  PipeClientInputs inputs_;
  std::optional<PipeLineHandler> handler_;
  std::vector<std::string> reports_;
};

TEST_F(PipeLines, HelloSetsTheProtocolAndWarnsOnSkewOnly) {
  struct Case {
    std::string data;
    std::uint32_t proto;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {R"({"proto":1})", 1, std::nullopt},
      {R"({"proto":2})", 2, "[pipe-client] warn: data-pipe proto skew — engine=2 shell=1 (NewerEngine)"},
      {R"({"proto":0})", 0, "[pipe-client] warn: data-pipe proto skew — engine=0 shell=1 (OlderEngine)"},
      {R"({"proto":7})", 7, "[pipe-client] warn: data-pipe proto skew — engine=7 shell=1 (Incompatible)"},
      {R"({"proto":4294967298})", 2, "[pipe-client] warn: data-pipe proto skew — engine=2 shell=1 (NewerEngine)"},
      {"null", 1, std::nullopt},
      {R"({"version":3})", 1, std::nullopt},
      {R"({"proto":-2})", 1, std::nullopt},
      {R"({"proto":2.5})", 1, std::nullopt},
      {R"({"proto":"2"})", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture log;
    state::engine_pipe_proto().store(99);
    handler().handle_line(envelope("hello", c.data));
    EXPECT_EQ(state::engine_pipe_proto().load(), c.proto) << c.data;
    const auto lines = log.matching("[pipe-client]");
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u) << c.data;
      EXPECT_EQ(lines[0], *c.warning);
    } else {
      EXPECT_TRUE(lines.empty()) << c.data;
    }
  }
  EXPECT_EQ(counters().pipe_frames, cases.size());
  EXPECT_TRUE(sink_->events().empty());  // a hello is not relayed
}

TEST_F(PipeLines, EveryKindIsRelayedUnderItsEventName) {
  struct Case {
    std::string kind;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"detection", "detection"},           {"anomaly", "anomaly"},
      {"intel", "intel-match"},             {"prompt", "connection-prompt"},
      {"engine-stats", "engine-stats"},
  };
  for (const auto& c : cases) handler().handle_line(envelope(c.kind, R"({"z":1,"a":[true,null],"id":")" + c.kind + "\"}"));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].first, cases[i].event);
    EXPECT_EQ(events[i].second, R"({"a":[true,null],"id":")" + cases[i].kind + R"(","z":1})");
  }
  EXPECT_EQ(counters().pipe_frames, cases.size());
  EXPECT_EQ(counters().pipe_dropped, 0u);
}

TEST_F(PipeLines, HeartbeatStoresTheWallClock) {
  clock_->set_wall_ns(1'765'000'000'123'000'000);
  handler().handle_line(envelope("hb", "null"));
  EXPECT_EQ(shell_->lock()->status.last_heartbeat_ms, 1'765'000'000'123u);
  clock_->set_wall_ns(-5'000'000);  // before 1970
  handler().handle_line(R"(["hb",{"seq":4}])");
  EXPECT_EQ(shell_->lock()->status.last_heartbeat_ms, 0u);
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(PipeLines, PacketEnvelopeAndBarePacketAreHandledAlike) {
  auto e = packet();
  handler().handle_line(envelope("packet", bare_line(e)));
  handler().handle_line("  " + bare_line(e) + "\r");
  const auto payloads = sink_->payloads("packet-event");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], bare_line(e));  // 101 keys in declaration order, no GeoIP keys
  EXPECT_EQ(payloads[1], payloads[0]);
  EXPECT_EQ(payloads[0].find("dst_country"), std::string::npos);
  auto s = shell_->lock();
  EXPECT_EQ(s->status.pipe_frames, 2u);
  EXPECT_EQ(s->stats.packets_total, 2u);
  EXPECT_EQ(s->recent_events.size(), 2u);
}

TEST_F(PipeLines, MatchedRuleIsTheDesktopsOwnAttribution) {
  shell_->lock()->rules = {rule("desk-rule", "198.51.100.0/24")};
  auto matched = packet("198.51.100.4:443");
  matched.matched_rule = "service-rule";
  auto unmatched = packet("203.0.113.9:443");
  unmatched.matched_rule = "service-rule";
  handler().handle_line(bare_line(matched));
  handler().handle_line(bare_line(unmatched));
  const auto payloads = sink_->payloads("packet-event");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_NE(payloads[0].find(R"("matched_rule":"desk-rule")"), std::string::npos) << payloads[0];
  EXPECT_NE(payloads[1].find(R"("matched_rule":null)"), std::string::npos) << payloads[1];
  EXPECT_EQ(shell_->lock()->rule_hit_counts.at("desk-rule"), 1u);
}

TEST_F(PipeLines, UnparsedLinesAreCountedAndReportedByLengthOnly) {
  const std::vector<std::string> lines = {
      envelope("future-kind", "{}"),     // an unknown kind fails both reads
      R"({"kind":"hb"})",                // no data
      "not json at all with a secret-token-123",
      R"({"kind":"hb","data":null} trailing)",
  };
  for (const auto& l : lines) handler().handle_line("  " + l + " ");
  ASSERT_EQ(reports_.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(reports_[i], "pipe-client: unparsed line (" + std::to_string(lines[i].size()) + " bytes)");
  EXPECT_EQ(counters().pipe_dropped, lines.size());
  EXPECT_EQ(counters().pipe_frames, 0u);
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(PipeLines, BlankAndInvalidUtf8LinesAreSkippedWithoutACount) {
  for (std::string l : {std::string(""), std::string(" \t "), std::string("{\"kind\":\"hb\xff\",\"data\":null}")})
    handler().handle_line(l);
  EXPECT_EQ(counters().pipe_dropped, 0u);
  EXPECT_EQ(counters().pipe_frames, 0u);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(PipeLines, EngineStatsCopiesTheServiceDnsStatus) {
  struct Case {
    std::string data;
    bool copied;
    bool active;
    std::uint16_t port;
    bool redirect;
    std::optional<state::FilteringSuppressed> suppressed;
  };
  const std::vector<Case> cases = {
      {R"({"dns_redirect_active":true,"dns_proxy_ok":true,"dns_bind_port":5353,"dns_filtering_suppressed":"user-declined"})",
       true, true, 5353, true, state::FilteringSuppressed::user_declined},
      {R"({"dns_redirect_active":false,"dns_filtering_suppressed":"vpn-owns-dns"})", true, false, 53, false,
       state::FilteringSuppressed::vpn_owns_dns},
      {R"({"dns_redirect_active":true,"dns_proxy_ok":1,"dns_filtering_suppressed":"USER-DECLINED"})", true, false,
       53, true, std::nullopt},
      {R"({"dns_redirect_active":true,"dns_filtering_suppressed":"VPN-OWNS-DNS","dns_bind_port":-1})", true, false,
       53, true, std::nullopt},
      {R"({"dns_redirect_active":true,"dns_bind_port":53.5})", true, false, 53, true, std::nullopt},
      {R"({"dns_redirect_active":true,"dns_bind_port":"853"})", true, false, 53, true, std::nullopt},
      {R"({"dns_redirect_active":true,"dns_bind_port":65589})", true, false, 53, true, std::nullopt},  // low 16 bits
      {R"({"dns_redirect_active":"yes","dns_proxy_ok":true})", false, false, 53, false, std::nullopt},
      {R"({"dns_proxy_ok":true})", false, false, 53, false, std::nullopt},
      {R"([true])", false, false, 53, false, std::nullopt},
  };
  for (const auto& c : cases) {
    state::DnsProxyStatus before;
    before.bind_v6_ok = true;
    before.redirect_interface_index = 12;
    before.provider_transport = "doh";
    before.provider_servers = {"https://dns.example/dns-query"};
    before.provider_profile_id = "custom-doh";
    before.last_error = "earlier";
    *state::lock_lite_dns_proxy_status() = before;
    state::service_dns_status_flag().store(false);
    const std::size_t emitted = sink_->payloads("engine-stats").size();

    handler().handle_line(envelope("engine-stats", c.data));

    EXPECT_EQ(sink_->payloads("engine-stats").size(), emitted + 1) << c.data;  // always emitted
    const auto now = *state::lock_lite_dns_proxy_status();
    EXPECT_EQ(state::service_dns_status_flag().load(), c.copied) << c.data;
    if (!c.copied) {
      EXPECT_EQ(now, before) << c.data;
      continue;
    }
    state::DnsProxyStatus want = before;
    want.active = c.active;
    want.bind_port = c.port == 53 ? before.bind_port : c.port;
    want.redirect_active = c.redirect;
    want.filtering_suppressed = c.suppressed;
    want.provider_transport = "service";
    want.provider_servers.clear();
    want.provider_profile_id.clear();
    want.last_error.reset();
    EXPECT_EQ(now, want) << c.data;
  }
}

TEST_F(PipeLines, PacketCopiesGoToEachOpenChannelWithoutWaiting) {
  auto [retention_tx, retention_rx] = common::make_channel<wire::SharedPacketEvent>(1);
  auto [siem_tx, siem_rx] = common::make_channel<wire::SharedPacketEvent>(4);
  auto [hooks_tx, hooks_rx] = common::make_channel<wire::SharedPacketEvent>(4);
  std::atomic<bool>& siem_on = switches_->siem_forwarding_enabled;
  std::atomic<bool>& hooks_on = switches_->webhooks_forwarding_enabled;
  siem_on = true;
  hooks_on = false;
  inputs_.forward.retention = retention_tx;
  inputs_.forward.siem = siem_tx;
  inputs_.forward.webhooks = hooks_tx;

  auto e = packet();
  e.tcp_flags = 0x1ff;
  e.bytes_total = 1200;
  e.process_path = "/usr/bin/curl";
  e.direction.reset();
  handler().handle_line(bare_line(e));  // retention takes it, SIEM too, webhooks are off
  handler().handle_line(bare_line(e));  // retention is full: dropped there, SIEM takes it
  hooks_on = true;
  siem_on = false;
  handler().handle_line(bare_line(e));

  // The channels carry the record as decoded: nothing cut, nothing filled
  // in, not the desktop's own rule attribution.
  auto first = retention_rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, e);
  EXPECT_FALSE(retention_rx.try_recv());
  auto siem_first = siem_rx.try_recv();
  ASSERT_TRUE(siem_first);
  EXPECT_EQ(siem_first->get(), first->get()) << "one record shared, not a copy per channel";
  EXPECT_TRUE(siem_rx.try_recv());
  EXPECT_FALSE(siem_rx.try_recv());
  EXPECT_EQ(switches_->siem_queue_depth.load(), 2u);
  auto hook = hooks_rx.try_recv();
  ASSERT_TRUE(hook);
  EXPECT_EQ(**hook, e);
  EXPECT_EQ(sink_->payloads("packet-event").size(), 3u);  // every line is still shown
}

// ---- the connection loop against a scripted server --------------------------------

class PipeServer {
 public:
  explicit PipeServer(const std::filesystem::path& path) {
    auto bound = os::PipeListener::bind(path);
    if (!bound) throw std::runtime_error("bind failed");
    listener_.emplace(std::move(*bound));
  }
  // The next client, within the bound.
  os::PipeStream accept() {
    auto s = listener_->accept();
    if (!s) throw std::runtime_error("accept failed");
    return std::move(*s);
  }
  static void send(os::PipeStream& s, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = s.write_some(bytes.data() + off, bytes.size() - off);
      if (!n) return;  // the client went away
      off += *n;
    }
  }
  void close() { listener_.reset(); }

 private:
  std::optional<os::PipeListener> listener_;
};

class PipeConnection : public ::testing::Test {
 protected:
  PipeConnection() {
    reset_process_words();
    path_ = dir_ / "quarnel-engine";
    inputs_.shell = shell_;
    inputs_.ui = sink_;
    inputs_.source_connected = connected_;
    inputs_.heartbeat_armed = armed_;
    options_.socket_path = path_;
    options_.open_retry_wait = std::chrono::milliseconds(5);
    options_.trusted_server = [](const os::PeerCredentials& peer) { return peer.uid == ::geteuid(); };
    options_.report_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(line);
    };
  }
  ~PipeConnection() override {
    stop();
    reset_process_words();
  }
  void start() {
    client_ = std::thread([this] { run_pipe_client(inputs_, options_); });
  }
  // The client ends at its next open or wait; a server that never answers
  // is closed so that a client blocked on it sees the end too.
  void stop() {
    if (!client_.joinable()) return;
    options_.stop.cancel();
    server_.reset();
    client_.join();
  }
  std::uint64_t frames() { return shell_->lock()->status.pipe_frames; }
  std::uint64_t dropped() { return shell_->lock()->status.pipe_dropped; }
  bool pipe_connected() { return shell_->lock()->status.pipe_connected; }

  ScratchDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<state::SharedShellState> shell_ = std::make_shared<state::SharedShellState>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
  PipeClientInputs inputs_;
  PipeClientOptions options_;
  std::optional<PipeServer> server_;
  std::thread client_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(PipeConnection, NoServerKeepsRetryingSilently) {
  LogCapture log;
  armed_->store(true);
  start();
  // Each failed open clears the flags again.
  for (int i = 0; i < 3; ++i) {
    shell_->lock()->status.pipe_connected = true;
    ASSERT_TRUE(eventually([&] { return !pipe_connected(); }));
  }
  stop();
  EXPECT_FALSE(connected_->load());
  EXPECT_FALSE(armed_->load()) << "a failed open disarms the heartbeat watchdog";
  // The shared state starts as a running pipe source: the first failed open
  // says it stopped, the later ones say nothing.
  EXPECT_EQ(sink_->events(), (std::vector<std::pair<std::string, std::string>>{{"engine-mode", "\"stopped\""}}));
  EXPECT_FALSE(shell_->lock()->status.engine_running);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PipeConnection, ConnectReadsEveryKindAndAnnouncesOneStopPerLostConnection) {
  server_.emplace(path_);
  start();
  {
    auto s = server_->accept();
    ASSERT_TRUE(eventually([&] { return connected_->load(); }));
    EXPECT_TRUE(armed_->load()) << "the opened pipe arms the heartbeat watchdog";
    {
      auto st = shell_->lock();
      EXPECT_TRUE(st->status.engine_running);
      EXPECT_TRUE(st->status.pipe_connected);
      EXPECT_EQ(st->status.data_source, "pipe");
    }
    std::string script = envelope("hello", R"({"proto":1})") + "\n";
    script += envelope("packet", bare_line(packet())) + "\n";
    script += bare_line(packet()) + "\n";
    for (const char* kind : {"detection", "anomaly", "intel", "prompt", "engine-stats"})
      script += envelope(kind, R"({"n":1})") + "\n";
    script += envelope("hb", "null") + "\n";
    script += envelope("future-kind", "{}") + "\n";
    script += "\n";
    script += envelope("hb", "null");  // the stream ends without a line feed
    PipeServer::send(s, script);
    ASSERT_TRUE(eventually([&] { return frames() == 9; }));
    // The pipe goes away before the connection drops, so every re-open fails.
    server_->close();
  }
  // The unfinished last line is read at the end of the stream.
  ASSERT_TRUE(eventually([&] { return !pipe_connected(); }));
  EXPECT_FALSE(armed_->load()) << "the lost pipe disarms the heartbeat watchdog";
  EXPECT_EQ(frames(), 10u);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_EQ(state::engine_pipe_proto().load(), 1u);
  stop();

  std::vector<std::string> names;
  for (const auto& [name, payload] : sink_->events()) names.push_back(name + (name == "engine-mode" ? payload : ""));
  const std::vector<std::string> want = {"engine-mode\"pipe\"", "packet-event", "packet-event", "detection",
                                         "anomaly", "intel-match", "connection-prompt", "engine-stats",
                                         "engine-mode\"stopped\""};
  EXPECT_EQ(names, want);
  EXPECT_FALSE(shell_->lock()->status.engine_running);
  EXPECT_EQ(shell_->lock()->status.data_source, "pipe");  // stays "pipe"
  std::lock_guard lock(mu_);
  EXPECT_EQ(reports_, std::vector<std::string>{"pipe-client: unparsed line (" +
                                               std::to_string(envelope("future-kind", "{}").size()) + " bytes)"});
}

TEST_F(PipeConnection, OverLongLineDropsTheConnectionAndTheNextOneIsRead) {
  server_.emplace(path_);
  start();
  {
    auto s = server_->accept();
    PipeServer::send(s, envelope("hb", "null") + "\n" + std::string(600'000, 'x'));
    ASSERT_TRUE(eventually([&] { return dropped() == 1; }));
    // The client has already hung up: the rest of the line is never read.
    auto second = server_->accept();
    PipeServer::send(second, bare_line(packet()) + "\n");
    // A line is counted before it is handled: wait for its event.
    ASSERT_TRUE(eventually([&] { return sink_->payloads("packet-event").size() == 1; }));
    EXPECT_EQ(sink_->payloads("engine-mode"), (std::vector<std::string>{"\"pipe\"", "\"stopped\"", "\"pipe\""}));
  }
  EXPECT_EQ(frames(), 2u);
  EXPECT_EQ(dropped(), 1u);
}

TEST_F(PipeConnection, LineJustUnderTheCapIsStillALine) {
  server_.emplace(path_);
  start();
  auto s = server_->accept();
  // 524,287 bytes and the line feed: exactly the cap, read whole.
  std::string padded = bare_line(packet());
  padded.insert(padded.size() - 1, std::string(kPipeLineLimit - 1 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kPipeLineLimit - 1);
  PipeServer::send(s, padded + "\n" + envelope("hb", "null") + "\n");
  ASSERT_TRUE(eventually([&] { return frames() == 2; }));
  EXPECT_EQ(dropped(), 0u);
  EXPECT_TRUE(pipe_connected());
}

TEST_F(PipeConnection, ServiceDnsStatusIsResetWhenThePipeBreaks) {
  server_.emplace(path_);
  start();
  {
    auto s = server_->accept();
    PipeServer::send(s, envelope("engine-stats", R"({"dns_redirect_active":true,"dns_proxy_ok":true,"dns_bind_port":5353})") + "\n");
    // The line is counted, then copied, then emitted: wait for the event.
    ASSERT_TRUE(eventually([&] { return sink_->payloads("engine-stats").size() == 1; }));
    EXPECT_EQ(state::lock_lite_dns_proxy_status()->provider_transport, "service");
    EXPECT_TRUE(state::service_dns_status_flag().load());
  }
  // Back at the defaults: transport "system", port 53.
  ASSERT_TRUE(eventually([&] { return *state::lock_lite_dns_proxy_status() == state::DnsProxyStatus{}; }));
  EXPECT_FALSE(state::service_dns_status_flag().load());
}

TEST_F(PipeConnection, ServerOfAnotherUserIsRefusedOnEveryConnection) {
  LogCapture log;
  options_.trusted_server = [](const os::PeerCredentials& peer) { return peer.uid == ::geteuid() + 1; };
  server_.emplace(path_);
  start();
  for (int i = 0; i < 3; ++i) {
    auto s = server_->accept();
    PipeServer::send(s, bare_line(packet()) + "\n" + envelope("prompt", "{}") + "\n");
  }
  stop();
  EXPECT_EQ(frames(), 0u);
  EXPECT_FALSE(pipe_connected());
  EXPECT_FALSE(connected_->load());
  EXPECT_EQ(sink_->payloads("engine-mode"), std::vector<std::string>{"\"stopped\""});
  EXPECT_TRUE(sink_->payloads("packet-event").empty());
  EXPECT_TRUE(sink_->payloads("connection-prompt").empty());
  const auto warnings = log.matching("[pipe-client] warn:");
  ASSERT_EQ(warnings.size(), 1u);  // once per run
  EXPECT_NE(warnings[0].find("not by the engine service"), std::string::npos) << warnings[0];
}

// A server that accepts and closes at once used to draw a reconnect per
// few microseconds, each with a "pipe" and a "stopped" event; the waits
// between such short sessions now double up to the ceiling.
TEST_F(PipeConnection, AServerThatClosesAtOnceIsReopenedWithGrowingWaits) {
  options_.reconnect_wait_first = std::chrono::milliseconds(20);
  options_.reconnect_wait_ceiling = std::chrono::milliseconds(80);
  options_.session_lived = std::chrono::seconds(60);
  auto bound = os::PipeListener::bind(path_);
  ASSERT_TRUE(bound);
  std::atomic<int> accepted{0};
  std::thread server([&] {
    while (auto s = bound->accept()) {
      accepted.fetch_add(1);
      s->shutdown();
    }
  });
  start();
  // 20 + 40 + 80 ms, then one every 80 ms: about a dozen in a second, where
  // the loop without waits made tens of thousands.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop();
  bound->shutdown();
  server.join();
  EXPECT_GE(accepted.load(), 3);
  EXPECT_LE(accepted.load(), 20);
  // Every event is a change of mode: "pipe" and "stopped" alternate.
  const auto modes = sink_->payloads("engine-mode");
  ASSERT_FALSE(modes.empty());
  EXPECT_LE(modes.size(), 2u * static_cast<std::size_t>(accepted.load()));
  for (std::size_t i = 0; i < modes.size(); ++i)
    EXPECT_EQ(modes[i], i % 2 == 0 ? "\"pipe\"" : "\"stopped\"") << i;
}

TEST(PipeClientBackoff, WaitsDoubleAfterShortSessionsAndResetAfterOneThatLived) {
  PipeClientOptions options;
  options.reconnect_wait_first = std::chrono::milliseconds(250);
  options.reconnect_wait_ceiling = std::chrono::milliseconds(30'000);
  options.session_lived = std::chrono::seconds(5);
  using ms = std::chrono::milliseconds;
  struct Case {
    ms previous;
    std::chrono::nanoseconds lived;
    ms want;
  };
  const Case cases[] = {
      {ms(0), ms(0), ms(250)},               // first short session
      {ms(250), ms(10), ms(500)},            // doubles
      {ms(8'000), ms(4'999), ms(16'000)},    // just short of living
      {ms(16'000), ms(0), ms(30'000)},       // capped at the ceiling
      {ms(30'000), ms(0), ms(30'000)},       // and stays there
      {ms(30'000), ms(5'000), ms(0)},        // a session that lived: reopen at once
      {ms(250), std::chrono::hours(3), ms(0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_reconnect_wait(c.previous, c.lived, options), c.want)
        << c.previous.count() << " after " << c.lived.count() << " ns";
  // A first wait above the ceiling is held to it.
  options.reconnect_wait_first = std::chrono::minutes(5);
  EXPECT_EQ(next_reconnect_wait(ms(0), ms(0), options), ms(30'000));
}

TEST(PipeClientDefaults, TheProductTrustsOnlyRoot) {
  os::PeerCredentials peer;
  peer.uid = 0;
  EXPECT_TRUE(control::is_engine_service_peer(peer));
  peer.uid = 1000;
  EXPECT_FALSE(control::is_engine_service_peer(peer));
  EXPECT_FALSE(PipeClientOptions{}.trusted_server);  // empty: run_pipe_client takes the root-only policy
}

}  // namespace
}  // namespace quarnel::bridge::pipe_client_test
