// The main of every test executable (kept out of common/, whose sources all
// go into the common library): GoogleTest's, run inside a scratch
// folder of the program's own.
//
// The product's paths fall back to the system's folders when their
// variables are unset (ProgramData → /var/lib/quarnel, the pipe folder →
// /run/quarnel, the XDG homes → the user's own). A test that forgot to point
// one of them at its scratch folder wrote into the system's data folder when
// run as root, and the next real start loaded that test's rules and signing
// key as the user's. So before any test runs, every such variable is pointed
// at a fresh folder under the temporary directory, removed at exit; a test
// that sets its own keeps doing so, and one that unsets a variable on
// purpose to see the system default must not write there.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// The variables whose absence sends a path to a system or per-user folder.
constexpr const char* kScratchVariables[] = {
    "ProgramData",     "LOCALAPPDATA",  "APPDATA",       "QUARNEL_PIPE_DIR", "XDG_STATE_HOME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
};

// The scratch root goes when the program ends by any way that runs exit
// handlers: after the tests, after listing them, and when a test ends the
// program with exit() itself (a child run of this program that logs and
// leaves). A forked child that exits shares the handler but not the folder's
// ownership, so only the process that made it removes it.
std::filesystem::path g_scratch_root;
pid_t g_scratch_owner = 0;

void remove_scratch_root() {
  if (g_scratch_owner != ::getpid() || g_scratch_root.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_scratch_root, ec);
}

// make build-time ranks the test programs by what they cost: with
// QUARNEL_TEST_CPU_LOG set, each program appends its name and the CPU time
// it and the programs it started and waited for took (user, then system
// seconds). The sanitizers make that figure differ a lot between programs.
void record_cpu_time(const char* program) {
  const char* log = std::getenv("QUARNEL_TEST_CPU_LOG");
  if (log == nullptr || *log == '\0') return;
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto seconds = [](const timeval& a, const timeval& b) {
    return static_cast<double>(a.tv_sec + b.tv_sec) + static_cast<double>(a.tv_usec + b.tv_usec) / 1e6;
  };
  std::FILE* out = std::fopen(log, "a");
  if (out == nullptr) return;
  std::fprintf(out, "%.2f\t%.2f\t%s\n", seconds(self.ru_utime, children.ru_utime),
               seconds(self.ru_stime, children.ru_stime), std::filesystem::path(program).filename().c_str());
  std::fclose(out);
}

// GoogleTest runs the program again for a death test's child, which is often
// ended by the very signal the test expects, so nothing it made is removed by
// itself. Such a child makes its folders inside its parent's, which the
// parent removes at its end.
bool death_test_child(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
  return false;
}

constexpr const char* kRootVariable = "QUARNEL_TEST_ENV_ROOT";

// CTest runs the programs with --gtest_brief, whose summary counts the
// failed cases without naming them, and a CI log keeps only the head and
// tail of a long output, where the failures' own lines are often cut. So
// the last lines name each failed case and where its first failure was.
void print_failure_recap() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (unit.failed_test_count() == 0) return;
  std::printf("test main: %d failed:\n", unit.failed_test_count());
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(t);
      const ::testing::TestResult& result = *info.result();
      if (!result.Failed()) continue;
      std::string where;
      std::string what;
      for (int p = 0; p < result.total_part_count(); ++p) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(p);
        if (!part.failed()) continue;
        where = part.file_name() == nullptr ? std::string("unknown file")
                                            : std::string(part.file_name()) + ":" + std::to_string(part.line_number());
        // One line per case: the message's lines joined, cut at a length a log keeps.
        for (const char c : std::string_view(part.summary()).substr(0, 300)) {
          if (c == '\n')
            what += " | ";
          else
            what += c;
        }
        break;
      }
      std::printf("  %s.%s  %s  %s\n", suite.name(), info.name(), where.c_str(), what.c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* parent_root = std::getenv(kRootVariable);
  const bool nested = parent_root != nullptr && *parent_root != '\0' && death_test_child(argc, argv);
  const std::filesystem::path base =
      nested ? std::filesystem::path(parent_root) : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "quarnel-test-env-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("test main: mkdtemp");
    return 1;
  }
  const std::filesystem::path root = tmpl;
  g_scratch_root = root;
  g_scratch_owner = ::getpid();
  std::atexit(remove_scratch_root);
  ::setenv(kRootVariable, root.c_str(), 1);
  if (nested) {
    // The child's scratch folders (ScratchDir) go in there too.
    std::error_code ec;
    std::filesystem::create_directory(root / "tmp", ec);
    if (ec) {
      std::fprintf(stderr, "test main: cannot create %s: %s\n", (root / "tmp").c_str(), ec.message().c_str());
      return 1;
    }
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  }
  for (const char* name : kScratchVariables) {
    const std::filesystem::path dir = root / name;
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec) {
      std::fprintf(stderr, "test main: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    ::setenv(name, dir.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // A test that runs this program again (a child of its own) must not
  // record it a second time: the parent's figure already holds the child's.
  const bool record = std::getenv("QUARNEL_TEST_CPU_RECORDED") == nullptr;
  ::setenv("QUARNEL_TEST_CPU_RECORDED", "1", 1);
  const int status = RUN_ALL_TESTS();
  print_failure_recap();
  if (record) record_cpu_time(argv[0]);
  return status;
}
