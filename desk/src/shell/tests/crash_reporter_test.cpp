#include "shell/crash_reporter.h"

#include "common/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "common/thread.h"

namespace quarnel::shell {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> sorted_reports(const fs::path& dir) {
  auto names = list_crash_reports(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs this fixture again in a fresh process: it
    // takes the parent's tree from the environment it inherits.
    fs::path root = scratch.path();
    if (const char* inherited = std::getenv("QUARNEL_CRASH_TEST_ROOT")) root = inherited;
    env.set("QUARNEL_CRASH_TEST_ROOT", root.string());
    env.set("LOCALAPPDATA", (root / "local").string());
    crash_dir = root / "local" / "Quarnel" / "crash";
    tree = root;
  }
  // Ten old reports and three files that are not reports; one of them has
  // a report's shape but a name that is not UTF-8, which sorts after every
  // real report.
  void plant_old_reports() {
    fs::create_directories(crash_dir);
    for (int i = 1; i <= 10; ++i) std::ofstream(crash_dir / crash_report_name(static_cast<std::uint64_t>(i))) << i;
    std::ofstream(crash_dir / "notes.txt") << "mine";
    std::ofstream(crash_dir / "crash-notes.log") << "mine too";
    std::ofstream(crash_dir / kNotUtf8Name) << "not a report";
  }
  static constexpr const char* kNotUtf8Name = "crash-\xff\xfe\xc0.txt";

  common::testing::ScopedEnv env;
  common::testing::ScratchDir scratch;
  fs::path tree;
  fs::path crash_dir;
};

TEST_F(CrashReporterTest, NamesSortByTime) {
  EXPECT_EQ(crash_report_name(42), "crash-0000000000042.txt");
  EXPECT_EQ(crash_report_name(1'700'000'000'123), "crash-1700000000123.txt");
  EXPECT_EQ(crash_report_name(12'345'678'901'234'567), "crash-12345678901234567.txt");
  EXPECT_EQ(crash_report_text(7, "main", "a.cpp:1:2", "boom"),
            "quarnel crash report\nversion: 1.0.3\nengine_feature: true\nts_ms: 7\nthread: main\nlocation: "
            "a.cpp:1:2\npayload: boom\n");
}

struct CrashCase {
  std::string name;
  void (*crash)();
  int signal;
  std::string thread;
  std::string location_prefix;
  std::string payload;
  // For the sanitizer build's runtime in the dying child: it keeps SIGSEGV
  // for itself unless told not to.
  const char* asan_options = nullptr;
};

// Recurses until the thread's stack is gone; the volatile frame keeps the
// compiler from turning it into a loop, the volatile flag from seeing that
// it never ends.
volatile bool g_keep_recursing = true;
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!g_keep_recursing) return frame[0];
  return overflow(depth + 1) + frame[0];
}

void breakpoint_trap() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#else
  ::raise(SIGTRAP);
#endif
}

const CrashCase kCrashCases[] = {
    {"UncaughtExceptionOnANamedThread",
     [] {
       common::spawn_named("crash-named", [] {
         const int n = 42;
         throw std::runtime_error("boom " + std::to_string(n));
       }).join();
     },
     SIGABRT, "crash-named", "<no source position: uncaught exception>", "boom 42"},
    // SIGILL: the sanitizer build keeps SIGSEGV, SIGBUS and SIGFPE for itself.
    {"FatalSignalOnAnUnnamedThread", [] { std::thread([] { ::raise(SIGILL); }).join(); }, SIGILL, "<unnamed>",
     "<no source position: fatal signal>", "fatal signal SIGILL (4)"},
    {"OurOwnFatalFaultOnTheMainThread", [] { fatal_fault("spawn named thread: Resource unavailable"); }, SIGABRT,
     "main", __FILE__ ":", "spawn named thread: Resource unavailable"},
    // The handler needs a stack of its own: the thread's is used up.
    {"StackOverflowOnANamedThread", [] { common::spawn_named("crash-deep", [] { (void)overflow(0); }).join(); },
     SIGSEGV, "crash-deep", "<no source position: fatal signal>", "fatal signal SIGSEGV (11)",
     "handle_segv=0:detect_stack_use_after_return=0"},
    {"StackOverflowOnTheMainThread", [] { (void)overflow(0); }, SIGSEGV, "main",
     "<no source position: fatal signal>", "fatal signal SIGSEGV (11)", "handle_segv=0:detect_stack_use_after_return=0"},
    // A library's failed assertion (the web engine's) is a breakpoint trap.
    {"BreakpointTrapOnANamedThread", [] { common::spawn_named("crash-trap", [] { breakpoint_trap(); }).join(); },
     SIGTRAP, "crash-trap", "<no source position: fatal signal>", "fatal signal SIGTRAP (5)"},
};

