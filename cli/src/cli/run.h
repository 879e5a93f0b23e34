// The program `quarnel` seen from outside: parse, run one command, and turn
// its outcome into text on the standard streams and the exit status.
//
// The exit status is a documented contract that scripts rely on: 0 success,
// 2 the firewall is not running (a pipe is unreachable) or the command line
// is wrong, 5 access to a pipe is denied, 1 anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/grammar.h"
#include "transport/pipe_transport.h"
#include "wire/control_msg.h"

namespace quarnel::cli {

using transport::CliError;

// Where a command writes. The process uses the standard streams; tests
// capture both texts.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // False when standard output could not be written (a closed pipe, a full
  // disk), now or by an earlier `out`.
  virtual bool flush() = 0;
  // The system's code of the first failed write of standard output, 0 if none.
  virtual int out_error() const { return 0; }
  // Whether standard output is a terminal: screen-control sequences go only
  // there, never into a file or a pipe.
  virtual bool is_terminal() const { return false; }
};

class StdConsole final : public Console {
 public:
  StdConsole();
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  bool flush() override;
  int out_error() const override { return out_error_; }
  bool is_terminal() const override { return terminal_; }

 private:
  int out_error_ = 0;
  bool terminal_ = false;
};

// The failure of a command whose output could not be written.
CliError output_write_error(int os_code);

// The pause between two frames of a watch; returning false ends the watch
// (the process's own never does: a watch runs until interrupted).
using WatchSleep = std::function<bool(std::chrono::seconds)>;
bool sleep_for_watch(std::chrono::seconds period);

using CommandResult = std::expected<void, CliError>;

CommandResult run_version_command(Console& console, bool json);
CommandResult run_read_command(Console& console, const wire::ClientMsg& request, const ReadArgs& args, bool quiet,
                               const WatchSleep& sleep = sleep_for_watch, const transport::BusyRetry& timing = {});

class LineSink;
// `quarnel logs`: the kept telemetry lines go to `sink`, the header to the
// console's error stream.
CommandResult run_logs_tail(Console& console, const cmd::Logs& logs, bool quiet, LineSink& sink);

// Runs the parsed command and gives the exit status, having written the
// "quarnel: " line for a failure.
int run_command(Console& console, const Cli& cli);

// The program's entry.
int run_cli(int argc, char** argv);

}  // namespace quarnel::cli
