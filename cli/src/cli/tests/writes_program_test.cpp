// The rule writes, the telemetry tail and service control of the real
// program, against the fake engine service on a private pipe directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/tests/program_runner.h"
#include "common/testing/eventually.h"
#include "transport/tests/fake_engine_service.h"

namespace quarnel::cli {
namespace {

using nlohmann::json;
using testing::Program;
using testing::run_redirected;
using transport::testing::FakeEngineService;
using After = FakeEngineService::AfterLines;

TEST_F(Program, RuleWritesSendOneOperationEach) {
  FakeEngineService service;
  struct Case {
    std::vector<std::string> args;
    std::string op;  // the "op" object as sent
    std::string printed;
  };
  const Case cases[] = {
      {{"rules", "delete", "r1"}, R"({"op":"rule_delete","id":"r1"})", "rule 'r1' deleted\n"},
      {{"rules", "enable", "r 2"}, R"({"op":"rule_set_active","id":"r 2","active":true})", "rule 'r 2' enabled\n"},
      {{"rules", "disable", "r1"}, R"({"op":"rule_set_active","id":"r1","active":false})", "rule 'r1' disabled\n"},
      {{"--quiet", "rules", "enable", "r1"}, R"({"op":"rule_set_active","id":"r1","active":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.printed);
    EXPECT_EQ(r.err, "");
    const auto writes = service.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().handshake, R"({"cmd":"handshake","proto":2})");
    const std::string& sent = writes.back().write;
    EXPECT_TRUE(sent.starts_with(R"({"cmd":"write","auth":"session-7f3a","seq":1,"nonce":")")) << sent;
    EXPECT_TRUE(sent.ends_with(R"(","op":)" + c.op + "}")) << sent;
    // A fresh process: its counter starts at 0; the pid is the program's.
    const std::string& nonce = writes.back().decoded.envelope.nonce;
    EXPECT_NE(nonce.find("-0-"), std::string::npos) << nonce;
  }
}

TEST_F(Program, RulesAddSendsTheEngineRule) {
  FakeEngineService service;
  const auto before = std::chrono::system_clock::now();
  auto r = run({"rules", "add", "--name", "web", "--action", "block"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto allow = run({"rules", "add", "--name", "dev share", "--action", "allow", "--port", "443", "--process",
                    "C:\\Apps\\*.exe", "--domain", "example.com"});
  ASSERT_EQ(allow.exit_code, 0) << allow.err;
  const auto writes = service.writes();
  ASSERT_EQ(writes.size(), 2u);

  const auto& first = std::get<wire::RuleAdd>(writes[0].decoded.envelope.op).rule;
  const std::string id = first["id"].get<std::string>();
  EXPECT_EQ(r.out, "rule '" + id + "' added\n");
  ASSERT_TRUE(id.starts_with("cli-")) << id;
  const auto ns = std::stoull(id.substr(4), nullptr, 16);
  EXPECT_EQ(ns % 100, 0u);
  EXPECT_GE(ns, static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count() / 100 * 100));
  // The rule's keys in ascending order, byte for byte.
  EXPECT_NE(writes[0].write.find(R"("op":{"op":"rule_add","rule":{"active":true,"domain":"global","dst_port":null,"id":")" +
                                 id + R"(","name":"web","priority":100,"process_path":null,"rule_type":"Block"}})"),
            std::string::npos)
      << writes[0].write;
  const auto& second = std::get<wire::RuleAdd>(writes[1].decoded.envelope.op).rule;
  EXPECT_EQ(second["dst_port"], (json{{"end", 443}, {"start", 443}}));
  EXPECT_EQ(second["process_path"], "C:\\Apps\\*.exe");
  EXPECT_EQ(second["domain"], "example.com");
  EXPECT_EQ(second["rule_type"], "Allow");
  EXPECT_EQ(second["name"], "dev share");
}

TEST_F(Program, RuleWriteFailures) {
  auto absent = run({"rules", "delete", "r1"});
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_EQ(absent.out, "");
  EXPECT_TRUE(absent.err.starts_with("quarnel: write-API pipe unreachable (\\\\.\\pipe\\quarnel-control-rw): "))
      << absent.err;

  FakeEngineService service;
  service.refuse_writes("rule r1 not found");
  auto refused = run({"rules", "delete", "r1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "quarnel: rule r1 not found\n");
}

// ---- logs -------------------------------------------------------------------

const std::string hb = R"({"kind":"hb","data":{"ts_ms":1}})";
const std::string pkt443 = R"({"kind":"packet","data":{"dst_port":443,"verdict":"Block"}})";
const std::string pkt80 = R"({"kind":"packet","data":{"dst_port":80}})";
const std::string stats = R"({"kind":"engine-stats","data":{"events_total":443}})";
const std::string spaced = R"({"kind": "packet","data":{"dst_port":443}})";
const std::string feed = hb + "\n" + pkt443 + "\r\n   \n" + pkt80 + "\n" + stats + "\n" + spaced + "\n" + "\n" + hb;

TEST_F(Program, LogsCopiesAndFiltersTheFeed) {
  FakeEngineService service;
  service.serve_telemetry(feed);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool header;
  };
  const Case cases[] = {
      {{"logs"}, hb + "\n" + pkt443 + "\n" + pkt80 + "\n" + stats + "\n" + spaced + "\n" + hb + "\n", true},
      {{"logs", "tail", "--json"}, hb + "\n" + pkt443 + "\n" + pkt80 + "\n" + stats + "\n" + spaced + "\n" + hb + "\n",
       false},
      {{"--quiet", "logs", "--kind", "packet"}, pkt443 + "\n" + pkt80 + "\n", false},
      {{"logs", "--kind", "engine-stats"}, stats + "\n", true},
      {{"logs", "--grep", "443", "--kind", "packet", "tail"}, pkt443 + "\n", true},
      {{"logs", "--grep", "443"}, pkt443 + "\n" + stats + "\n" + spaced + "\n", true},
      {{"logs", "-n", "2"}, hb + "\n" + pkt443 + "\n", true},
      {{"logs", "-n0", "--kind", "packet"}, pkt443 + "\n", true},
      {{"logs", "--kind", "nothing"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.header ? "# tailing \\\\.\\pipe\\quarnel-engine (NDJSON) — Ctrl-C to stop\n" : "");
  }
}

TEST_F(Program, LogsWithoutTheService) {
  auto r = run({"logs"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quarnel: telemetry pipe unreachable (\\\\.\\pipe\\quarnel-engine): ")) << r.err;
}

// A line over the 1 MiB cap is dropped whole; the lines around it pass,
// also when it arrives in small pieces.
TEST_F(Program, LogsDropsALineOverTheCap) {
  FakeEngineService service;
  const std::string huge = R"({"kind":"packet","data":")" + std::string(1'100'000, 'x') + "\"}";
  service.serve_telemetry(hb + "\n" + huge + "\n" + pkt80 + "\n", After::close, std::chrono::milliseconds(0), 4096);
  auto r = run({"logs", "--kind", "packet"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, pkt80 + "\n");
}

// The service going away ends the tail quietly with 0; until then a slow
// feed is followed line by line.
TEST_F(Program, LogsFollowsASlowFeedUntilTheServiceGoes) {
  FakeEngineService service;
  service.serve_telemetry(hb + "\n" + pkt80 + "\n", After::stay_silent, std::chrono::milliseconds(20), 7);
  const std::string out_path = (dir_ / "logs.out").string();
  const std::string err_path = (dir_ / "logs.err").string();
  std::thread stopper([&] {
    // Once both lines are out, the service stops.
    const auto give_up = std::chrono::steady_clock::now() + common::testing::kHangGuard;
    while (common::testing::read_text_file(out_path).size() < hb.size() + pkt80.size() + 2 &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    service.stop_telemetry();
  });
  const int code = run_redirected({"logs"}, out_path, err_path);
  stopper.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(common::testing::read_text_file(out_path), hb + "\n" + pkt80 + "\n");
}

// `quarnel logs | head -n 1`: the reader goes away; the tail ends with 0
// and no message.
TEST_F(Program, LogsIntoAClosedPipeEndsQuietly) {
  FakeEngineService service;
  std::string many;
  for (int i = 0; i < 5000; ++i) many += hb + "\n";
  service.serve_telemetry(many, After::stay_silent);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::execl(QUARNEL_CLI_PROGRAM, "quarnel", "--quiet", "logs", static_cast<char*>(nullptr));
    ::_exit(102);
  }
  ::close(fds[1]);
  char buf[64];
  ASSERT_GT(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);  // the reader goes away after its first bytes
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- service control ----------------------------------------------------------

// sc.exe as the system directory holds it: a script that shows its
// arguments and ends with the status the test asks for.
class ServiceProgram : public Program {
 protected:
  ServiceProgram() {
    const auto system32 = dir_.path() / "windows" / "System32";
    std::filesystem::create_directories(system32);
    env_.set("SystemRoot", (dir_.path() / "windows").string());
    write_sc(system32 / "sc.exe", "sc.exe");
  }
  static void write_sc(const std::filesystem::path& path, const std::string& label) {
    std::ofstream(path) << "#!/bin/sh\necho \"" << label << " $*\"\nexit ${SC_STATUS:-0}\n";
    ::chmod(path.c_str(), 0755);
  }
};

TEST_F(ServiceProgram, RunsScExeAttachedWithTheFixedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"service", "status"}, "sc.exe query QuarnelEngineService\n"},
      {{"service", "start"}, "sc.exe start QuarnelEngineService\n"},
      {{"service", "stop"}, "sc.exe stop QuarnelEngineService\n"},
      {{"service", "uninstall"}, "sc.exe stop QuarnelEngineService\nsc.exe delete QuarnelEngineService\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  env_.set("SC_STATUS", "1060");  // 1060 & 0xFF: what a POSIX exit status keeps
  auto failed = run({"service", "status"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "sc.exe query QuarnelEngineService\n");
  EXPECT_EQ(failed.err,
            "quarnel: sc.exe exited with 36 — the service may not be installed (engine build) or this shell isn't "
            "elevated\n");
}

TEST_F(ServiceProgram, AnScExeBesideTheClientIsNotRun) {
  const auto planted = std::filesystem::path(QUARNEL_CLI_PROGRAM).parent_path() / "sc.exe";
  write_sc(planted, "planted");
  auto r = run({"service", "status"});
  // Only the system directories count; with none holding sc.exe it is missing.
  env_.set("SystemRoot", (dir_.path() / "nowhere").string());
  auto missing = run({"service", "status"});
  std::filesystem::remove(planted);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "sc.exe query QuarnelEngineService\n");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "quarnel: failed to launch sc.exe: No such file or directory (os error 2) (Windows only)\n");
}

}  // namespace
}  // namespace quarnel::cli
