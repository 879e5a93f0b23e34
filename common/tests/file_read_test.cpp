// The one reader of whole files: regular files only, never blocking on the
// open, and never more bytes than the caller's cap.
#include "common/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/testing/scratch.h"

namespace quarnel::common {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_text_file;

TEST(FileRead, ReadsRegularFilesUpToTheCap) {
  ScratchDir dir;
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true}, {0, 10, true}, {10, 10, true}, {11, 10, false}, {1, 0, false}, {70000, 70000, true}, {70001, 70000, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / ("f" + std::to_string(c.size) + "-" + std::to_string(c.cap));
    std::string text(c.size, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    write_text_file(p, text);
    auto r = read_file_bytes<std::string>(p, c.cap);
    ASSERT_EQ(r.has_value(), c.ok) << c.size << "/" << c.cap;
    if (c.ok) {
      EXPECT_EQ(*r, text);
    } else {
      EXPECT_EQ(r.error().os_code, EFBIG);
      EXPECT_EQ(r.error().message, "file is larger than the " + std::to_string(c.cap) + "-byte limit");
    }
  }
}

TEST(FileRead, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ScratchDir dir;
  // A FIFO nobody writes to would block an ordinary open or read for ever.
  const fs::path fifo = dir / "rules.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_file_bytes(fifo, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a regular file");
  EXPECT_EQ(r.error().os_code, EINVAL);

  r = read_file_bytes("/dev/zero", 1024);  // endless bytes
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EINVAL);

  r = read_file_bytes(dir.path(), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Is a directory");
  EXPECT_EQ(r.error().os_code, EISDIR);

  r = read_file_bytes(dir / "absent", 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  EXPECT_EQ(r.error().os_code, ENOENT);

  // A link to a regular file is read; a link to the FIFO is refused.
  write_text_file(dir / "real", "abc");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink(fifo, dir / "fifo-link");
  auto linked = read_file_bytes<std::string>(dir / "link", 3);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, "abc");
  EXPECT_FALSE(read_file_bytes(dir / "fifo-link", 3));
}

}  // namespace
}  // namespace quarnel::common
