#include "os/process_tree.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {

namespace fs = std::filesystem;
using common::testing::ScratchDir;
using common::testing::write_text_file;

TEST(ProcStat, ParentAndName) {
  auto st = parse_proc_stat("1234 (bash) S 1000 1234 1234 34816 ...\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->parent_pid, 1000u);
  EXPECT_EQ(st->comm, "bash");
  // A name with spaces and parentheses cannot shift the fields.
  st = parse_proc_stat("77 (a) S 5 (b)) R 42 1 1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) S 5 (b)");
  EXPECT_EQ(st->parent_pid, 42u);
  for (const char* bad : {"", "12 bash S 1", "12 (bash) S", "12 (bash) S x", "12 )bash( S 1", "1 (x) S 99999999999"})
    EXPECT_EQ(parse_proc_stat(bad), std::nullopt) << bad;
}

TEST(ProcProcessTree, ScriptedRoot) {
  ScratchDir root;
  auto add = [&](std::uint32_t pid, std::string stat, std::optional<std::string> exe) {
    fs::create_directories(root / std::to_string(pid));
    write_text_file(root / std::to_string(pid) / "stat", stat);
    if (exe) fs::create_symlink(*exe, root / std::to_string(pid) / "exe");
  };
  add(10, "10 (winword) S 1 10 10", "/opt/office/winword.exe");
  add(11, "11 (cmd) S 10 11 11", "/usr/bin/cmd.exe (deleted)");
  add(12, "12 (x-with-a-long-n) S 11 12 12", std::nullopt);  // image path not readable
  fs::create_directories(root / "self");
  fs::create_directories(root / "13");  // gone before its stat was read
  ProcProcessTree tree(root.path());
  auto snap = tree.snapshot();
  ASSERT_TRUE(snap);
  std::sort(snap->begin(), snap->end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(*snap, (std::vector<ProcessEntry>{{10, 1, "winword.exe"}, {11, 10, "cmd.exe"}, {12, 11, "x-with-a-long-n"}}));
  EXPECT_EQ(tree.image_path(11), "/usr/bin/cmd.exe");
  EXPECT_EQ(tree.image_path(12), std::nullopt);
  EXPECT_EQ(tree.image_path(99), std::nullopt);

  // An image path far longer than a short first buffer is read whole.
  const std::string long_path = "/" + std::string(1500, 'd') + "/tool.exe";
  add(20, "20 (tool) S 1 20 20", long_path);
  EXPECT_EQ(tree.image_path(20), long_path);

  ProcProcessTree missing(root / "absent");
  EXPECT_FALSE(missing.snapshot());
}

TEST(ProcProcessTree, ThisMachineListsThisProcessWithItsParent) {
  ProcProcessTree tree;
  auto snap = tree.snapshot();
  ASSERT_TRUE(snap);
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto it = std::find_if(snap->begin(), snap->end(), [&](const ProcessEntry& e) { return e.pid == self; });
  ASSERT_NE(it, snap->end());
  EXPECT_EQ(it->parent_pid, static_cast<std::uint32_t>(::getppid()));
  const auto image = tree.image_path(self);
  ASSERT_TRUE(image);
  EXPECT_EQ(it->exe_name, fs::path(*image).filename().string());
}

TEST(FakeProcessTree, ScriptedProcesses) {
  FakeProcessTree tree;
  tree.add(100, 4, "C:\\Program Files\\Microsoft Office\\WINWORD.EXE");
  tree.add(200, 100, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(tree.image_path(200), "C:\\Windows\\System32\\cmd.exe");
  auto snap = tree.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (std::vector<ProcessEntry>{{100, 4, "WINWORD.EXE"}, {200, 100, "cmd.exe"}}));
  tree.remove(200);
  EXPECT_EQ(tree.image_path(200), std::nullopt);
  tree.fail_snapshots(true);
  EXPECT_FALSE(tree.snapshot());
  EXPECT_EQ(tree.snapshot_calls(), 2u);
  EXPECT_EQ(tree.image_path_calls(), 2u);
}

}  // namespace
}  // namespace quarnel::os
