// Running child programs (PowerShell, ipconfig, tasklist, net, sc on the
// system this firewall was designed for).
//
// A program is always started from an argument vector, never a shell string,
// so no argument can turn into a second command. Output and exit code are
// captured; a time limit kills a hung child (with its process group), and it
// is measured on the child itself, not on its output streams. Callers take a ProcessRunner so
// tests hand them a FakeProcessRunner with canned output and read back the
// calls. On Linux the Windows programs do not exist: the real runner reports
// them as missing (an Error with os_code ENOENT), as it would for any
// program not found on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/poison_lock.h"
#include "common/result.h"

namespace quarnel::os {

struct ProcessOutput {
  int exit_code = 0;  // the program's exit status; 128+N when killed by signal N
  std::string out;
  std::string err;
};

// A time limit that never comes in practice (about fifty years), for the
// children that are waited for as long as they run. It keeps the deadline
// arithmetic on the steady clock within range.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(24 * 365 * 50);

struct RunOptions {
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::string> stdin_data;  // closed empty when absent
  std::size_t max_output = 16 * 1024 * 1024;  // per stream; the rest is discarded
  // Ends the child (with its process group) as soon as it fires, so a
  // caller being shut down is not held for the rest of the time limit; the
  // run then fails with ECANCELED. A token already cancelled starts nothing.
  std::optional<common::CancellationToken> cancel;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // argv[0] is looked up on PATH unless it holds a '/'. Errors: program
  // missing (ENOENT), start failure, the time limit (ETIMEDOUT) or the
  // cancellation (ECANCELED); in the last two the child and its process
  // group are killed. Returns once the child has ended, with what it wrote
  // until then, even if something it started still holds its output open.
  virtual common::Result<ProcessOutput> run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
  common::Result<ProcessOutput> run(const std::vector<std::string>& argv) { return run(argv, RunOptions{}); }
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  using ProcessRunner::run;
  common::Result<ProcessOutput> run(const std::vector<std::string>& argv, const RunOptions& options) override;
};

// Canned answers keyed by the whole argument vector; records every call.
// An argument vector with no canned answer behaves like a missing program.
class FakeProcessRunner final : public ProcessRunner {
 public:
  using ProcessRunner::run;
  void respond(std::vector<std::string> argv, common::Result<ProcessOutput> answer);
  common::Result<ProcessOutput> run(const std::vector<std::string>& argv, const RunOptions& options) override;
  std::vector<std::vector<std::string>> calls() const;

 private:
  struct Script {
    std::vector<std::pair<std::vector<std::string>, common::Result<ProcessOutput>>> answers;
    std::vector<std::vector<std::string>> calls;
  };
  mutable common::PoisonMutex<Script> script_;
};

// Starting a program that runs on its own: the caller never waits for it
// (a helper that outlives this process, a viewer for a file). The child gets
// /dev/null for its standard streams, a session of its own, and nothing else
// open; this process reaps it when it ends, so no zombie is left behind.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // argv[0] is looked up on PATH. Errors: program missing (ENOENT) or the
  // start failed; a started program's own outcome is never seen.
  virtual common::Result<void> start(const std::vector<std::string>& argv) = 0;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  common::Result<void> start(const std::vector<std::string>& argv) override;
};

// Records every argument vector it is asked to start and answers from a
// script keyed by argv[0] (success for a program it was not told about).
class RecordingLauncher final : public ProcessLauncher {
 public:
  void fail_program(std::string program, common::Error error);
  common::Result<void> start(const std::vector<std::string>& argv) override;
  std::vector<std::vector<std::string>> calls() const;

 private:
  struct Script {
    std::vector<std::pair<std::string, common::Error>> failures;
    std::vector<std::vector<std::string>> calls;
  };
  mutable common::PoisonMutex<Script> script_;
};

// Opens `file` with the desktop's default program for its type (the file
// manager's association): `xdg-open <file>` here, started and not waited for.
common::Result<void> open_with_default_program(ProcessLauncher& launcher, const std::filesystem::path& file);

}  // namespace quarnel::os
