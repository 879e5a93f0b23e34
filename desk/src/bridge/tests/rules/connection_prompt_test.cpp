#include "bridge/rules/connection_prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/testing/eventually.h"
#include "bridge/tests/recording_sink.h"
#include "config/ip_address.h"
#include "core/enforcer_state.h"
#include "core/flow_event_record.h"

namespace quarnel::bridge {
namespace {

using namespace std::chrono_literals;

core::SocketAddr endpoint(std::string_view ip, std::uint16_t port) {
  return {config::parse_ip_address(ip).value(), port};
}

core::FlowEvent held_event(std::string_view src, std::uint16_t sport, std::string_view dst, std::uint16_t dport) {
  core::FlowEvent e;
  e.kind = core::FlowEventKind::Created;
  e.key = {endpoint(src, sport), endpoint(dst, dport), core::Protocol::Tcp};
  e.verdict = core::Verdict::Drop;
  e.direction = core::Direction::Outbound;
  e.timestamp_ms = 1'700'000'000'123;
  e.process_path = "C:\\Apps\\Chat.exe";
  return e;
}

class ConnectionPromptTest : public ::testing::Test {
 protected:
  bool step(const core::FlowEvent& e) {
    return prompt_for_connection(e, core::flow_event_to_packet_event(e), deps_);
  }
  std::shared_ptr<testing::RecordingSink> ui_ = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  PromptKeySet keys_;
  std::atomic<bool> mode_{true};
  ConnectionPromptDeps deps_{ui_, &keys_, &mode_, clock_};
};

TEST_F(ConnectionPromptTest, PayloadCarriesBareAddresses) {
  auto e = held_event("2001:db8::5", 50000, "2001:db8::1", 443);
  e.domain = "chat.example";
  ASSERT_TRUE(step(e));
  EXPECT_EQ(ui_->payloads("connection-prompt"),
            std::vector<std::string>{
                R"({"prompt_id":"flow-2001:db8::5-[2001:db8::1]:443-1700000000123","process_name":"Chat.exe",)"
                R"("process_path":"C:\\Apps\\Chat.exe","src_ip":"2001:db8::5","src_port":50000,)"
                R"("dst_ip":"2001:db8::1","dst_port":443,"protocol":"Tcp","domain":"chat.example","tls_sni":null,)"
                R"("direction":"Outbound","created_at":1700000000123})"});
}

TEST_F(ConnectionPromptTest, RecordFields) {
  struct Case {
    std::string src, dst;
    std::optional<std::string> path;
    std::string name, src_ip, dst_ip;
    std::uint16_t src_port;
  };
  const Case cases[] = {
      {"10.0.0.5:51234", "93.184.216.34:443", "/usr/bin/curl", "curl", "10.0.0.5", "93.184.216.34", 51234},
      {"10.0.0.5:51234", "93.184.216.34:443", std::nullopt, "unknown", "10.0.0.5", "93.184.216.34", 51234},
      {"10.0.0.5:51234", "93.184.216.34:443", "C:\\dir\\", "unknown", "10.0.0.5", "93.184.216.34", 51234},
      {"not-an-endpoint", "[::1]:53", "app", "app", "not-an-endpoint", "::1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " " + c.dst);
    wire::EnrichedPacketEvent r;
    r.src = c.src;
    r.dst = c.dst;
    r.process_path = c.path;
    r.dst_port = 443;
    r.timestamp_ms = 7;
    const auto p = build_connection_prompt(r);
    EXPECT_EQ(p.process_name, c.name);
    EXPECT_EQ(p.process_path, c.path);
    EXPECT_EQ(p.src_ip, c.src_ip);
    EXPECT_EQ(p.src_port, c.src_port);
    EXPECT_EQ(p.dst_ip, c.dst_ip);
    EXPECT_EQ(p.prompt_id, fmt::format("flow-{}-{}-7", c.src_ip, c.dst));
  }
}

TEST_F(ConnectionPromptTest, OnlyNewHeldFlowsInPromptModePrompt) {
  struct Case {
    const char* what;
    bool mode;
    core::FlowEventKind kind;
    core::Verdict verdict;
    std::optional<std::string> rule;
    bool prompts;
  };
  const Case cases[] = {
      {"held", true, core::FlowEventKind::Created, core::Verdict::Drop, std::nullopt, true},
      {"mode off", false, core::FlowEventKind::Created, core::Verdict::Drop, std::nullopt, false},
      {"allowed by a rule", true, core::FlowEventKind::Created, core::Verdict::Accept, "allow-web", false},
      {"blocked by a rule", true, core::FlowEventKind::Created, core::Verdict::Block, "block-web", false},
      {"updated", true, core::FlowEventKind::Updated, core::Verdict::Drop, std::nullopt, false},
      {"closed", true, core::FlowEventKind::Closed, core::Verdict::Drop, std::nullopt, false},
      {"let go after its hold", true, core::FlowEventKind::Created, core::Verdict::Accept, std::nullopt, false},
  };
  std::uint16_t port = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mode_ = c.mode;
    auto e = held_event("10.0.0.5", 50000, "203.0.113.10", ++port);  // a key of its own
    e.kind = c.kind;
    e.verdict = c.verdict;
    e.matched_rule = c.rule;
    const auto before = ui_->payloads("connection-prompt").size();
    EXPECT_EQ(step(e), c.prompts);
    EXPECT_EQ(ui_->payloads("connection-prompt").size(), before + (c.prompts ? 1 : 0));
  }
}

TEST_F(ConnectionPromptTest, OneKeyPromptsOnceWhileItsHoldCanBeAnswered) {
  EXPECT_TRUE(step(held_event("10.0.0.5", 50000, "203.0.113.10", 443)));
  EXPECT_FALSE(step(held_event("10.0.0.5", 50001, "203.0.113.10", 443)));  // another source port
  auto udp = held_event("10.0.0.5", 50002, "203.0.113.10", 443);
  udp.key.protocol = core::Protocol::Udp;
  EXPECT_TRUE(step(udp));
  clock_->advance(core::kHeldFlowTimeout - 1ms);
  EXPECT_FALSE(step(held_event("10.0.0.5", 50003, "203.0.113.10", 443)));
  clock_->advance(1ms);
  EXPECT_TRUE(step(held_event("10.0.0.5", 50004, "203.0.113.10", 443)));
  EXPECT_EQ(ui_->payloads("connection-prompt").size(), 3u);
}

TEST_F(ConnectionPromptTest, FullKeySetIsEmptiedWhole) {
  for (std::size_t i = 0; i < kPromptKeysCap; ++i) ASSERT_TRUE(keys_.offer(fmt::format("k{}", i), 0));
  EXPECT_EQ(keys_.size(), kPromptKeysCap);
  EXPECT_TRUE(keys_.offer("new", 0));
  EXPECT_EQ(keys_.size(), 1u);
  EXPECT_TRUE(keys_.offer("k0", 0));  // forgotten with the rest
  EXPECT_FALSE(keys_.offer("new", 0));
}

// The engine holds a new connection, the bridge prompts, nobody answers:
// expiry empties both held maps and the table, the flow's next packet passes
// without a second prompt, and a new connection after the window is held
// and announced again.
class HeldFlowExpiryTest : public ConnectionPromptTest {
 protected:
  void SetUp() override {
    auto [tx, rx] = core::make_monitor_channel();
    rx_ = std::move(rx);
    filter_ = std::make_shared<core::PacketFilter>(4, std::make_shared<core::EngineRuleList>(), std::move(tx),
                                                   enforcer_, clock_);
    filter_->prompt_mode = true;
  }
  core::PacketContext packet(std::uint16_t sport) {
    core::PacketContext c;
    c.src = endpoint("10.0.0.5", sport);
    c.dst = endpoint("203.0.113.10", 8443);
    c.protocol = core::Protocol::Tcp;
    c.direction = core::Direction::Outbound;
    c.l3_protocol = core::L3Protocol::Tcp;
    c.ip_version = 4;
    c.process_path = "C:\\Apps\\Chat.exe";
    return c;
  }
  // Runs the prompt step over every event the engine reported.
  void bridge_events() {
    while (auto e = rx_.try_recv()) step(*e);
  }
  std::size_t held() { return filter_->held.lock()->by_key.size(); }

