#include "commands/held_flow_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "config/ip_address.h"
#include "core/enforcer_state.h"
#include "fake_host.h"
#include "state/data_dir.h"
#include "state/desktop_stores.h"

namespace quarnel::commands::held_flow_commands_test {
namespace {

using testing::FakeHost;
using Json = nlohmann::json;

core::PacketContext tcp_ctx(std::uint16_t sport, std::string_view dst) {
  core::PacketContext c;
  c.src = {config::parse_ip_address("10.0.0.5").value(), sport};
  c.dst = {config::parse_ip_address(dst).value(), 8080};
  c.protocol = config::Protocol::Tcp;
  c.direction = config::Direction::Outbound;
  c.l3_protocol = config::L3Protocol::Tcp;
  c.ip_version = 4;
  c.payload_len = 100;
  return c;
}

std::string resolve_args(std::uint16_t sport, std::string_view dst, std::string_view protocol = "TCP",
                         std::string_view action = "") {
  std::string args = R"({"args":{"src_ip":"10.0.0.5","src_port":)" + std::to_string(sport) + R"(,"dst_ip":")" +
                     std::string(dst) + R"(","dst_port":8080,"protocol":")" + std::string(protocol) + "\"";
  if (!action.empty()) args += R"(,"action":")" + std::string(action) + "\"";
  return args + "}}";
}

// A real engine core that holds every new flow (prompt mode on, no rule
// decides), on a manual clock, with a data directory of its own.
class HeldFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(scratch_ / "pd");
    env_.set("ProgramData", (scratch_ / "pd").string());
    queue_ = *state::ensure_data_dir() / "flow-resolutions.json";
    marker_ = *state::ensure_data_dir() / "prompt-interactive-enabled";
    auto [tx, rx] = common::make_channel<core::FlowEvent>(1024);
    rx_ = std::move(rx);
    filter_ = std::make_shared<core::PacketFilter>(4, rules_, std::move(tx), enforcer_, clock_);
    filter_->prompt_mode = true;
  }
  void attach_engine() { host_.flow_core = EngineFlowCore{lock_, filter_}; }
  std::size_t held() { return filter_->held.lock()->by_key.size(); }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::filesystem::path queue_;
  std::filesystem::path marker_;
  std::shared_ptr<core::EngineRuleList> rules_ = std::make_shared<core::EngineRuleList>();
  core::EnforcerState enforcer_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(1'700'000'000'250'000'000);
  common::Receiver<core::FlowEvent> rx_;
  std::shared_ptr<core::PacketFilter> filter_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  FakeHost host_;
};

TEST_F(HeldFlows, AllowReleasesAndBlockKeepsDropping) {
  struct Case {
    std::string_view action;  // "" sends no action: allow
    core::Verdict next_packet;
  };
  attach_engine();
  host_.service_attached = true;  // a flow held here is never queued
  std::uint16_t port = 50100;
  for (const Case c : {Case{"", core::Verdict::Accept}, Case{"allow", core::Verdict::Accept},
                       Case{"block", core::Verdict::Drop}}) {
    SCOPED_TRACE(c.action);
    const auto ctx = tcp_ctx(++port, "203.0.113.10");
    ASSERT_EQ(core::evaluate_packet(*filter_, ctx), core::Verdict::Drop);  // held
    ASSERT_EQ(held(), 1u);
    EXPECT_EQ(host_.call("resolve_held_flow", resolve_args(port, "203.0.113.10", "TCP", c.action)),
              CommandAnswer("null"));
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(core::evaluate_packet(*filter_, ctx), c.next_packet);
    // Past the hold time-out a blocked flow is still dropped.
    clock_->advance(core::kHeldFlowTimeout);
    (void)core::expire_held_flows(*filter_);
    EXPECT_EQ(core::evaluate_packet(*filter_, ctx), c.next_packet);
  }
  EXPECT_FALSE(std::filesystem::exists(queue_));
}

