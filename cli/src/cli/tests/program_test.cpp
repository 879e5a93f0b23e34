// The program as an operator runs it: the real `quarnel` binary against a
// scripted firewall on a private pipe directory, checked by its streams and
// exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "cli/run.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/process.h"
#include "cli/tests/program_runner.h"
#include "transport/tests/fake_pipe_server.h"

namespace quarnel::cli {
namespace {

using testing::Program;
using testing::run_redirected;

using nlohmann::json;
using transport::testing::answering;
using transport::testing::FakePipeServer;
namespace server = wire::server;

const json status_reply = json::parse(R"({
  "engine_running": true, "data_source": "engine",
  "metrics": {"received": 10, "reinject_failed": 0, "oversized_skipped": 0},
  "narration": "live", "conservation": null})");

TEST_F(Program, VersionWithAndWithoutTheFirewall) {
  auto alone = run({"version"});
  EXPECT_EQ(alone.exit_code, 0);
  EXPECT_EQ(alone.out,
            "quarnel-cli 0.1.0-beta.1\nproto       1\napp         unknown (Quarnel not running / control pipe "
            "unreachable)\n");
  EXPECT_EQ(alone.err, "");
  auto alone_json = run({"version", "--json"});
  EXPECT_EQ(alone_json.out,
            "{\n  \"app\": null,\n  \"cli\": \"0.1.0-beta.1\",\n  \"control_pipe_reachable\": false,\n  \"proto\": 1\n}\n");

  {
    FakePipeServer desk(transport::control_role, [](os::PipeStream& s) {
      if (transport::testing::next_request(s)) transport::testing::reply(s, server::HandshakeAck{1, "1.0.3"});
    });
    auto with = run({"version"});
    EXPECT_EQ(with.exit_code, 0);
    EXPECT_EQ(with.out, "quarnel-cli 0.1.0-beta.1\nproto       1\napp         1.0.3 (control pipe reachable)\n");
    auto with_json = run({"version", "--format", "json"});
    EXPECT_EQ(with_json.out,
              "{\n  \"app\": \"1.0.3\",\n  \"cli\": \"0.1.0-beta.1\",\n  \"control_pipe_reachable\": true,\n  "
              "\"proto\": 1\n}\n");
  }
  // A refusal of the handshake is the same as no firewall, and still succeeds.
  FakePipeServer refusing(transport::control_role, [](os::PipeStream& s) {
    if (transport::testing::next_request(s)) transport::testing::reply(s, server::Err{"busy"});
  });
  auto refused = run({"version"});
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_NE(refused.out.find("app         unknown"), std::string::npos);
}

TEST_F(Program, ReadCommands) {
  auto absent = run({"status"});
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err,
            "quarnel: control pipe unreachable (\\\\.\\pipe\\quarnel-control): No such file or directory (os error 2)\n"
            "  Is the Quarnel firewall running? (start the app, or `quarnel service start`)\n");

