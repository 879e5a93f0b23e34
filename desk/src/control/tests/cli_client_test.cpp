// The command-line client against the desktop's real control pipe server:
// the `quarnel` program as an operator runs it, the server as the desktop
// starts it, on a private pipe directory.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "control/control_pipe_server.h"
#include "control/tests/fake_control_state.h"
#include "os/paths.h"
#include "os/pipe.h"
#include "os/process.h"
#include "state/status_records.h"

namespace quarnel::control {
namespace {

using testing::FakeState;

class QuarnelAgainstTheDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARNEL_PIPE_DIR", dir_.path().string());
    state_ = std::make_shared<FakeState>();
    state::AppUserRule rule;
    rule.id = "r-2";
    rule.name = "Allow dev share";
    rule.rule_type = "Allow";
    rule.domain = "global";
    rule.active = true;
    rule.priority = 100;
    rule.process_path = "C:\\dev\\*.exe";
    state_->rules.push_back(rule);
    state_->intel = {1'700'000'000'000, 42};
    ControlPipeOptions options;
    // The test runs the client as its own user; the production policy is
    // root and the administrators' group.
    options.peer_policy = [](const os::PeerCredentials& peer) { return peer.uid == ::geteuid(); };
    server_ = std::make_unique<ControlPipeServer>(state_, std::move(options));
    server_->start();
    // The server binds its pipe on its own thread; the operator's first
    // command comes once it is up.
    for (int i = 0; i < 500 && !os::connect_pipe(os::pipe_path("control")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override { server_->stop(); }

  os::ProcessOutput quarnel(std::vector<std::string> args) {
    args.insert(args.begin(), QUARNEL_CLI_PROGRAM);
    auto ran = runner_.run(args);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : os::ProcessOutput{-1, {}, {}};
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
  std::shared_ptr<FakeState> state_;
  std::unique_ptr<ControlPipeServer> server_;
  os::PosixProcessRunner runner_;
};

TEST_F(QuarnelAgainstTheDesk, VersionStatusRulesStatsIntel) {
  auto version = quarnel({"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out,
            "quarnel-cli 0.1.0-beta.1\nproto       1\napp         1.0.3 (control pipe reachable)\n");

  auto status = quarnel({"status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const auto status_value = nlohmann::json::parse(status.out);
  EXPECT_EQ(status_value["data_source"], "pipe");
  EXPECT_TRUE(status_value.contains("metrics"));
  EXPECT_TRUE(status_value["conservation"].is_null());

  auto status_table = quarnel({"status"});
  ASSERT_EQ(status_table.exit_code, 0) << status_table.err;
  EXPECT_NE(status_table.out.find("\ninterception: LOSSLESS ("), std::string::npos) << status_table.out;
  EXPECT_NE(status_table.out.find("\nnarration: "), std::string::npos);

  auto rules = quarnel({"rules", "--json"});
  ASSERT_EQ(rules.exit_code, 0) << rules.err;
  const auto rules_value = nlohmann::json::parse(rules.out);
  ASSERT_EQ(rules_value.size(), 1u);
  EXPECT_EQ(rules_value[0]["id"], "r-2");
  EXPECT_EQ(rules_value[0]["process_path"], "C:\\dev\\*.exe");

  auto stats = quarnel({"--quiet", "stats", "--format", "json"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  EXPECT_EQ(nlohmann::json::parse(stats.out), nlohmann::json::parse(common::write_json(state_->stats)));

  auto intel = quarnel({"intel"});
  ASSERT_EQ(intel.exit_code, 0) << intel.err;
  EXPECT_EQ(intel.out, "FIELD         VALUE\n------------  -------------\nentry_count   42\nlast_updated  1700000000000\n\n");
}

}  // namespace
}  // namespace quarnel::control