TEST_F(HeldFlows, RefusalsChangeNothing) {
  attach_engine();
  host_.service_attached = true;
  const auto ctx = tcp_ctx(50200, "203.0.113.10");
  ASSERT_EQ(core::evaluate_packet(*filter_, ctx), core::Verdict::Drop);
  EXPECT_EQ(host_.call("resolve_held_flow", resolve_args(50200, "203.0.113.10", "TCP", "Block")),
            CommandAnswer(std::unexpected("held-flow action must be \"allow\" or \"block\" (got 'Block')")));
  auto refused = host_.call("resolve_held_flow",
                            R"({"args":{"src_ip":"10.0.0.5","src_port":70000,"dst_ip":"1.2.3.4","dst_port":1,"protocol":"TCP"}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("invalid args `args` for command `resolve_held_flow`: ")) << refused.error();
  EXPECT_EQ(held(), 1u);
  EXPECT_FALSE(std::filesystem::exists(queue_));
}

TEST_F(HeldFlows, BlockNeedsAFlowHeldHere) {
  const std::string not_held =
      "the flow is not held by an engine in this process, so it cannot be blocked from here (the engine service's "
      "queue can only release held flows)";
  host_.service_attached = true;
  // No in-process engine: nothing is queued, and no block is claimed.
  EXPECT_EQ(host_.call("resolve_held_flow", resolve_args(1, "203.0.113.10", "TCP", "block")),
            CommandAnswer(std::unexpected(not_held)));
  EXPECT_FALSE(std::filesystem::exists(queue_));
  // An engine that does not hold the flow, or whose core is busy.
  attach_engine();
  EXPECT_EQ(host_.call("resolve_held_flow", resolve_args(2, "203.0.113.10", "TCP", "block")),
            CommandAnswer(std::unexpected(not_held)));
  const auto ctx = tcp_ctx(3, "203.0.113.10");
  ASSERT_EQ(core::evaluate_packet(*filter_, ctx), core::Verdict::Drop);
  {
    std::lock_guard busy(*lock_);
    EXPECT_EQ(host_.call("resolve_held_flow", resolve_args(3, "203.0.113.10", "TCP", "block")),
              CommandAnswer(std::unexpected(not_held)));
  }
  EXPECT_EQ(held(), 1u);
  EXPECT_FALSE(std::filesystem::exists(queue_));
}

TEST_F(HeldFlows, ReleasesQueuedForTheServiceKeepTheNewest32) {
  // Neither an engine here nor a service: nothing happens.
  EXPECT_EQ(host_.call("resolve_held_flow", resolve_args(1, "203.0.113.10")), CommandAnswer("null"));
  EXPECT_FALSE(std::filesystem::exists(queue_));

  host_.service_attached = true;
  std::ofstream(queue_) << "{not json";  // a corrupt queue starts again
  ASSERT_EQ(host_.call("resolve_held_flow", resolve_args(0, "203.0.113.10", "tcp6")), CommandAnswer("null"));
  auto queue = state::read_flow_resolution_queue(queue_);
  ASSERT_EQ(queue.resolutions.size(), 1u);
  EXPECT_EQ(queue.resolutions[0].seq, 0u);
  EXPECT_EQ(queue.resolutions[0].protocol, "tcp6");  // texts queued unchanged
  EXPECT_EQ(queue.resolutions[0].ts_ms, 1'700'000'000'123u);  // the host's clock
  EXPECT_EQ(queue.next_seq, 1u);

  // A busy core skips the in-process step; the release is queued.
  attach_engine();
  std::lock_guard busy(*lock_);
  for (std::uint16_t i = 1; i < 40; ++i)
    ASSERT_EQ(host_.call("resolve_held_flow", resolve_args(i, "203.0.113.10")), CommandAnswer("null"));
  queue = state::read_flow_resolution_queue(queue_);
  ASSERT_EQ(queue.resolutions.size(), 32u);
  EXPECT_EQ(queue.resolutions.front().seq, 8u);
  EXPECT_EQ(queue.resolutions.back().seq, 39u);
  EXPECT_EQ(queue.next_seq, 40u);
}

TEST_F(HeldFlows, PromptModeSwitchesEverySide) {
  struct Case {
    bool engine;
    bool attached;
    bool interactive;
  };
  for (const Case c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false},
                       Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.engine << c.attached << c.interactive);
    host_.flow_core.reset();
    if (c.engine) attach_engine();
    host_.service_attached = c.attached;
    filter_->prompt_mode = !c.interactive;
    const std::string expected = std::string(R"({"interactive":)") + (c.interactive ? "true" : "false") +
                                 R"(,"applied_in_process":)" + (c.engine ? "true" : "false") +
                                 R"(,"daemon_attached":)" + (c.attached ? "true" : "false") +
                                 R"(,"propagated_to_daemon":true})";
    EXPECT_EQ(host_.call("set_prompt_mode", c.interactive ? R"({"interactive":true})" : R"({"interactive":false})"),
              CommandAnswer(expected));
    EXPECT_EQ(host_.prompt_switch.load(), c.interactive);
    EXPECT_EQ(filter_->prompt_mode.load(), c.engine ? c.interactive : !c.interactive);
    EXPECT_EQ(std::filesystem::exists(marker_), c.interactive);
  }
  ASSERT_EQ(*host_.call("set_prompt_mode", R"({"interactive":true})"), R"({"interactive":true,"applied_in_process":false,"daemon_attached":true,"propagated_to_daemon":true})");
  EXPECT_EQ(common::testing::read_text_file(marker_), "interactive ask-to-connect enabled by the user (Settings)\n");
}

