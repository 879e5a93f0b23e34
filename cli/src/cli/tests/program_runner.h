// Running the real `quarnel` program the way an operator does, against
// scripted servers on a private pipe directory, for the program tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/process.h"

namespace quarnel::cli::testing {

class Program : public ::testing::Test {
 protected:
  Program() { env_.set("QUARNEL_PIPE_DIR", dir_.path().string()); }

  os::ProcessOutput run(std::vector<std::string> args) {
    args.insert(args.begin(), QUARNEL_CLI_PROGRAM);
    auto ran = runner_.run(args, run_options());
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : os::ProcessOutput{-1, {}, {}};
  }

  static os::RunOptions run_options() {
    os::RunOptions options;
    options.timeout = std::chrono::milliseconds(20'000);
    options.max_output = 1 << 20;
    return options;
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
  os::PosixProcessRunner runner_;
};


// Runs the program with standard output sent to `out_path` and standard
// error to `err_path`, optionally until `until` holds of the output, when it
// is interrupted as an operator would (Ctrl-C).
inline int run_redirected(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
                   const std::function<bool(const std::string&)>& until = nullptr) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(100);
    std::vector<char*> argv{const_cast<char*>(QUARNEL_CLI_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QUARNEL_CLI_PROGRAM, argv.data());
    ::_exit(102);
  }
  if (until) {
    const auto give_up = std::chrono::steady_clock::now() + common::testing::kHangGuard;
    while (!until(common::testing::read_text_file(out_path)) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(child, SIGINT);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


}  // namespace quarnel::cli::testing
