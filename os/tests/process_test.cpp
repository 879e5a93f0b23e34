#include "os/process.h"

#include "os/attached_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {
using namespace std::chrono_literals;

// Whether `pid` is gone, or a zombie waiting for its new parent to reap it,
// within two seconds.
// Gone, or a zombie waiting for its new parent to reap it.
bool has_ended(int pid) {
  const auto stat = common::testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
}

bool ends_soon(int pid) {
  return common::testing::eventually([pid] { return has_ended(pid); });
}

TEST(PosixProcessRunner, CapturesBothStreamsAndTheExitCode) {
  PosixProcessRunner runner;
  auto r = runner.run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
}

// A descriptor opened without close-on-exec (a socket, a file) never reaches
// the child: a child holding the engine's listening socket would keep its
// port after the engine let go of it.
TEST(PosixProcessRunner, ChildGetsNoDescriptorButTheStandardThree) {
  const int inheritable_file = ::open("/dev/null", O_RDONLY);
  const int inheritable_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(inheritable_file, 3);
  ASSERT_GE(inheritable_socket, 3);
  PosixProcessRunner runner;
  auto r = runner.run({"sh", "-c", "for fd in \"$@\"; do [ -e /proc/self/fd/$fd ] && echo \"open $fd\"; done; true",
                       "sh", std::to_string(inheritable_file), std::to_string(inheritable_socket), "0", "2"});
  ::close(inheritable_file);
  ::close(inheritable_socket);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "open 0\nopen 2\n");  // the standard ones stay
}

