// The process-inspection commands: lineage over scripted snapshots, the
// image path of a scripted process, of one the cache remembers and of a real
// child process, and reverse look-ups answered, absent, skipped for
// non-public addresses and timed out.
#include "common/testing/eventually.h"
#include "commands/process_commands.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_host.h"
#include "os/process_tree.h"
#include "os/reverse_dns.h"

extern char** environ;

namespace quarnel::commands {
namespace {

using testing::FakeHost;

os::FakeProcessTree& tree(FakeHost& host) { return static_cast<os::FakeProcessTree&>(*host.processes); }
os::FakeReverseResolver& names(FakeHost& host) { return static_cast<os::FakeReverseResolver&>(*host.resolver); }

std::string pid_payload(std::uint32_t pid) { return "{\"pid\":" + std::to_string(pid) + "}"; }

std::string entry(std::uint32_t pid, std::uint32_t ppid, std::string_view name) {
  return nlohmann::ordered_json{{"pid", pid}, {"ppid", ppid}, {"name", name}}.dump();
}
std::string list(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]";
}
std::string lineage(const std::string& target, const std::string& parent, const std::vector<std::string>& children,
                    const std::vector<std::string>& siblings) {
  return R"({"target":)" + target + R"(,"parent":)" + parent + R"(,"children":)" + list(children) +
         R"(,"siblings":)" + list(siblings) + "}";
}

TEST(ProcessLineage, ScriptedTrees) {
  // Snapshot order differs from pid order on purpose.
  const std::vector<os::ProcessEntry> snapshot{
      {0, 0, "Idle"},           {4, 0, "System"},         {500, 4, "services.exe"}, {4500, 500, "c.exe"}, {900, 500, "a.exe"},
      {120, 500, "b.exe"},      {77, 500, "twin.exe"},    {900, 1, "dup.exe"},  {333, 12345, "orphan.exe"},
      {334, 12345, "orphan2"},  {600, 800, "kid-of-gone"}, {601, 800, "kid2"},   {42, 42, "self-parent"},
      {43, 42, "under-self"},
  };
  struct Case {
    const char* what;
    std::uint32_t pid;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"pid 0 gives nothing although a process could be listed with it", 0, lineage("null", "null", {}, {})},
      {"children in pid order, siblings without the target", 500,
       lineage(entry(500, 4, "services.exe"), entry(4, 0, "System"),
               {entry(77, 500, "twin.exe"), entry(120, 500, "b.exe"), entry(900, 500, "a.exe"),
                entry(4500, 500, "c.exe")},
               {})},
      {"the first entry of a pid is the target; its siblings sorted", 900,
       lineage(entry(900, 500, "a.exe"), entry(500, 4, "services.exe"), {},
               {entry(77, 500, "twin.exe"), entry(120, 500, "b.exe"), entry(4500, 500, "c.exe")})},
      {"a top-level process: no parent, no siblings", 4,
       lineage(entry(4, 0, "System"), "null", {entry(500, 4, "services.exe")}, {})},
      {"a parent that exited: siblings still listed", 333,
       lineage(entry(333, 12345, "orphan.exe"), "null", {}, {entry(334, 12345, "orphan2")})},
      {"a pid that is gone but whose children run", 800,
       lineage("null", "null", {entry(600, 800, "kid-of-gone"), entry(601, 800, "kid2")}, {})},
      {"its own parent: among its own children, the walk ends there", 42,
       lineage(entry(42, 42, "self-parent"), entry(42, 42, "self-parent"),
               {entry(42, 42, "self-parent"), entry(43, 42, "under-self")}, {entry(43, 42, "under-self")})},
      {"an unknown pid", 31337, lineage("null", "null", {}, {})},
  };
  for (const auto& c : cases) EXPECT_EQ(process_lineage_json(snapshot, c.pid), c.expected) << c.what;
}

TEST(ProcessLineage, NamesAreCutAndMadeText) {
  const std::string long_name(300, 'n');
  const std::string wide = std::string(259, 'w') + "\xc3\xa9\xc3\xa9";  // 261 characters
  const std::vector<os::ProcessEntry> snapshot{
      {10, 0, long_name}, {11, 10, std::string("abc\0def", 7)}, {12, 10, "bad\xff"}, {13, 10, wide}};
  const auto answer = nlohmann::ordered_json::parse(process_lineage_json(snapshot, 10));
  EXPECT_EQ(answer["target"]["name"], std::string(260, 'n'));
  EXPECT_EQ(answer["children"][0]["name"], "abc");
  EXPECT_EQ(answer["children"][1]["name"], "bad\xef\xbf\xbd");
  EXPECT_EQ(answer["children"][2]["name"], std::string(259, 'w') + "\xc3\xa9");
}

TEST(ProcessLineage, ThroughTheDispatcherAndASnapshotFailure) {
  FakeHost host;
  tree(host).add(1, 0, "/sbin/init");
  tree(host).add(200, 1, "/usr/bin/bash");
  tree(host).add(300, 200, "C:\\Windows\\notepad.exe");
  EXPECT_EQ(host.call("get_process_lineage", pid_payload(200)),
            CommandAnswer(lineage(entry(200, 1, "bash"), entry(1, 0, "init"), {entry(300, 200, "notepad.exe")}, {})));

  EXPECT_EQ(host.call("get_process_lineage", R"({"pid":-1})").has_value(), false);
  EXPECT_EQ(host.call("get_process_lineage", R"({"pid":4294967296})").has_value(), false);
  EXPECT_EQ(host.call("get_process_lineage", "{}"),
            CommandAnswer(std::unexpected(std::string(
                "invalid args `pid` for command `get_process_lineage`: command get_process_lineage missing required key pid"))));

  tree(host).fail_snapshots(true);
  const auto failed = host.call("get_process_lineage", pid_payload(200));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(kSnapshotFailedPrefix)) << failed.error();
  EXPECT_GT(failed.error().size(), kSnapshotFailedPrefix.size());
}

