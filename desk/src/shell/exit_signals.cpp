#include "shell/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <mutex>

#include "common/log.h"
#include "common/thread.h"
#include "shell/app_host.h"

namespace quarnel::shell {
namespace {

constexpr int kExitSignalSet[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kUnusedSignalSet[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPOLL, SIGPWR, SIGPIPE};

// The pipe from the handler to "exit-signals" (-1 until installed).
int g_signal_pipe[2] = {-1, -1};

void write_exit_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // Non-blocking: with the pipe full, enough signals are waiting already.
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void absorb_signal(int) {}

void catch_signal(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // A system call the signal came through goes on where it can.
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

int web_engine_signal() { return SIGRTMAX - 3; }

std::string_view exit_signal_label(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "an exit signal";
  }
}

void install_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The web engine suspends its threads for garbage collection with a
    // signal of its own, SIGUSR1 unless told otherwise; a SIGUSR1 from
    // outside then reached its handler and left the window's event loop
    // suspended for good. It takes a real-time signal instead (its own
    // processes inherit the choice), and SIGUSR1 is ours to absorb. Set
    // before any thread exists: setenv is not safe beside a reader.
    if (std::getenv(kWebEngineSignalVariable) == nullptr)
      ::setenv(kWebEngineSignalVariable, std::to_string(web_engine_signal()).c_str(), 0);
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      g_signal_pipe[0] = g_signal_pipe[1] = -1;
    } else {
      ::fcntl(g_signal_pipe[1], F_SETFL, ::fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    // A mask inherited from whoever started us (a test harness, a service
    // manager) would hide the exit signals from every thread.
    sigset_t exits;
    sigemptyset(&exits);
    for (const int sig : kExitSignalSet) sigaddset(&exits, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &exits, nullptr);
    // Always caught, an inherited "ignore" too: a shell starts a background
    // job with SIGINT ignored, and the operator's SIGINT must still end it.
    if (g_signal_pipe[1] >= 0)
      for (const int sig : kExitSignalSet) catch_signal(sig, write_exit_signal);
    // Only in place of the default action: an inherited "ignore" stays.
    for (const int sig : kUnusedSignalSet) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
          current.sa_handler == SIG_DFL)
        catch_signal(sig, absorb_signal);
    }
  });
}

void watch_exit_signals(std::shared_ptr<AppHandle> app) {
  if (g_signal_pipe[0] < 0) {
    LOG_ERROR(kShellLogTarget, "exit signals are not watched: no pipe for them");
    return;
  }
  common::spawn_named("exit-signals", [app = std::move(app)] {
    bool exiting = false;
    for (;;) {
      unsigned char byte = 0;
      const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      // A terminal's Ctrl-C reaches the program and a script that runs it,
      // which passes it on: the second is the same request.
      if (exiting) {
        LOG_DEBUG(kShellLogTarget, "{} received again — already exiting", exit_signal_label(byte));
        continue;
      }
      exiting = true;
      LOG_INFO(kShellLogTarget, "{} received — exiting", exit_signal_label(byte));
      app->exit(0);
    }
  }).detach();
}

}  // namespace quarnel::shell
