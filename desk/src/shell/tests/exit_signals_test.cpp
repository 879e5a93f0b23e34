// How the program takes signals, in a forked child (the handlers are
// process-wide, and this test process is shared): exit signals become the
// exit request on whichever thread they land, nothing is blocked, the
// signals the program has no use for are absorbed, and a program started
// from any thread begins with no signal blocked or ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "shell/app_host.h"
#include "shell/exit_signals.h"
#include "shell/tests/xvfb.h"

extern char** environ;

namespace quarnel::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "<Name>:\t<hex>" mask of a /proc status file, as a number.
unsigned long long mask_of(const std::string& status, std::string_view name) {
  const auto at = status.find(std::string(name) + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// What a program started from the calling thread sees of its signals: its
// /proc status, written by `cat` into `out`.
void spawn_status_reader(const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char cat[] = "/bin/cat", path[] = "/proc/self/status";
  char* argv[] = {cat, path, nullptr};
  pid_t pid = 0;
  // No attributes: the child inherits what this process set up.
  if (::posix_spawn(&pid, cat, &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

// Exit codes of the child: 0 all held, else the first check that failed.
[[noreturn]] void child(const fs::path& dir) {
  // A fresh start's dispositions (an earlier test in this process may have
  // changed them), but SIGINT ignored, as a shell starts a background job.
  for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  ::signal(SIGINT, SIG_IGN);
  sigset_t exits;
  sigemptyset(&exits);
  sigaddset(&exits, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &exits, nullptr);
  ::unsetenv(kWebEngineSignalVariable);

  install_signal_handlers();
  install_signal_handlers();  // a second call changes nothing
  const char* engine = std::getenv(kWebEngineSignalVariable);
  if (engine == nullptr || std::stoi(engine) != web_engine_signal() || web_engine_signal() < SIGRTMIN) ::_exit(2);

  // Absorbed: the process lives on, on this thread and on another.
  for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) ::kill(::getpid(), sig);
  std::thread([] { ::raise(SIGUSR1); }).join();

  // A program started from a thread of ours: nothing blocked, nothing ignored.
  std::thread([&] { spawn_status_reader(dir / "child-status"); }).join();
  std::ifstream in(dir / "child-status");
  const std::string status((std::istreambuf_iterator<char>(in)), {});
  if (mask_of(status, "SigBlk") != 0) ::_exit(3);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE})
    if (mask_of(status, "SigIgn") & bit(sig)) ::_exit(4);

  // An exit signal that lands on a thread other than the watcher's becomes
  // the exit request, with its line; one before the watcher starts waits.
  common::testing::LogCapture logs;
  auto app = std::make_shared<AppHandle>();
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(50ms);
  if (app->exit_requested()) ::_exit(5);
  watch_exit_signals(app);
  if (app->wait_exit(common::testing::kHangGuard) != 0) ::_exit(6);
  if (logs.matching("[shell] ") != std::vector<std::string>{"[shell] info: SIGTERM received — exiting"}) ::_exit(7);
  // A second exit signal (a Ctrl-C that reached a script and the program,
  // the script passing its own on) repeats nothing but a debug line.
  ::kill(::getpid(), SIGINT);
  (void)common::testing::eventually([&] { return !logs.matching("[shell] debug: ").empty(); });
  if (logs.matching("[shell] ") != std::vector<std::string>{"[shell] info: SIGTERM received — exiting",
                                                            "[shell] debug: SIGINT received again — already exiting"})
    ::_exit(8);
  ::_exit(0);
}

TEST(ExitSignals, ExitSignalsEndThroughTheShutdownAndChildrenStartWithDefaultSignals) {
  common::testing::ScratchDir scratch;
  const pid_t pid = ::fork();
  if (pid == 0) child(scratch.path());
  const auto status = testing::wait_or_kill(pid, 30s);
  ASSERT_TRUE(status.has_value()) << "the child hung";
  EXPECT_EQ(*status, 0) << "check " << *status << " failed (see the child's exit codes)";
}

}  // namespace
}  // namespace quarnel::shell