TEST(PosixProcessRunner, ArgumentsAreNeverInterpretedByAShell) {
  PosixProcessRunner runner;
  auto r = runner.run({"printf", "%s|", "a; echo injected", "$(id)"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a; echo injected|$(id)|");
}

TEST(PosixProcessRunner, FeedsStandardInput) {
  PosixProcessRunner runner;
  RunOptions options;
  options.stdin_data = "hello\n";
  auto r = runner.run({"cat"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello\n");
}

TEST(PosixProcessRunner, MissingProgramIsReportedAsMissing) {
  PosixProcessRunner runner;
  for (const char* windows_program : {"sc", "powershell", "ipconfig", "tasklist"}) {
    auto r = runner.run({windows_program, "query", "DNS"});
    ASSERT_FALSE(r) << windows_program;
    EXPECT_EQ(r.error().os_code, ENOENT);
  }
}

// The children below sleep for two minutes: a runner that waited for one
// instead of its time limit would take at least that long, which no loaded
// machine adds to a limit of a fraction of a second.
constexpr auto kChildSleep = 120s;
const std::string kChildSleepArg = std::to_string(kChildSleep.count());

TEST(PosixProcessRunner, TimeLimitKillsTheChild) {
  PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  RunOptions options;
  options.timeout = 100ms;
  auto r = runner.run({"sleep", kChildSleepArg}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kChildSleep / 2);
}

// A child that closes its output and goes on running is still held to the
// time limit: the runner waits on the child, not on its pipes.
TEST(PosixProcessRunner, TimeLimitHoldsAfterTheChildClosesItsOutput) {
  PosixProcessRunner runner;
  RunOptions options;
  options.timeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = runner.run({"sh", "-c", "exec >&- 2>&-; sleep " + kChildSleepArg}, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ETIMEDOUT);
  EXPECT_EQ(r.error().message, "sh did not finish within 500 ms");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, kChildSleep / 2);  // well before the child's own end
}

// Neither reading standard input nor ending must not hold the caller either.
TEST(PosixProcessRunner, TimeLimitHoldsWhileStandardInputIsUnread) {
  PosixProcessRunner runner;
  RunOptions options;
  options.timeout = 300ms;
  options.stdin_data = std::string(4 * 1024 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto r = runner.run({"sleep", kChildSleepArg}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kChildSleep / 2);
}

// Large input and large output at once: feeding and reading interleave.
TEST(PosixProcessRunner, FeedsLargeInputWhileReadingOutput) {
  PosixProcessRunner runner;
  RunOptions options;
  options.stdin_data = std::string(3 * 1024 * 1024 + 7, 'y');
  auto r = runner.run({"cat"}, options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, *options.stdin_data);
  EXPECT_EQ(r->exit_code, 0);
}

// Once the child has ended, what it wrote is returned, even when a process
// it left behind still holds the output pipe open: that process is still
// running when the runner returns.
TEST(PosixProcessRunner, ReturnsWhenTheChildEndsEvenIfADescendantHoldsTheOutput) {
  common::testing::ScratchDir scratch;
  const auto pid_file = scratch / "descendant";
  PosixProcessRunner runner;
  RunOptions options;
  options.timeout = common::testing::kHangGuard;
  auto r = runner.run({"sh", "-c", "printf done; printf warn >&2; sleep " + kChildSleepArg + " & echo $! > \"$1\"; exit 4",
                       "sh", pid_file.string()},
                      options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "done");
  EXPECT_EQ(r->err, "warn");
  EXPECT_EQ(r->exit_code, 4);
  const int descendant = std::stoi(common::testing::read_text_file(pid_file));
  ASSERT_GT(descendant, 1);
  EXPECT_FALSE(has_ended(descendant)) << "the runner waited for the descendant to end";
  ::kill(descendant, SIGKILL);
}

// The time limit ends what the child started as well as the child.
TEST(PosixProcessRunner, TimeLimitKillsTheChildsProcessGroup) {
  PosixProcessRunner runner;
  RunOptions options;
  // Long enough for the shell to start and note its child on a loaded
  // machine; the child sleeps far longer.
  options.timeout = 3s;
  common::testing::ScratchDir dir;
  const auto pid_file = (dir / "pid").string();
  auto r = runner.run({"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ETIMEDOUT);
  const auto pid_text = common::testing::read_text_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the shell did not start its child within the time limit";
  const int pid = std::stoi(pid_text);
  ASSERT_GT(pid, 1);
  // Gone, or a zombie waiting for its new parent to reap it.
  EXPECT_TRUE(ends_soon(pid));
}

// A cancellation ends a child that would outlive the time limit, with what
// it started, at once; a token cancelled before the run starts nothing.
TEST(PosixProcessRunner, CancellationEndsTheChildAndItsGroup) {
  PosixProcessRunner runner;
  common::testing::ScratchDir dir;
  const auto pid_file = (dir / "pid").string();
  common::CancellationToken token;
  RunOptions options;
  options.timeout = 60s;
  options.cancel = token;
  std::thread canceller([&] {
    (void)common::testing::eventually([&] { return !common::testing::read_text_file(pid_file).empty(); });
    token.cancel();
  });
  auto r = runner.run({"sh", "-c", "sleep 600 & echo $! > \"$1\"; wait", "sh", pid_file}, options);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ECANCELED);  // not ETIMEDOUT: the cancel, not the minute's limit, ended it
  EXPECT_EQ(r.error().message, "sh was stopped: cancelled");
  const int pid = std::stoi(common::testing::read_text_file(pid_file));
  EXPECT_TRUE(ends_soon(pid));

  // Already cancelled: nothing is started.
  const auto marker = dir / "ran";
  auto none = runner.run({"sh", "-c", "touch \"$1\"", "sh", marker.string()}, options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().os_code, ECANCELED);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A token that never fires changes nothing.
  options.cancel = common::CancellationToken();
  auto normal = runner.run({"sh", "-c", "echo ok"}, options);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->out, "ok\n");
}

TEST(PosixProcessRunner, SignalDeathIsReportedAs128PlusSignal) {
  PosixProcessRunner runner;
  auto r = runner.run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 128 + 15);
}

TEST(FakeProcessRunner, AnswersCannedOutputAndRecordsCalls) {
  FakeProcessRunner fake;
  fake.respond({"sc", "query", "DNS"}, ProcessOutput{0, "STATE : 4 RUNNING", ""});
  auto hit = fake.run({"sc", "query", "DNS"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->out, "STATE : 4 RUNNING");
  auto miss = fake.run({"sc", "query", "Other"});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().os_code, ENOENT);
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.calls()[1][2], "Other");
}

// A launched program runs on its own: the start returns before it ends,
// its arguments reach it as given (no shell), and it sees none of our
// descriptors but the three standard ones, which lead to /dev/null.
TEST(PosixProcessLauncher, StartsWithoutWaitingAndPassesArgumentsVerbatim) {
  common::testing::ScratchDir scratch;
  const auto out = scratch / "seen";
  const auto go = scratch / "go";
  PosixProcessLauncher launcher;
  // The child waits for a file the test writes only after start() returned
  // (for a minute at most, so that a start() that waited for it returns
  // and fails below instead of hanging).
  auto r = launcher.start({"sh", "-c",
                           "i=0; while [ ! -e \"$1\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done; "
                           "printf '%s|' \"$2\" > \"$3\"; ls /proc/self/fd | wc -l >> \"$3\"",
                           "sh", go.string(), "a 'b' $(c); d", out.string()});
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_FALSE(std::filesystem::exists(out)) << "start() waited for the program";
  common::testing::write_text_file(go, "");
  // The child writes in two steps (printf, then the count): wait for the
  // count's line end, not for a fixed time, which a loaded machine outlasts.
  std::string seen;
  common::testing::eventually([&] {
    if (std::filesystem::exists(out)) seen = common::testing::read_text_file(out);
    return seen.ends_with('\n');
  });
  // Three standard descriptors plus the one `ls` opens for the directory.
  EXPECT_EQ(seen, "a 'b' $(c); d|4\n");
}

TEST(PosixProcessLauncher, AMissingProgramIsReportedAsMissing) {
  PosixProcessLauncher launcher;
  auto r = launcher.start({"quarnel-no-such-program-here", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOENT);
  EXPECT_FALSE(launcher.start({}));
}

TEST(OpenWithDefaultProgram, HandsThePathToXdgOpenAsOneArgument) {
  RecordingLauncher launcher;
  ASSERT_TRUE(open_with_default_program(launcher, "/opt/q/THIRD PARTY 'x'.txt"));
  launcher.fail_program("xdg-open", common::Error{"program not found: xdg-open", ENOENT});
  EXPECT_FALSE(open_with_default_program(launcher, "/b"));
  EXPECT_EQ(launcher.calls(), (std::vector<std::vector<std::string>>{{"xdg-open", "/opt/q/THIRD PARTY 'x'.txt"},
                                                                      {"xdg-open", "/b"}}));
}

// The desktop blocks SIGINT, SIGTERM and SIGHUP in every thread and ignores
// SIGPIPE; both would survive exec. A child started from there must still end
// on Ctrl-C or SIGTERM (a bus daemon that ignored its parent's SIGTERM outlived
// every run), so each way of starting one gives it a fresh signal state.
class SignalStateOfChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&exit_signals, s);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &exit_signals, &saved_mask_), 0);
    saved_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::signal(SIGPIPE, saved_pipe_);
  }
  // One hexadecimal mask line ("SigBlk:", "SigIgn:") of a /proc status text.
  static unsigned long long mask(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key);
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + 1 + key.size()), nullptr, 16);
  }

 private:
  sigset_t saved_mask_{};
  void (*saved_pipe_)(int) = SIG_DFL;
};

