// The crash reporter: a fault anywhere in the desktop process leaves a short
// text report that outlives it.
//
// Three roads reach it: std::terminate (an exception nobody caught, on any
// thread), the fatal path of a thread that could not be started
// (bridge::spawn_detached), and the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP). Each writes "PANIC on thread '<name>' at <position>:
// <payload>" under target "panic-hook" and a seven-line report
// "crash-<13-digit ms>.txt" into <LOCALAPPDATA>/Quarnel/crash, keeping the ten
// newest reports. A signal carries no source position, and neither does an
// uncaught exception: the position then says so.
//
// The report directory is never the shared temporary directory: it is made
// 0700 when the reporter is installed and refused when it is a link or
// belongs to another user. A report is written under a name nobody else can
// have claimed (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and renamed over its
// final name, so a planted link is neither followed nor written through, and
// a later report of the same millisecond replaces the earlier one.
//
// The signal road runs in a signal handler and allocates nothing: the
// directory is resolved at install time into a fixed buffer and the report,
// the retention pass and the standard-error line use only system calls on
// stack buffers (the log tail is left out there, since it takes a lock). It
// runs on the thread's alternate signal stack (the main thread's is made at
// install, every named thread's as it starts), so a stack overflow is
// reported too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarnel::shell {

inline constexpr std::string_view kPanicLogTarget = "panic-hook";
inline constexpr std::string_view kShellVersion = "1.0.3";
inline constexpr std::size_t kCrashReportsKept = 10;

// <LOCALAPPDATA>/Quarnel/crash (os/paths.h), created 0700; the error when it
// cannot be created or is refused (a link or a foreign owner anywhere below
// <LOCALAPPDATA>).
common::Result<std::filesystem::path> open_crash_report_dir();
// The same, none on error.
std::optional<std::filesystem::path> crash_report_dir();

// Names (not paths) of the entries of `dir` that begin "crash-" and end
// ".txt", in directory order; names that are not UTF-8 are skipped.
std::vector<std::string> list_crash_reports(const std::filesystem::path& dir);

// "crash-" + ms padded to 13 digits + ".txt".
std::string crash_report_name(std::uint64_t ts_ms);

// The report's seven lines.
std::string crash_report_text(std::uint64_t ts_ms, std::string_view thread, std::string_view location,
                              std::string_view payload);

// The calling thread's name for a report: "main" on the process's first
// thread, "<unnamed>" for a thread that never named itself.
std::string crash_thread_name();

// Logs the fault and writes the report (the hook body). Returns normally.
void write_crash_report(std::string_view payload, std::string_view location);

// "<file>:<line>:<column>".
std::string source_position(const std::source_location& where);

// Installs the terminate handler and the fatal-signal handlers and resolves
// the report directory. Replaces earlier hooks.
void install_crash_reporter();

// A fatal fault of our own: report, then abort.
[[noreturn]] void fatal_fault(std::string_view message, const std::source_location& where = std::source_location::current());

}  // namespace quarnel::shell
