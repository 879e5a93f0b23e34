#include "os/process.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quarnel::os {
namespace {
using namespace std::chrono_literals;

TEST(PosixProcessRunner, CapturesBothStreamsAndTheExitCode) {
  PosixProcessRunner runner;
  auto r = runner.run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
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

TEST(PosixProcessRunner, TimeLimitKillsTheChild) {
  PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  RunOptions options;
  options.timeout = 100ms;
  auto r = runner.run({"sleep", "30"}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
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

}  // namespace
}  // namespace quarnel::os
