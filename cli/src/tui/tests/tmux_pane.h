// `quarnel tui` in a real terminal for whole-program tests: a detached tmux
// pane of known size on a private tmux socket (no user configuration, no
// shared server), keys sent with send-keys and the screen read with
// capture-pane. The pane's shell records what the operator would notice
// after the program: its exit status, the line discipline before and after
// (`stty -g`), and it stays open so that the main screen and the cursor can
// be checked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/scratch.h"
#include "os/process.h"

namespace quarnel::tui::testing {

class TmuxPane {
 public:
  // Everything (sockets, records) goes under `dir`.
  explicit TmuxPane(std::filesystem::path dir) : dir_(std::move(dir)) {}
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;
  ~TmuxPane() { stop(); }

  bool available() { return runner_.run({"tmux", "-V"}, run_options(std::chrono::seconds(5), 4096)).has_value(); }

  // Runs `<program> tui` in a `width` × `height` pane with `env` (NAME=value).
  void start(const std::string& program, const std::vector<std::string>& env, int width = 100, int height = 30) {
    std::filesystem::remove(dir_ / "rc");
    const std::string d = dir_.string();
    const std::string script = "stty -g > " + d + "/before; " + program + " tui 2> " + d + "/err; echo $? > " + d +
                               "/rc.tmp; stty -g > " + d + "/after; mv " + d + "/rc.tmp " + d + "/rc; exec sleep 600";
    std::vector<std::string> args{"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
                                  std::to_string(height), "-e", "LANG=C.UTF-8"};
    for (const auto& e : env) {
      args.push_back("-e");
      args.push_back(e);
    }
    args.insert(args.end(), {"sh", "-c", script});
    auto r = tmux(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    started_ = true;
  }

  // The same run, typed into an interactive shell with job control (the
  // program is a foreground job a stop can halt, and `fg` continues).
  void start_in_job_shell(const std::string& program, const std::vector<std::string>& env, int width = 100,
                          int height = 30) {
    std::filesystem::remove(dir_ / "rc");
    const std::string d = dir_.string();
    std::vector<std::string> args{"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
                                  std::to_string(height), "-e", "LANG=C.UTF-8", "-e", "PS1=$ ", "-e", "ENV="};
    for (const auto& e : env) {
      args.push_back("-e");
      args.push_back(e);
    }
    args.insert(args.end(), {"sh", "-i"});
    auto r = tmux(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    started_ = true;
    ASSERT_TRUE(shows("$"));  // the prompt (its trailing blank is not captured)
    tmux({"send-keys", "-t", "t", "-l",
          "stty -g > " + d + "/before; " + program + " tui 2> " + d + "/err; echo $? > " + d + "/rc.tmp; stty -g > " +
              d + "/after; mv " + d + "/rc.tmp " + d + "/rc"});
    keys({"Enter"});
  }

  // The pane's terminal settings now, as `stty -g` prints them.
  std::string tty_settings() {
    auto r = runner_.run({"stty", "-F", pane("#{pane_tty}"), "-g"}, run_options(std::chrono::seconds(5), 4096));
    return r && r->exit_code == 0 ? r->out : "<stty failed>";
  }
  std::string settings_before() { return common::testing::read_text_file(dir_ / "before"); }

  // Ends the tmux server; the next start gets a server of its own (a new
  // one on the same socket could meet the old one still going away).
  void stop() {
    if (started_) (void)tmux({"kill-server"});
    started_ = false;
    ++server_;
  }

  // Resizes the window as a terminal emulator would; the exit code of tmux.
  int resize(int width, int height) {
    return tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)}).exit_code;
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  // A pane format such as "#{alternate_on}".
  std::string pane(std::string_view format) {
    return trim(tmux({"display-message", "-p", "-t", "t", std::string(format)}).out);
  }

  // Waits until the screen holds `text`.
  bool shows(std::string_view text) {
    const auto give_up = std::chrono::steady_clock::now() + common::testing::kHangGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    const auto give_up = std::chrono::steady_clock::now() + common::testing::kHangGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::filesystem::exists(dir_ / "rc")) return std::stoi(common::testing::read_text_file(dir_ / "rc"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // The terminal as the shell finds it after the program.
  void expect_terminal_given_back(int status) {
    EXPECT_EQ(exit_status(), status) << common::testing::read_text_file(dir_ / "err");
    EXPECT_EQ(common::testing::read_text_file(dir_ / "before"), common::testing::read_text_file(dir_ / "after"));
    EXPECT_EQ(pane("#{alternate_on}"), "0");
    EXPECT_EQ(pane("#{cursor_flag}"), "1");
  }

  // The pid of the program under the pane's shell, 0 if none.
  pid_t program_pid() {
    const std::string shell = pane("#{pane_pid}");
    const auto children = trim(common::testing::read_text_file("/proc/" + shell + "/task/" + shell + "/children"));
    return children.empty() ? 0 : static_cast<pid_t>(std::stoi(children));
  }

 private:
  static os::RunOptions run_options(std::chrono::milliseconds timeout, std::size_t max_output) {
    os::RunOptions options;
    options.timeout = timeout;
    options.max_output = max_output;
    return options;
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  os::ProcessOutput tmux(std::vector<std::string> args) {
    const std::string socket = (dir_ / ("tmux-" + std::to_string(server_) + ".sock")).string();
    args.insert(args.begin(), {"tmux", "-u", "-S", socket, "-f", "/dev/null"});
    auto ran = runner_.run(args, run_options(std::chrono::seconds(10), 1 << 20));
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : os::ProcessOutput{-1, {}, {}};
  }

  std::filesystem::path dir_;
  os::PosixProcessRunner runner_;
  bool started_ = false;
  int server_ = 0;
};

}  // namespace quarnel::tui::testing
