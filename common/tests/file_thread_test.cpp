#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarnel::common {
namespace {
namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarnel-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(AtomicFile, WritesNewFileWithTheRequestedMode) {
  const auto target = dir_ / "policy-signing.key";
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  AtomicWriteOptions options;
  options.mode = 0600;
  auto r = write_file_atomic(target, std::string_view("secret"), options);
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read(target), "secret");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary left behind
}

TEST_F(AtomicFile, FailureAtAnyStepBeforeTheRenameKeepsTheOldContent) {
  const auto target = dir_ / "rules.toml";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  for (const char* step : {"write", "fsync", "rename"}) {
    AtomicWriteOptions o;
    o.before_step = [step](std::string_view s) { return s != step; };
    auto r = write_file_atomic(target, std::string_view("new"), o);
    EXPECT_FALSE(r) << step;
    EXPECT_EQ(read(target), "old") << step;
    EXPECT_EQ(entries(), 1u) << "temporary left behind after failing at " << step;
  }
  // After the rename the new content stands even if flushing the directory fails.
  AtomicWriteOptions o;
  o.before_step = [](std::string_view s) { return s != "fsync-dir"; };
  EXPECT_FALSE(write_file_atomic(target, std::string_view("new"), o));
  EXPECT_EQ(read(target), "new");
}

TEST_F(AtomicFile, StagedWriteReplacesAStaleTemporaryAndNeverFollowsALink) {
  const auto target = dir_ / "policy-signing.key";
  const auto tmp = dir_ / "policy-signing.key.tmp";
  const auto elsewhere = dir_ / "elsewhere";
  { std::ofstream(elsewhere) << "untouched"; }
  fs::create_symlink(elsewhere, tmp);  // planted link where the temporary goes
  ASSERT_TRUE(stage_file(tmp, as_bytes(std::string_view("key")), {.mode = 0600, .before_step = {}}));
  EXPECT_FALSE(fs::is_symlink(tmp));
  EXPECT_EQ(read(elsewhere), "untouched");
  struct stat st{};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(target));  // nothing replaced until the commit
  ASSERT_TRUE(commit_staged_file(tmp, target));
  EXPECT_EQ(read(target), "key");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(AtomicFile, StagedWriteFailuresKeepWhatTheirStepPromises) {
  const auto target = dir_ / "rules.toml";
  const auto tmp = dir_ / "rules.toml.tmp";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  AtomicWriteOptions no_write;
  no_write.before_step = [](std::string_view s) { return s != "write"; };
  EXPECT_FALSE(stage_file(tmp, as_bytes(std::string_view("new")), no_write));
  EXPECT_FALSE(fs::exists(tmp));  // a failed stage removes its temporary
  ASSERT_TRUE(stage_file(tmp, as_bytes(std::string_view("new"))));
  AtomicWriteOptions no_rename;
  no_rename.before_step = [](std::string_view s) { return s != "rename"; };
  EXPECT_FALSE(commit_staged_file(tmp, target, no_rename));
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(read(tmp), "new");  // a failed rename leaves the temporary
}

TEST_F(AtomicFile, TemporaryNameStartsWithTheGivenStemAndIsUnique) {
  const auto target = dir_ / "rules.sidecar.json";
  std::vector<std::string> seen;
  AtomicWriteOptions o;
  o.before_step = [&](std::string_view step) {
    if (step == "rename")
      for (const auto& e : fs::directory_iterator(dir_)) seen.push_back(e.path().filename().string());
    return true;
  };
  const std::string_view stem = "rules.sidecar.sidecar.json";
  ASSERT_TRUE(write_file_atomic_as(target, stem, as_bytes(std::string_view("one")), o));
  ASSERT_TRUE(write_file_atomic_as(target, stem, as_bytes(std::string_view("two")), o));
  ASSERT_EQ(seen.size(), 3u);  // the first temporary, then the target beside the second one
  std::vector<std::string> temps;
  for (const auto& name : seen)
    if (name != "rules.sidecar.json") temps.push_back(name);
  ASSERT_EQ(temps.size(), 2u);
  const std::string prefix = "rules.sidecar.sidecar.json." + std::to_string(::getpid()) + "-";
  for (const auto& t : temps) {
    EXPECT_TRUE(t.starts_with(prefix)) << t;
    EXPECT_TRUE(t.ends_with(".tmp")) << t;
  }
  EXPECT_NE(temps[0], temps[1]);
  EXPECT_EQ(read(target), "two");
  EXPECT_EQ(entries(), 1u);
}

// A writer killed between creating its temporary and the rename leaves the
// temporary; the store's next writer in a later process removes those of
// dead writers, and only those.
TEST_F(AtomicFile, TheFirstWriteSweepsTheTemporariesOfDeadWritersOnly) {
  // A pid that ran and is gone.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  struct Entry {
    std::string name;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {"store.json." + dead + "-0.tmp", false},
      {"store.json." + dead + "-17.tmp", false},
      {"store.json." + live + "-3.tmp", true},   // its writer runs
      {"store.json." + own + "-99.tmp", true},   // a write of this process in flight
      {"other.json." + dead + "-0.tmp", true},   // another store's
      {"store.json." + dead + ".tmp", true},     // not a temporary's name
      {"store.json." + dead + "-x.tmp", true},
      {"store.json." + dead + "-1.tmp.keep", true},
  };
  for (const auto& e : entries) std::ofstream(dir_ / e.name) << "partial";
  // A link named like a dead writer's temporary is not a file of ours.
  fs::create_symlink(dir_ / ("other.json." + dead + "-0.tmp"), dir_ / ("store.json." + dead + "-5.tmp"));

  ASSERT_TRUE(write_file_atomic(dir_ / "store.json", std::string_view("whole")));
  EXPECT_EQ(read(dir_ / "store.json"), "whole");
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir_ / e.name), e.stays) << e.name;
  EXPECT_TRUE(fs::is_symlink(dir_ / ("store.json." + dead + "-5.tmp")));

  // Once per store in a process: a leftover that appears later stays until the next run.
  std::ofstream(dir_ / ("store.json." + dead + "-0.tmp")) << "partial";
  ASSERT_TRUE(write_file_atomic(dir_ / "store.json", std::string_view("again")));
  EXPECT_TRUE(fs::exists(dir_ / ("store.json." + dead + "-0.tmp")));
  EXPECT_EQ(sweep_stale_temporaries(dir_, "store.json"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / ("store.json." + dead + "-0.tmp")));
}

TEST_F(AtomicFile, MissingDirectoryIsAnErrorWithItsErrno) {
  auto r = write_file_atomic(dir_ / "absent" / "x.json", std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOENT);
}

TEST_F(AtomicFile, ConcurrentWritersNeverMixContents) {
  const auto target = dir_ / "settings.json";
  const std::string a(100000, 'a'), b(100000, 'b');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, std::string_view(t % 2 ? a : b)));
    });
  }
  for (auto& w : writers) w.join();
  const std::string got = read(target);
  EXPECT_TRUE(got == a || got == b);
  EXPECT_EQ(entries(), 1u);
}

TEST(Threads, NamesAreCutToFifteenCharacters) {
  std::string seen_short, seen_long, set_long;
  auto t1 = spawn_named("wd-recv", [&] { seen_short = current_thread_name(); });
  auto t2 = spawn_named("control-pipe-stall-watchdog", [&](std::stop_token) {
    seen_long = current_thread_name();
  });
  t1.join();
  t2.join();
  EXPECT_EQ(seen_short, "wd-recv");
  EXPECT_EQ(seen_long, "control-pipe-st");
}

}  // namespace
}  // namespace quarnel::common
