#include "state/persist_error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/scratch.h"

namespace quarnel::state {
namespace {
namespace fs = std::filesystem;

TEST(PersistError, Texts) {
  EXPECT_EQ(PersistError::data_dir().text(), "could not resolve app-data dir");
  EXPECT_EQ(PersistError::data_dir("/x/Quarnel is a symbolic link").text(),
            "could not resolve app-data dir: /x/Quarnel is a symbolic link");
  EXPECT_EQ(PersistError::io(common::Error("cannot create x", ENOENT)).text(), "io error: No such file or directory");
  EXPECT_EQ(PersistError::io(common::Error("stream did not contain valid UTF-8")).text(),
            "io error: stream did not contain valid UTF-8");
  // The store reader's own reasons are kept; its system texts are the same.
  EXPECT_EQ(PersistError::read(common::Error("not a regular file", EINVAL)).text(), "io error: not a regular file");
  EXPECT_EQ(PersistError::read(common::Error("Permission denied", EACCES)).text(), "io error: Permission denied");
  EXPECT_EQ(PersistError::json("missing field `log_level` at line 3 column 1").text(),
            "json error: missing field `log_level` at line 3 column 1");
  EXPECT_EQ(PersistError::unsupported_version(0).text(), "unsupported rules.json version: 0");
  EXPECT_EQ(PersistError::invalid_signature("settings.json").text(), "signature mismatch: settings.json");
}

TEST(PersistError, AtomicWriteReplacesTheTargetAndLeavesNoTemporary) {
  common::testing::ScratchDir scratch;
  const fs::path target = scratch / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "settings.json.tmp", common::as_bytes(std::string_view("old"))));
  ASSERT_TRUE(write_file_atomic(target, "settings.json.tmp", common::as_bytes(std::string_view("new")), 0600));
  EXPECT_EQ(common::testing::read_text_file(target), "new");
  EXPECT_EQ(common::testing::file_mode(target), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), {}), 1);

  // Writers at the same moment never share a temporary: each call's content
  // lands whole.
  std::vector<std::thread> writers;
  const std::string a(50000, 'a'), b(50000, 'b');
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(write_file_atomic(target, "settings.json.tmp", common::as_bytes(t % 2 ? a : b)));
    });
  for (auto& w : writers) w.join();
  const std::string got = common::testing::read_text_file(target);
  EXPECT_TRUE(got == a || got == b);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), {}), 1);

  auto missing = write_file_atomic(scratch / "absent" / "x.json", "x.json.tmp", common::as_bytes(std::string_view("{}")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(PersistError::io(missing.error()).text(), "io error: No such file or directory");
}

}  // namespace
}  // namespace quarnel::state