  core::EnforcerState enforcer_;
  common::Receiver<core::FlowEvent> rx_;
  std::shared_ptr<core::PacketFilter> filter_;
  std::mutex core_lock_;
};

TEST_F(HeldFlowExpiryTest, UnansweredHoldEndsAndTheNextConnectionIsAnnounced) {
  const auto first = packet(50000);
  EXPECT_EQ(core::evaluate_packet(*filter_, first), core::Verdict::Drop);
  bridge_events();
  EXPECT_EQ(ui_->payloads("connection-prompt").size(), 1u);

  clock_->advance(core::kHeldFlowTimeout - 1s);
  EXPECT_EQ(held_flow_expiry_pass(core_lock_, *filter_), 0u);
  EXPECT_EQ(held(), 1u);
  clock_->advance(1s);
  EXPECT_EQ(held_flow_expiry_pass(core_lock_, *filter_), 1u);
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(filter_->held.lock()->by_id.empty());
  EXPECT_EQ(filter_->flow_count(), 0u);

  EXPECT_EQ(core::evaluate_packet(*filter_, first), core::Verdict::Accept);
  bridge_events();
  EXPECT_EQ(ui_->payloads("connection-prompt").size(), 1u);  // it passes; nothing to answer

  EXPECT_EQ(core::evaluate_packet(*filter_, packet(50001)), core::Verdict::Drop);
  bridge_events();
  EXPECT_EQ(ui_->payloads("connection-prompt").size(), 2u);
  EXPECT_EQ(held(), 1u);
}

TEST_F(HeldFlowExpiryTest, TaskPassesAtOnceAndStopsWhenCancelled) {
  EXPECT_EQ(core::evaluate_packet(*filter_, packet(50000)), core::Verdict::Drop);
  clock_->advance(core::kHeldFlowTimeout);
  common::CancellationToken cancel;
  auto lock = std::make_shared<std::mutex>();
  std::thread task([&] { run_held_flow_expiry(lock, filter_, cancel); });
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (held() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  cancel.cancel();
  task.join();
  EXPECT_EQ(held(), 0u);
}

}  // namespace
}  // namespace quarnel::bridge
