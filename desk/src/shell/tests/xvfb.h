// A virtual X display for window tests: Xvfb on a display number it picks
// itself (-displayfd), started by the test and ended with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarnel::shell::testing {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The test process may block the exit signals: the server must not.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it listens, or closes the
    // pipe when it fails. The limit only guards against a server that hangs
    // before either: a loaded machine can take many seconds to start one.
    std::string number;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 180'000) <= 0) break;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":<n>", or empty when the server did not come up.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A program run against `display` (X clients such as xdotool take the display
// from the environment only): its exit status and standard output. `quiet`
// drops its standard error, for a query whose failure is an answer.
inline std::pair<int, std::string> run_on_display(const std::string& display, const std::vector<std::string>& argv,
                                                  bool quiet = false) {
  int fds[2];
  if (::pipe(fds) != 0) return {127, {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128, out};
}

// The first window `xdotool search` finds for `args` (for example
// {"--name", "^Save$"}), waiting up to `timeout`; empty when none came.
inline std::string wait_for_window(const std::string& display, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> argv = {"xdotool", "search"};
  argv.insert(argv.end(), args.begin(), args.end());
  do {
    auto [status, out] = run_on_display(display, argv);
    if (status == 0 && !out.empty()) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return {};
}

// Whether window `id` (as `xdotool search` prints it) still exists.
inline bool window_exists(const std::string& display, const std::string& id) {
  return run_on_display(display, {"xdotool", "getwindowname", id}, true).first == 0;
}

// The exit status of child `pid` (128 + the signal when one ended it), or
// none when it was still running after `timeout` (it is killed then).
inline std::optional<int> wait_or_kill(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Asks `window` to close as a window manager's close button does (the
// WM_DELETE_WINDOW message of WM_PROTOCOLS); false when the display is gone.
bool request_window_close(const std::string& display, unsigned long window);

// A session bus address where no bus listens, for a GTK or WebKit process
// that must have none. Without the variable, GLib asks dbus-launch for a
// bus tied to the display, whose activation starts an accessibility bus
// that outlives the display, the test and its scratch folder.
inline std::string no_session_bus(const std::filesystem::path& root) {
  return "unix:path=" + (root / "no-session-bus").string();
}

// The environment of a process that runs GTK on `display` with every
// per-user folder under `root`, no session bus and no accessibility bus.
inline void gtk_child_environment(const std::filesystem::path& root, const std::string& display) {
  namespace fs = std::filesystem;
  for (const auto& [k, v] : {std::pair<const char*, fs::path>{"HOME", root}, {"XDG_RUNTIME_DIR", root / "run"},
                             {"XDG_CONFIG_HOME", root / "config"}, {"XDG_DATA_HOME", root / "data"},
                             {"XDG_CACHE_HOME", root / "cache"}, {"APPDATA", root / "roaming"},
                             {"TMPDIR", root / "tmp"}}) {
    fs::create_directories(v);
    ::setenv(k, v.c_str(), 1);
  }
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", no_session_bus(root).c_str(), 1);
  // No GPU behind the virtual display.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
}

}  // namespace quarnel::shell::testing