TEST_F(HeldFlows, PromptModeOffReleasesHeldFlows) {
  attach_engine();
  const auto ctx = tcp_ctx(50300, "203.0.113.10");
  ASSERT_EQ(core::evaluate_packet(*filter_, ctx), core::Verdict::Drop);
  ASSERT_EQ(held(), 1u);
  ASSERT_TRUE(host_.call("set_prompt_mode", R"({"interactive":false})").has_value());
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(core::evaluate_packet(*filter_, ctx), core::Verdict::Accept);
  // A busy core is not waited for.
  filter_->prompt_mode = true;
  std::lock_guard busy(*lock_);
  auto answer = Json::parse(*host_.call("set_prompt_mode", R"({"interactive":false})"));
  EXPECT_EQ(answer["applied_in_process"], false);
  EXPECT_TRUE(filter_->prompt_mode.load());
}

TEST_F(HeldFlows, MarkerFailuresAreLoggedAndAnswered) {
  common::testing::LogCapture logs;
  // A directory where the marker should be: it can be neither written nor removed.
  std::filesystem::create_directory(marker_);
  std::ofstream(marker_ / "x") << "x";
  for (const bool on : {true, false}) {
    auto answer = Json::parse(*host_.call("set_prompt_mode", on ? R"({"interactive":true})" : R"({"interactive":false})"));
    EXPECT_EQ(answer["propagated_to_daemon"], false);
  }
  EXPECT_EQ(logs.matching("[prompt-mode] error: failed to write the daemon marker: ").size(), 1u);
  EXPECT_EQ(logs.matching("[prompt-mode] error: failed to remove the daemon marker: ").size(), 1u);

  // No data directory: nothing to propagate to.
  std::ofstream(scratch_ / "file") << "x";
  env_.set("ProgramData", (scratch_ / "file").string());
  auto answer = Json::parse(*host_.call("set_prompt_mode", R"({"interactive":true})"));
  EXPECT_EQ(answer["propagated_to_daemon"], false);
}

}  // namespace
}  // namespace quarnel::commands::held_flow_commands_test
