// The real `quarnel tui` in a real terminal: a detached tmux pane of known
// size on a private tmux socket, keys sent with send-keys and the screen read
// with capture-pane, against scripted firewall pipes in a private pipe
// directory. After each run the pane's shell checks what the operator would
// notice: the exit status, the line discipline (`stty -g` before and after),
// the main screen back and the cursor shown.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/process.h"
#include "transport/tests/fake_engine_service.h"
#include "transport/tests/fake_pipe_server.h"

namespace quarnel::tui::tmux_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using common::testing::read_text_file;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class TuiInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runner_.run({"tmux", "-V"}, os::RunOptions{5s, std::nullopt, 4096}))
      GTEST_SKIP() << "tmux is not installed (scripts/packages/cli.txt lists it)";
    env_.set("QUARNEL_PIPE_DIR", (dir_ / "pipes").string());
    env_.set("TMUX_TMPDIR", dir_.path().string());
    std::filesystem::create_directory(dir_ / "pipes");
  }
  void TearDown() override { stop(); }

  // Ends the tmux server; the next start gets a server of its own (a new
  // one on the same socket could meet the old one still going away).
  void stop() {
    if (started_) (void)tmux({"kill-server"});
    started_ = false;
    ++server_;
  }

  os::ProcessOutput tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-u", "-S", (dir_ / ("tmux-" + std::to_string(server_) + ".sock")).string(), "-f", "/dev/null"});
    auto ran = runner_.run(args, os::RunOptions{10s, std::nullopt, 1 << 20});
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : os::ProcessOutput{-1, {}, {}};
  }

  // Starts `quarnel tui` in a 100 × 30 pane whose shell records the line
  // settings before and after, the exit status and the program's pid.
  void start() {
    const std::string d = dir_.path().string();
    const std::string script = "stty -g > " + d + "/before; " + QUARNEL_CLI_PROGRAM + " tui 2> " + d +
                               "/err; echo $? > " + d + "/rc.tmp; stty -g > " + d + "/after; mv " + d +
                               "/rc.tmp " + d + "/rc; exec sleep 600";
    auto r = tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "-e",
                   "QUARNEL_PIPE_DIR=" + (dir_ / "pipes").string(), "-e", "LANG=C.UTF-8", "sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    started_ = true;
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  std::string pane(std::string_view format) {
    return trim(tmux({"display-message", "-p", "-t", "t", std::string(format)}).out);
  }

  // Waits until the screen holds `text`.
  bool shows(std::string_view text) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "never shown: " << text << "\n" << screen();
    return false;
  }

  void keys(std::initializer_list<std::string> names) {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), names);
    tmux(args);
  }

  // The program's exit status once it has ended, or -1.
  int exit_status() {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::filesystem::exists(dir_ / "rc")) return std::stoi(read_text_file(dir_ / "rc"));
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // The terminal as the shell finds it after the program.
  void expect_terminal_given_back(int status) {
    EXPECT_EQ(exit_status(), status) << read_text_file(dir_ / "err");
    EXPECT_EQ(read_text_file(dir_ / "before"), read_text_file(dir_ / "after"));
    EXPECT_EQ(pane("#{alternate_on}"), "0");
    EXPECT_EQ(pane("#{cursor_flag}"), "1");
  }

  // The pid of the program under the pane's shell.
  pid_t program_pid() {
    const std::string shell = pane("#{pane_pid}");
    const auto children = trim(read_text_file("/proc/" + shell + "/task/" + shell + "/children"));
    return children.empty() ? 0 : static_cast<pid_t>(std::stoi(children));
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
  os::PosixProcessRunner runner_;
  bool started_ = false;
  int server_ = 0;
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
  return [](os::PipeStream& s) {
    if (!transport::testing::next_request(s)) return;
    transport::testing::reply(s, wire::server::HandshakeAck{1, "1.0.3"});
    auto request = transport::testing::next_request(s);
    if (!request) return;
    json data = std::holds_alternative<wire::client::Status>(*request)
                    ? json{{"mode", "service"}, {"narration", "live"}}
                : std::holds_alternative<wire::client::Rules>(*request)
                    ? json::array({json{{"name", "Block trackers"}, {"rule_type", "Block"}, {"active", true}}})
                    : json{{"available", false}};
    transport::testing::reply(s, wire::server::Ok{data});
  };
}

TEST_F(TuiInTmux, ScreensReconnectionAndQuit) {
  transport::testing::FakeEngineService service;
  const std::string hostile = "evil\x1b]2;pwned\x07\x1b[2J.example";
  service.serve_telemetry(hello + stats + packet("Block", hostile) + packet("Accept", "example.org"),
                          transport::testing::FakeEngineService::AfterLines::stay_silent);
  transport::testing::FakePipeServer control(transport::control_role, desk());
  start();
  const std::string title = pane("#{pane_title}");
  ASSERT_TRUE(shows("quarnel  ● live  ·  engine ON  dns ok  ev 40  blk 4  rules 2"));
  EXPECT_TRUE(shows("Engine version          7.7.7"));
  EXPECT_EQ(pane("#{alternate_on}"), "1");

  keys({"2"});
  ASSERT_TRUE(shows("01:00:00 Block      Tcp   curl"));
  const std::string feed = screen();
  EXPECT_NE(feed.find("evil�]2;pwned��[2J.example"), std::string::npos) << feed;
  EXPECT_NE(feed.find("01:00:00 Accept     Tcp   curl"), std::string::npos);
  EXPECT_EQ(pane("#{pane_title}"), title);

  keys({"3"});
  EXPECT_TRUE(shows("●  Block    Block trackers"));
  keys({"4"});
  EXPECT_TRUE(shows("narration: LIVE"));

  // The engine service goes away and comes back.
  service.stop_telemetry();
  EXPECT_TRUE(shows("○ reconnecting"));
  service.serve_telemetry(hello + stats, transport::testing::FakeEngineService::AfterLines::stay_silent);
  EXPECT_TRUE(shows("● live"));

  keys({"q"});
  expect_terminal_given_back(0);
  EXPECT_EQ(screen().find("quarnel  ● live"), std::string::npos);  // the shell's own screen
}

TEST_F(TuiInTmux, EachQuitKeyGivesTheTerminalBack) {
  for (const std::string key : {"q", "Escape", "C-c"}) {
    SCOPED_TRACE(key);
    std::filesystem::remove(dir_ / "rc");
    start();
    ASSERT_TRUE(shows("awaiting engine-stats…"));
    // Without a firewall the panes say so after the first poll.
    keys({"3"});
    EXPECT_TRUE(shows("Firewall not running — control pipe unreachable."));
    keys({key});
    expect_terminal_given_back(0);
    stop();
  }
}

TEST_F(TuiInTmux, SignalsFromOutsideGiveTheTerminalBack) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(dir_ / "rc");
    start();
    ASSERT_TRUE(shows("quarnel  ○ reconnecting"));
    const pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    expect_terminal_given_back(128 + sig);
    stop();
  }
}

}  // namespace
}  // namespace quarnel::tui::tmux_test