// One death test per test: the death-test child runs the test body again up
// to its statement.
class CrashCaseTest : public CrashReporterTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashCaseTest, LeavesOneSevenLineReportAndTenAreKept) {
  const CrashCase& c = GetParam();
  fs::remove_all(crash_dir);
  plant_old_reports();
  if (c.asan_options != nullptr) {
    const char* given = std::getenv("ASAN_OPTIONS");
    env.set("ASAN_OPTIONS", (given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string()) + c.asan_options);
  }
  EXPECT_EXIT(
      {
        install_crash_reporter();
        c.crash();
      },
      ::testing::KilledBySignal(c.signal), "PANIC on thread '" + c.thread + "' at " + c.location_prefix);
  const auto reports = sorted_reports(crash_dir);
  ASSERT_EQ(reports.size(), kCrashReportsKept);
  EXPECT_EQ(reports.front(), crash_report_name(2)) << "the oldest went";
  const auto lines = lines_of(crash_dir / reports.back());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "quarnel crash report");
  EXPECT_EQ(lines[1], "version: 1.0.3");
  EXPECT_EQ(lines[2], "engine_feature: true");
  ASSERT_TRUE(lines[3].starts_with("ts_ms: ")) << lines[3];
  EXPECT_EQ(crash_report_name(std::stoull(lines[3].substr(7))), reports.back());
  EXPECT_EQ(lines[4], "thread: " + c.thread);
  EXPECT_TRUE(lines[5].starts_with("location: " + c.location_prefix)) << lines[5];
  EXPECT_EQ(lines[6], "payload: " + c.payload);
  EXPECT_TRUE(fs::exists(crash_dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(crash_dir / "crash-notes.log"));
  EXPECT_TRUE(fs::exists(crash_dir / kNotUtf8Name)) << "neither counted nor deleted";
  struct stat st {};
  ASSERT_EQ(::stat((crash_dir / reports.back()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(crash_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashCaseTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& test) { return test.param.name; });

TEST_F(CrashReporterTest, APlantedLinkIsNotFollowed) {
  const fs::path target = tree / "someone-elses";
  fs::create_directories(target);
  fs::create_directories(crash_dir.parent_path());
  if (!fs::is_symlink(crash_dir)) fs::create_symlink(target, crash_dir);  // the child finds it made
  EXPECT_FALSE(crash_report_dir().has_value());
  EXPECT_EXIT(
      {
        install_crash_reporter();
        ::raise(SIGILL);
      },
      ::testing::KilledBySignal(SIGILL), "PANIC on thread 'main'");
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(fs::is_symlink(crash_dir));
}

// A linked folder above the report directory is refused as well, and the
// start says once that crash reports are off, and why.
TEST_F(CrashReporterTest, ALinkedFolderAboveTurnsReportsOffWithAWarningAtStart) {
  const fs::path target = tree / "elsewhere";
  fs::create_directories(target);
  fs::create_directories(tree / "local");
  if (!fs::is_symlink(crash_dir.parent_path())) fs::create_symlink(target, crash_dir.parent_path());
  const auto refused = open_crash_report_dir();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full_text(), crash_dir.parent_path().string() + " is a symbolic link");
  EXPECT_EXIT(
      {
        install_crash_reporter();
        common::Logger::instance().flush(std::chrono::seconds(2));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[panic-hook\\] warn: crash reports are off: the report directory is refused \\(.*/local/Quarnel is a "
      "symbolic link\\)");
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(CrashReporterTest, OnlyReportNamesAreListed) {
  plant_old_reports();
  std::ofstream(crash_dir / "crash-.txt") << "";
  const auto names = sorted_reports(crash_dir);
  EXPECT_EQ(names.size(), 10u);
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("crash-0") && n.ends_with(".txt")) << n;
}

}  // namespace
}  // namespace quarnel::shell
