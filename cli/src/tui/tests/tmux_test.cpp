// The real `quarnel tui` in a tmux pane against scripted firewall pipes in a
// private pipe directory.
#include <gtest/gtest.h>

#include <signal.h>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "tui/tests/fake_desk.h"
#include "tui/tests/tmux_pane.h"
#include "transport/tests/fake_engine_service.h"
#include "transport/tests/fake_pipe_server.h"

namespace quarnel::tui::tmux_test {
namespace {

using nlohmann::json;

class TuiInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_.available()) GTEST_SKIP() << "tmux is not installed (scripts/packages/cli.txt lists it)";
    env_.set("QUARNEL_PIPE_DIR", (dir_ / "pipes").string());
    env_.set("TMUX_TMPDIR", dir_.path().string());
    std::filesystem::create_directory(dir_ / "pipes");
  }

  void start() { tmux_.start(QUARNEL_CLI_PROGRAM, {"QUARNEL_PIPE_DIR=" + (dir_ / "pipes").string()}); }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
  testing::TmuxPane tmux_{dir_.path()};
};

const std::string hello = R"({"kind":"hello","data":{"proto":1,"engine_version":"7.7.7"}})" "\n";
const std::string stats =
    R"({"kind":"engine-stats","data":{"engine_running":true,"dns_proxy_ok":true,"rules_count":2,"events_total":40,"events_blocked":4}})"
    "\n";

std::string packet(std::string_view verdict, std::string_view domain) {
  json data = {{"kind", "created"},    {"src", "10.1.1.1:4000"}, {"dst", "93.184.216.34:443"},
               {"protocol", "Tcp"},    {"verdict", verdict},     {"dst_port", 443},
               {"timestamp_ms", 3600000}, {"domain", domain},    {"process_path", "/usr/bin/curl"}};
  return json{{"kind", "packet"}, {"data", data}}.dump() + "\n";
}

transport::testing::FakePipeServer::Session desk() {
  return testing::desk_answering(
      json{{"mode", "service"}, {"narration", "live"}},
      json::array({json{{"name", "Block trackers"}, {"rule_type", "Block"}, {"active", true}}}), json{{"available", false}});
}

TEST_F(TuiInTmux, ScreensReconnectionAndQuit) {
  transport::testing::FakeEngineService service;
  const std::string hostile = "evil\x1b]2;pwned\x07\x1b[2J.example";
  service.serve_telemetry(hello + stats + packet("Block", hostile) + packet("Accept", "example.org"),
                          transport::testing::FakeEngineService::AfterLines::stay_silent);
  transport::testing::FakePipeServer control(transport::control_role, desk());
  start();
  const std::string title = tmux_.pane("#{pane_title}");
  ASSERT_TRUE(tmux_.shows("quarnel  ● live  ·  engine ON  dns ok  ev 40  blk 4  rules 2"));
  EXPECT_TRUE(tmux_.shows("Engine version          7.7.7"));
  EXPECT_EQ(tmux_.pane("#{alternate_on}"), "1");

  tmux_.keys({"2"});
  ASSERT_TRUE(tmux_.shows("01:00:00 Block      Tcp   curl"));
  const std::string feed = tmux_.screen();
  EXPECT_NE(feed.find("evil�]2;pwned��[2J.example"), std::string::npos) << feed;
  EXPECT_NE(feed.find("01:00:00 Accept     Tcp   curl"), std::string::npos);
  EXPECT_EQ(tmux_.pane("#{pane_title}"), title);

  tmux_.keys({"3"});
  EXPECT_TRUE(tmux_.shows("●  Block    Block trackers"));
  tmux_.keys({"4"});
  EXPECT_TRUE(tmux_.shows("narration: LIVE"));

  // A smaller window: the next tick draws at its size, and the Live Feed's
  // last column has no room left.
  tmux_.keys({"2"});
  ASSERT_EQ(tmux_.resize(72, 20), 0);
  EXPECT_TRUE(tmux_.shows("│01:00:00 Block      Tcp   curl                   93.184.216.34:443    │\n"));
  EXPECT_TRUE(tmux_.shows("q quit · Tab/1-5 nav · j/k scroll · space pause · / filter · b blocks ·\n"));

  // The engine service goes away and comes back.
  service.stop_telemetry();
  EXPECT_TRUE(tmux_.shows("○ reconnecting"));
  service.serve_telemetry(hello + stats, transport::testing::FakeEngineService::AfterLines::stay_silent);
  EXPECT_TRUE(tmux_.shows("● live"));

  tmux_.keys({"q"});
  tmux_.expect_terminal_given_back(0);
  EXPECT_EQ(tmux_.screen().find("quarnel  ● live"), std::string::npos);  // the shell's own screen
}

