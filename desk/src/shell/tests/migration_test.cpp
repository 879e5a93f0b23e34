#include "shell/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"

namespace quarnel::shell {
namespace {

namespace fs = std::filesystem;
using common::testing::LogCapture;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(old_dir);
    fs::create_directories(prog_dir);
    fs::create_directories(data_dir);
    fs::create_directories(elsewhere);
  }
  MigrationPlaces places(bool elevated) {
    MigrationPlaces p;
    p.is_elevated = [elevated] { return elevated; };
    p.data_dir = [this]() -> std::optional<fs::path> { return data_dir; };
    p.app_data_dir = old_dir;
    p.program_dir = prog_dir;
    return p;
  }

  common::testing::ScratchDir scratch;
  fs::path old_dir = scratch.path() / "roaming";
  fs::path prog_dir = scratch.path() / "bin";
  fs::path data_dir = scratch.path() / "programdata";
  fs::path elsewhere = scratch.path() / "elsewhere";
};

TEST_F(MigrationTest, CopiesOnceMarksTheSourceAndIsIdempotent) {
  write(old_dir / "settings.json", "{\"from\":\"roaming\"}");
  write(prog_dir / "settings.json", "{\"from\":\"program\"}");
  write(prog_dir / "profiles.json", "[]");
  LogCapture logs;
  run_data_dir_migration(places(true));
  EXPECT_EQ(read(data_dir / "settings.json"), "{\"from\":\"roaming\"}");  // the per-user directory comes first
  EXPECT_EQ(read(data_dir / "profiles.json"), "[]");
  EXPECT_TRUE(fs::exists(old_dir / "settings.json.migrated"));
  EXPECT_FALSE(fs::exists(old_dir / "settings.json"));
  EXPECT_TRUE(fs::exists(prog_dir / "settings.json")) << "present destination: the second source stays";
  struct stat st {};
  ASSERT_EQ(::stat((data_dir / "profiles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second run changes nothing.
  run_data_dir_migration(places(true));
  EXPECT_EQ(read(data_dir / "settings.json"), "{\"from\":\"roaming\"}");
  EXPECT_TRUE(fs::exists(prog_dir / "settings.json"));
  EXPECT_TRUE(logs.matching("[data-dir] ").empty());
}

TEST_F(MigrationTest, ANonElevatedStartLeavesEveryOldFileWhereItIs) {
  write(old_dir / "rules.toml", "x");
  run_data_dir_migration(places(false));
  EXPECT_TRUE(fs::exists(old_dir / "rules.toml"));
  EXPECT_FALSE(fs::exists(data_dir / "rules.toml"));
}

TEST_F(MigrationTest, APresentDestinationIsNeverTouched) {
  write(old_dir / "webhooks.json", "old");
  write(data_dir / "webhooks.json", "current");
  migrate_data_dir(old_dir / "webhooks.json", data_dir / "webhooks.json");
  EXPECT_EQ(read(data_dir / "webhooks.json"), "current");
  EXPECT_EQ(read(old_dir / "webhooks.json"), "old");
}

TEST_F(MigrationTest, ALinkAtEitherEndIsRefusedWithTheWarning) {
  struct Case {
    std::string name;
    bool link_source;
  };
  for (const Case& c : {Case{"source link", true}, Case{"destination link", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path src = old_dir / "rules.json";
    const fs::path dst = data_dir / "rules.json";
    fs::remove(src);
    fs::remove(dst);
    write(elsewhere / "secret", "not yours");
    if (c.link_source) {
      fs::create_symlink(elsewhere / "secret", src);
    } else {
      write(src, "rules");
      fs::create_symlink(elsewhere / "target", dst);  // dangling: a copy would create it
    }
    LogCapture logs;
    migrate_data_dir(src, dst);
    const fs::path named = c.link_source ? src : dst;
    EXPECT_EQ(logs.matching("[data-dir] "),
              std::vector<std::string>{"[data-dir] warn: migration skipped: reparse point (junction/symlink) at " +
                                       named.string() + " — refusing to copy through it"});
    EXPECT_FALSE(fs::exists(elsewhere / "target"));
    EXPECT_EQ(read(elsewhere / "secret"), "not yours");
    if (c.link_source) {
      EXPECT_FALSE(fs::exists(dst));
    }
    EXPECT_TRUE(fs::is_symlink(named));
  }
}

TEST_F(MigrationTest, OnlyRegularFilesAreCopiedAndAFailureSaysSo) {
  fs::create_directories(old_dir / "profiles.json");  // a directory under a store's name
  LogCapture logs;
  migrate_data_dir(old_dir / "profiles.json", data_dir / "profiles.json");
  EXPECT_FALSE(fs::exists(data_dir / "profiles.json"));
  EXPECT_EQ(logs.matching("[data-dir] "),
            std::vector<std::string>{"[data-dir] warn: migrate " + (old_dir / "profiles.json").string() + " -> " +
                                     (data_dir / "profiles.json").string() + " failed: not a regular file"});
}

}  // namespace
}  // namespace quarnel::shell