TEST_F(SignalStateOfChildren, RunnerChildStartsWithNothingBlockedOrIgnored) {
  PosixProcessRunner runner;
  auto r = runner.run({"cat", "/proc/self/status"});
  ASSERT_TRUE(r) << r.error().message;
  constexpr auto bit = [](int s) { return 1ull << (s - 1); };
  EXPECT_EQ(mask(r->out, "SigBlk:"), 0ull) << r->out;
  EXPECT_EQ(mask(r->out, "SigIgn:") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGPIPE)), 0ull) << r->out;
  // And the signal does what it says: a child asked to end ends.
  auto ended = runner.run({"sh", "-c", "kill -TERM $$; sleep 5; exit 0"});
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(ended->exit_code, 128 + SIGTERM);
}

TEST_F(SignalStateOfChildren, AttachedChildEndsOnTerm) {
  PosixAttachedRunner runner;
  auto code = runner.run("/bin/sh", {"-c", "kill -TERM $$; sleep 5; exit 0"});
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 128 + SIGTERM);
  auto unblocked = runner.run("/usr/bin/grep", {"-Eq", "^SigBlk:[[:space:]]+0+$", "/proc/self/status"});
  ASSERT_TRUE(unblocked) << unblocked.error().message;
  EXPECT_EQ(*unblocked, 0);
}

}  // namespace
}  // namespace quarnel::os