// Names that reorder themselves are shown by name; the desktop's port
// ranges read as ports.
TEST_F(TuiInTmux, DirectionalControlsAndPortRanges) {
  transport::testing::FakeEngineService service;
  service.serve_telemetry(hello + stats + packet("Block", "evil\u202Etxt.exe"),
                          transport::testing::FakeEngineService::AfterLines::stay_silent);
  transport::testing::FakePipeServer control(
      transport::control_role,
      testing::desk_answering(json{{"mode", "service"}},
                              json::array({json{{"name", "One port"}, {"rule_type", "Block"}, {"active", true},
                                                {"dst_port", {{"min", 443}, {"max", 443}}}},
                                           json{{"name", "A range"}, {"rule_type", "Allow"}, {"active", true},
                                                {"dst_port", {{"min", 1000}, {"max", 2000}}}}}),
                              json{{"available", false}}));
  start();
  ASSERT_TRUE(tmux_.shows("● live"));
  tmux_.keys({"2"});
  ASSERT_TRUE(tmux_.shows("evil<RLO>txt.exe"));
  EXPECT_EQ(tmux_.screen().find("\u202E"), std::string::npos);
  tmux_.keys({"3"});
  ASSERT_TRUE(tmux_.shows("Rules (2)"));
  EXPECT_TRUE(tmux_.shows("dst_port=443"));
  EXPECT_TRUE(tmux_.shows("dst_port=1000-2000"));
  EXPECT_EQ(tmux_.screen().find("\"min\""), std::string::npos);
  tmux_.keys({"q"});
  tmux_.expect_terminal_given_back(0);
}

// Stopped from outside, the program gives the shell its main screen and
// line discipline back; continued with fg it takes the terminal again and
// draws the whole screen.
TEST_F(TuiInTmux, StopAndContinueHandTheTerminalBackAndForth) {
  tmux_.start_in_job_shell(QUARNEL_CLI_PROGRAM, {"QUARNEL_PIPE_DIR=" + (dir_ / "pipes").string()});
  ASSERT_TRUE(tmux_.shows("quarnel  ○ reconnecting"));
  EXPECT_EQ(tmux_.pane("#{alternate_on}"), "1");
  const std::string raw = tmux_.tty_settings();
  EXPECT_NE(raw, tmux_.settings_before());
  const pid_t pid = tmux_.program_pid();
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(tmux_.shows("Stopped"));
  EXPECT_EQ(tmux_.pane("#{alternate_on}"), "0");
  EXPECT_EQ(tmux_.pane("#{cursor_flag}"), "1");
  EXPECT_EQ(tmux_.tty_settings(), tmux_.settings_before());
  const auto stat = common::testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_NE(stat.find(") T "), std::string::npos) << stat;

  tmux_.keys({"f", "g", "Enter"});
  ASSERT_TRUE(tmux_.shows("quarnel  ○ reconnecting"));
  EXPECT_EQ(tmux_.pane("#{alternate_on}"), "1");
  EXPECT_TRUE(tmux_.shows("q quit · Tab/1-5 nav"));  // the whole frame, footer included
  EXPECT_EQ(tmux_.tty_settings(), raw);
  // Keys reach it again, and quitting gives the terminal back as usual.
  // (The job shell went on with its command line when the job stopped, so
  // the exit status it recorded is the stop's; the terminal is checked
  // once the program is gone.)
  tmux_.keys({"3"});
  EXPECT_TRUE(tmux_.shows("Firewall not running — control pipe unreachable."));
  tmux_.keys({"q"});
  const auto gone = [&] { return common::testing::read_text_file("/proc/" + std::to_string(pid) + "/stat").empty(); };
  ASSERT_TRUE(common::testing::eventually(gone));
  EXPECT_EQ(tmux_.pane("#{alternate_on}"), "0");
  EXPECT_EQ(tmux_.pane("#{cursor_flag}"), "1");
  EXPECT_EQ(tmux_.tty_settings(), tmux_.settings_before());
}

TEST_F(TuiInTmux, EachQuitKeyGivesTheTerminalBack) {
  for (const std::string key : {"q", "Escape", "C-c"}) {
    SCOPED_TRACE(key);
    std::filesystem::remove(dir_ / "rc");
    start();
    ASSERT_TRUE(tmux_.shows("awaiting engine-stats…"));
    // Without a firewall the panes say so after the first poll.
    tmux_.keys({"3"});
    EXPECT_TRUE(tmux_.shows("Firewall not running — control pipe unreachable."));
    tmux_.keys({key});
    tmux_.expect_terminal_given_back(0);
    tmux_.stop();
  }
}

TEST_F(TuiInTmux, SignalsFromOutsideGiveTheTerminalBack) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(dir_ / "rc");
    start();
    ASSERT_TRUE(tmux_.shows("quarnel  ○ reconnecting"));
    const pid_t pid = tmux_.program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    tmux_.expect_terminal_given_back(128 + sig);
    tmux_.stop();
  }
}

}  // namespace
}  // namespace quarnel::tui::tmux_test