TEST(ResolvePidPath, PathThenCachedNameThenNull) {
  FakeHost host;
  tree(host).add(200, 1, "/usr/bin/bash");
  host.process_names[200] = "/ignored/when/the/process/answers";
  host.process_names[300] = "C:\\Program Files\\Guard\\guard.exe";  // refuses the query, but is cached
  host.process_names[301] = "/opt/tool/bin/tool";
  struct Case {
    std::uint32_t pid;
    std::string expected;
  };
  const std::vector<Case> cases{
      {200, R"("/usr/bin/bash")"}, {300, R"("guard.exe")"}, {301, R"("tool")"}, {999, "null"}, {0, "null"}};
  for (const auto& c : cases) {
    EXPECT_EQ(host.call("resolve_pid_path", R"({"args":{"pid":)" + std::to_string(c.pid) + "}}"),
              CommandAnswer(c.expected))
        << c.pid;
  }
  EXPECT_FALSE(host.call("resolve_pid_path", R"({"pid":200})"));
}

TEST(ResolvePidPath, ARealChildProcess) {
  const std::filesystem::path sleep_path = std::filesystem::canonical("/bin/sleep");
  pid_t child = 0;
  const std::string program = sleep_path.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  FakeHost host;
  host.processes = std::make_shared<os::ProcProcessTree>();
  // The image is in place once the child has executed; a spawned child may
  // still be between fork and exec for a moment.
  CommandAnswer answer;
  for (int i = 0; i < 200; ++i) {
    answer = host.call("resolve_pid_path", R"({"args":{"pid":)" + std::to_string(child) + "}}");
    if (answer == CommandAnswer(nlohmann::ordered_json(program).dump())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer, CommandAnswer(nlohmann::ordered_json(program).dump()));
  const auto lineage_answer = host.call("get_process_lineage", pid_payload(static_cast<std::uint32_t>(child)));
  ASSERT_TRUE(lineage_answer) << lineage_answer.error();
  const auto parsed = nlohmann::ordered_json::parse(*lineage_answer);
  EXPECT_EQ(parsed["target"]["ppid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(parsed["target"]["name"], "sleep");
  EXPECT_EQ(parsed["parent"]["pid"], static_cast<std::uint32_t>(::getpid()));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

os::IpBytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  os::IpBytes out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

TEST(ReverseDns, AnsweredAbsentAndNeverAskedForNonPublicAddresses) {
  FakeHost host;
  names(host).set(v4(8, 8, 4, 4), "dns.example");
  os::IpBytes fe80{true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  names(host).set(fe80, "router.lan");
  names(host).set(v4(9, 9, 9, 9), std::string());
  struct Case {
    std::string ip;
    std::string expected;
    bool asked;
  };
  const std::vector<Case> cases{
      {"8.8.4.4", R"("dns.example")", true},
      {"fe80::1", R"("router.lan")", true},  // link-local IPv6 counts as public here
      {"1.1.1.1", "null", true},             // no name registered
      {"9.9.9.9", "null", true},             // an empty name
      {"10.0.0.1", "null", false},
      {"127.0.0.1", "null", false},
      {"169.254.1.1", "null", false},
      {"100.64.0.1", "null", false},
      {"224.0.0.251", "null", false},
      {"255.255.255.255", "null", false},
      {"::1", "null", false},
      {"::", "null", false},
      {"ff02::1", "null", false},
      {"not an address", "null", false},
      {"8.8.4.4.", "null", false},
      {"", "null", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = names(host).calls();
    EXPECT_EQ(host.call("resolve_reverse_dns", nlohmann::ordered_json{{"ip", c.ip}}.dump()), CommandAnswer(c.expected))
        << c.ip;
    EXPECT_EQ(names(host).calls() - before, c.asked ? 1u : 0u) << c.ip;
  }
  EXPECT_FALSE(host.call("resolve_reverse_dns", R"({"ip":7})"));
}

TEST(ReverseDns, ASilentResolverAnswersNullWithinItsLimit) {
  FakeHost host;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The look-up answers only when the test lets it go (a hang guard at the
  // longest); the scope guard lets it go on an early return as well.
  auto let_go = std::shared_ptr<void>(nullptr, [&release](void*) { release.set_value(); });
  auto timed = std::make_shared<os::TimedReverseResolver>(
      [released](const os::IpBytes&) -> std::optional<std::string> {
        released.wait_for(common::testing::kHangGuard);
        return "late.example";
      },
      std::chrono::milliseconds(50), 2);
  host.resolver = timed;
  EXPECT_EQ(host.call("resolve_reverse_dns", R"({"ip":"8.8.8.8"})"), CommandAnswer("null"));
  // The look-up still runs: the command answered on its limit, not on the
  // look-up's answer.
  EXPECT_EQ(timed->in_flight(), 1u);
  let_go.reset();
  EXPECT_TRUE(common::testing::eventually([&] { return timed->in_flight() == 0; })) << timed->in_flight();
}

}  // namespace
}  // namespace quarnel::commands