  {
    FakePipeServer desk(transport::control_role, answering(server::Ok{status_reply}));
    auto table = run({"status"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out,
              "FIELD           VALUE\n"
              "--------------  " + std::string(57, '-') + "\n"
              "conservation\n"
              "data_source     engine\n"
              "engine_running  true\n"
              "metrics         {\"oversized_skipped\":0,\"received\":10,\"reinject_failed\":0}\n"
              "narration       live\n"
              "\n"
              "interception: LOSSLESS (10 packets seen, 0 lost)\n"
              "narration: LIVE (kernel-drop blocks are narrated to the UI)\n");
    auto compact = run({"--quiet", "status", "--json"});
    EXPECT_EQ(compact.exit_code, 0);
    EXPECT_EQ(compact.out, status_reply.dump() + "\n");
  }
  {
    FakePipeServer desk(transport::control_role, answering(server::Ok{json::array()}));
    for (const char* sub : {"", "list"}) {
      auto rules = sub[0] ? run({"rules", sub}) : run({"rules"});
      EXPECT_EQ(rules.exit_code, 0);
      EXPECT_EQ(rules.out, "(no rows)\n");
    }
  }
  FakePipeServer refusing(transport::control_role, answering(server::Err{"intel is not loaded"}));
  auto err = run({"intel"});
  EXPECT_EQ(err.exit_code, 1);
  EXPECT_EQ(err.err, "quarnel: intel is not loaded\n");
}

// Without a console the interactive interface cannot start: it says so
// and changes nothing (the preview is checked with the interface's tests).
TEST_F(Program, TuiWithoutAConsoleFailsPlainly) {
  auto r = run({"tui"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("quarnel: failed to initialize terminal: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Program, UsageErrorsAndGenerators) {
  auto usage = run({"status", "--format", "JSON"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with("error: invalid value 'JSON' for '--format <FORMAT>'"));
  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quarnel 0.1.0-beta.1\n");
  auto man = run({"man"});
  EXPECT_EQ(man.exit_code, 0);
  EXPECT_TRUE(man.out.starts_with(".TH quarnel 1"));
  auto bash = run({"completions", "bash"});
  EXPECT_EQ(bash.exit_code, 0);
  EXPECT_NE(bash.out.find("complete -F _quarnel"), std::string::npos);
}

// Access denied reaches the operator as status 5. The pipe's file mode keeps
// out anyone but its owner; root passes every mode, so the client runs as
// nobody when the tests run as root.
TEST_F(Program, AccessDeniedExitsWithFive) {
  FakePipeServer desk(transport::control_role, answering(server::Ok{true}));
  const std::string out_file = (dir_ / "out").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(100);
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(101);
    } else {
      ::chmod(os::pipe_path(transport::control_role).c_str(), 0);
    }
    ::execl(QUARNEL_CLI_PROGRAM, "quarnel", "stats", static_cast<char*>(nullptr));
    ::_exit(102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string err = common::testing::read_text_file(out_file);
  EXPECT_EQ(WEXITSTATUS(status), 5) << err;
  EXPECT_TRUE(err.starts_with("quarnel: control pipe access denied (\\\\.\\pipe\\quarnel-control): ")) << err;
  EXPECT_NE(err.find("\n  The firewall IS running, but its pipes carry an admin-only DACL"), std::string::npos);
}

// Output that cannot be written is a failure with a message, as in git.
TEST_F(Program, AFullDiskIsAFailure) {
  FakePipeServer desk(transport::control_role, answering(server::Ok{status_reply}));
  const std::string err_path = (dir_ / "err").string();
  for (const auto& args : {std::vector<std::string>{"status"}, {"version"}, {"rules", "--json"}, {"man"},
                           {"--quiet", "stats", "--watch", "1", "--json"}}) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    EXPECT_EQ(run_redirected(args, "/dev/full", err_path), 1);
    const std::string err = common::testing::read_text_file(err_path);
    EXPECT_TRUE(err.ends_with("No space left on device (os error 28)\n")) << err;
    if (args[0] != "man") {
      EXPECT_EQ(err, "quarnel: cannot write to standard output: No space left on device (os error 28)\n");
    }
  }
}

// A firewall that accepts and never answers: the command ends after the
// reply limit with code 1 and says so.
TEST_F(Program, ASilentFirewallDoesNotHangTheClient) {
  std::atomic<bool> release{false};
  FakePipeServer silent(transport::control_role, [&](os::PipeStream& s) {
    (void)transport::testing::next_request(s);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto r = run({"status"});
  release = true;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quarnel: handshake read failed: no reply within 5s — the server accepted the connection but does not "
            "answer\n");
}

// The real program's watch against a firewall that takes the request and
// never answers: it waits, saying the firewall does not answer, never that
// it is not running.
TEST_F(Program, AWatchOfASilentFirewallSaysItIsNotAnswering) {
  std::atomic<bool> release{false};
  FakePipeServer silent(transport::control_role, [&](os::PipeStream& s) {
    (void)transport::testing::next_request(s);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const std::string out_path = (dir_ / "watch.out").string();
  const std::string err_path = (dir_ / "watch.err").string();
  run_redirected({"stats", "--watch", "1"}, out_path, err_path,
                 [](const std::string& out) { return out.find("waiting…)\n") != std::string::npos; });
  release = true;
  const std::string out = common::testing::read_text_file(out_path);
  EXPECT_TRUE(out.starts_with("quarnel — refreshing every 1s — Ctrl-C to stop\n\n(firewall not answering — waiting…)\n"))
      << out;
  EXPECT_EQ(out.find("not running"), std::string::npos) << out;
}

// A busy or refusing firewall is running: `version` does not call it absent.
TEST_F(Program, VersionTellsBusyAndRefusingFromAbsent) {
  {
    FakePipeServer busy(transport::control_role,
                        [](os::PipeStream& s) { transport::testing::reply(s, server::Err{"server busy; retry"}); });
    auto r = run({"version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "quarnel-cli 0.1.0-beta.1\nproto       1\n"
                     "app         unknown (Quarnel is running, but its control pipe stayed busy — try again)\n");
    auto s = run({"status"});
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_EQ(s.err, "quarnel: control pipe busy (\\\\.\\pipe\\quarnel-control): every server instance is serving "
                     "another client (retried for 2s) — try again\n");
  }
  FakePipeServer refusing(transport::control_role, [](os::PipeStream&) {});
  auto r = run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("app         unknown (Quarnel is running, but its control pipe denied access — run elevated)\n"),
            std::string::npos)
      << r.out;
  auto s = run({"status"});
  EXPECT_EQ(s.exit_code, 5);
  EXPECT_TRUE(s.err.starts_with("quarnel: control pipe access denied")) << s.err;
}

// The real program's watch into a file: frames one after another, no
// escape sequences, and no health lines under the status table (those
// belong to a single run).
TEST_F(Program, AWatchIntoAFileHasNoScreenControl) {
  FakePipeServer desk(transport::control_role, answering(server::Ok{status_reply}));
  const std::string out_path = (dir_ / "watch.out").string();
  const std::string err_path = (dir_ / "watch.err").string();
  const std::string line = status_reply.dump() + "\n";
  run_redirected({"status", "--watch", "1", "--json"}, out_path, err_path,
                 [&](const std::string& out) { return out.size() >= 2 * line.size(); });
  const std::string json_out = common::testing::read_text_file(out_path);
  ASSERT_GE(json_out.size(), 2 * line.size());
  EXPECT_EQ(json_out.substr(0, 2 * line.size()), line + line);

  const std::string header = "quarnel — refreshing every 1s — Ctrl-C to stop\n\n";
  const auto frames = [&](const std::string& out) {
    std::size_t count = 0;
    for (auto at = out.find(header); at != std::string::npos; at = out.find(header, at + 1)) ++count;
    return count;
  };
  // The second header proves the first frame was written whole.
  run_redirected({"status", "--watch", "1"}, out_path, err_path,
                 [&](const std::string& out) { return frames(out) >= 2; });
  const std::string table_out = common::testing::read_text_file(out_path);
  EXPECT_TRUE(table_out.starts_with(header + "FIELD")) << table_out;
  EXPECT_GE(frames(table_out), 2u) << table_out;
  EXPECT_EQ(table_out.find("interception:"), std::string::npos) << table_out;
  EXPECT_EQ(table_out.find("narration:"), std::string::npos) << table_out;
  EXPECT_EQ(table_out.find('\x1b'), std::string::npos);
}

// ---- the watch loop, in-process with a scripted pause ----------------------------

class StringConsole final : public Console {
 public:
  explicit StringConsole(bool terminal = true) : terminal_(terminal) {}
  void out(std::string_view text) override { out_ += text; }
  void err(std::string_view text) override { err_ += text; }
  bool flush() override { return true; }
  bool is_terminal() const override { return terminal_; }
  std::string out_, err_;
  bool terminal_;
};

class Watch : public ::testing::Test {
 protected:
  Watch() { env_.set("QUARNEL_PIPE_DIR", dir_.path().string()); }
  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
};

TEST_F(Watch, WaitsForTheFirewallThenShowsIt) {
  StringConsole console;
  std::optional<FakePipeServer> desk;
  std::vector<std::chrono::seconds> pauses;
  const auto sleep = [&](std::chrono::seconds period) {
    pauses.push_back(period);
    if (pauses.size() == 1) desk.emplace(transport::control_role, answering(server::Ok{json{{"entry_count", 3}}}));
    return pauses.size() < 2;
  };
  ReadArgs args;
  args.watch = 0;
  auto result = run_read_command(console, wire::client::Intel{}, args, false, sleep);
  EXPECT_TRUE(result);
  const std::string frame = "\x1b[2J\x1b[Hquarnel — refreshing every 1s — Ctrl-C to stop\n\n";
  EXPECT_EQ(console.out_, frame + "(firewall not running — waiting…)\n" + frame +
                              "FIELD        VALUE\n-----------  -----\nentry_count  3\n\n");
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
}

TEST_F(Watch, QuietJsonFramesAndNoHealthLinesUnderTheTable) {
  StringConsole console;
  FakePipeServer desk(transport::control_role, answering(server::Ok{status_reply}));
  int frames = 0;
  ReadArgs args;
  args.watch = 2;
  args.format.json = true;
  ASSERT_TRUE(run_read_command(console, wire::client::Status{}, args, true, [&](auto) { return ++frames < 2; }));
  EXPECT_EQ(console.out_, "\x1b[2J\x1b[H" + status_reply.dump() + "\n\x1b[2J\x1b[H" + status_reply.dump() + "\n");

  // The health lines under the table belong to a single run: a watch's
  // frame is the table alone, while the same reply without a watch has them.
  StringConsole single;
  ASSERT_TRUE(run_read_command(single, wire::client::Status{}, ReadArgs{}, false, [](auto) { return false; }));
  const std::string health = "interception: LOSSLESS (10 packets seen, 0 lost)\n"
                             "narration: LIVE (kernel-drop blocks are narrated to the UI)\n";
  ASSERT_TRUE(single.out_.ends_with(health)) << single.out_;
  const std::string table_text = single.out_.substr(0, single.out_.size() - health.size());

  StringConsole table;
  ReadArgs table_args;
  table_args.watch = 2;
  int table_frames = 0;
  ASSERT_TRUE(run_read_command(table, wire::client::Status{}, table_args, false, [&](auto) { return ++table_frames < 2; }));
  const std::string frame = "\x1b[2J\x1b[Hquarnel — refreshing every 2s — Ctrl-C to stop\n\n" + table_text;
  EXPECT_EQ(table.out_, frame + frame);
}

// Into a file or a pipe: no screen control at all; JSON frames carry no
// header, so the output is one JSON text per line.
TEST_F(Watch, NoScreenControlOutsideATerminal) {
  FakePipeServer desk(transport::control_role, answering(server::Ok{status_reply}));
  struct Case {
    bool json;
    bool quiet;
    std::string frame;
  };
  const std::string table_frame_start = "quarnel — refreshing every 3s — Ctrl-C to stop\n\nFIELD";
  const Case cases[] = {
      {true, false, status_reply.dump() + "\n"},
      {true, true, status_reply.dump() + "\n"},
  };
  for (const auto& c : cases) {
    StringConsole piped(false);
    ReadArgs args;
    args.watch = 3;
    args.format.json = c.json;
    int frames = 0;
    ASSERT_TRUE(run_read_command(piped, wire::client::Status{}, args, c.quiet, [&](auto) { return ++frames < 2; }));
    EXPECT_EQ(piped.out_, c.frame + c.frame) << c.quiet;
  }
  StringConsole piped(false);
  ReadArgs args;
  args.watch = 3;
  ASSERT_TRUE(run_read_command(piped, wire::client::Status{}, args, false, [](auto) { return false; }));
  EXPECT_TRUE(piped.out_.starts_with(table_frame_start)) << piped.out_;
  EXPECT_EQ(piped.out_.find('\x1b'), std::string::npos);
}

// A firewall that accepts and never answers is waited for like an absent
// one, each cycle bounded by the reply limit.
TEST_F(Watch, ASilentServerIsWaitedFor) {
  std::atomic<bool> release{false};
  FakePipeServer silent(transport::control_role, [&](os::PipeStream& s) {
    (void)transport::testing::next_request(s);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  StringConsole console(false);
  ReadArgs args;
  args.watch = 1;
  int pauses = 0;
  transport::BusyRetry quick;
  quick.reply_wait = std::chrono::milliseconds(200);
  auto result = run_read_command(console, wire::client::Stats{}, args, false, [&](auto) { return ++pauses < 2; },
                                 quick);
  release = true;
  ASSERT_TRUE(result) << result.error().message;
  const std::string frame = "quarnel — refreshing every 1s — Ctrl-C to stop\n\n(firewall not answering — waiting…)\n";
  EXPECT_EQ(console.out_, frame + frame);
}

TEST_F(Watch, APeriodBeyondSignedSecondsStillPauses) {
  FakePipeServer desk(transport::control_role, answering(server::Ok{1}));
  const std::vector<std::pair<std::uint64_t, std::chrono::seconds>> cases = {
      {9'223'372'036'854'775'807u, std::chrono::seconds::max()},
      {9'223'372'036'854'775'808u, std::chrono::seconds::max()},
      {18'446'744'073'709'551'615u, std::chrono::seconds::max()},
  };
  for (const auto& [secs, expected] : cases) {
    StringConsole console;
    ReadArgs args;
    args.watch = secs;
    std::vector<std::chrono::seconds> pauses;
    ASSERT_TRUE(run_read_command(console, wire::client::Stats{}, args, false, [&](std::chrono::seconds p) {
      pauses.push_back(p);
      return false;
    }));
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{expected}) << secs;
    // The header still names the period the operator asked for.
    EXPECT_NE(console.out_.find("refreshing every " + std::to_string(secs) + "s"), std::string::npos) << secs;
  }
}

TEST_F(Watch, AnyOtherFailureEndsTheWatch) {
  StringConsole console;
  FakePipeServer desk(transport::control_role, answering(server::Err{"stats unavailable"}));
  ReadArgs args;
  args.watch = 5;
  int pauses = 0;
  auto result = run_read_command(console, wire::client::Stats{}, args, false, [&](auto) { return ++pauses < 10; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), transport::CliError("stats unavailable", 1));
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace quarnel::cli
