#include "process/provenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testing/scratch.h"
#include "process/bounded_cache.h"

namespace quarnel::process {
namespace {

using common::testing::ScratchDir;
using common::testing::write_text_file;

TEST(UnusualLocation, TempFoldersAndRecycleBin) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"C:\\Users\\bob\\AppData\\Local\\Temp\\x.exe", true},
      {"c:/users/bob/appdata/local/temp/sub/x.exe", true},  // forward slashes count
      {"C:\\WINDOWS\\Temp\\dropper.exe", true},
      {"D:\\$Recycle.Bin\\S-1-5-21\\x.exe", true},
      {"C:\\Users\\bob\\AppData\\Local\\Temp", false},  // the folder itself, no trailing separator
      {"C:\\Users\\bob\\AppData\\Local\\Temporary\\x.exe", false},
      {"C:\\Program Files\\App\\app.exe", false},
      {"/tmp/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_suspicious_exe_path(c.path), c.expected) << c.path;
}

TEST(VmHostProcess, NamesOfHostProcesses) {
  struct Case {
    const char* path;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"C:\\Windows\\System32\\vmwp.exe", true},
      {"C:\\Windows\\System32\\wslrelay.exe", true},
      {"C:/Program Files/WSL/wslhost.exe", true},
      {"VMMEM", true},
      {"C:\\x\\vmmemWSL", true},
      {"C:\\x\\  vmwp.exe  ", true},  // the name is trimmed
      {"C:\\x\\vmwp.exe.bak", false},
      {"C:\\x\\myvmmem", false},
      {"C:\\x\\chrome.exe", false},
      {"C:\\x\\", std::nullopt},
      {"/usr/bin/", std::nullopt},
      {"C:\\x\\   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_vm_host_process(c.path), c.expected) << c.path;
}

TEST(ZoneText, ZoneIdLines) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"[ZoneTransfer]\r\nZoneId=3\r\n", true},
      {"[ZoneTransfer]\nZoneId=2\n", false},
      {"[ZoneTransfer]\nzoneid = 4\n", true},
      {"ZoneId=300", false},  // above 255 on the only line
      {"ZoneId=300\nZoneId=3", true},  // a line that yields no number is skipped
      {"ZoneId=3 ReferrerUrl", true},
      {"ZoneId=3abc", true},
      {"  \tZoneId\t=\t=3  ", true},
      {"ZoneId=", false},
      {"ZoneIdentifier=3", false},  // no digits after the skipped run
      {"ZoneId=1\nZoneId=3", false},  // the first line that yields a number decides
      {"HostUrl=https://example.com/\nZoneId=255\n", true},
      {"", false},
      {"[ZoneTransfer]\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zone_text_from_internet(c.text), c.expected) << c.text;
}

TEST(Lineage, ChainsOfNames) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(lineage_is_suspicious(V{"powershell.exe", "winword.exe"}));
  EXPECT_TRUE(lineage_is_suspicious(V{"x.exe", "cmd.exe", "excel.exe"}));        // the script host is the parent
  EXPECT_FALSE(lineage_is_suspicious(V{"x.exe", "y.exe", "cmd.exe", "winword.exe"}));  // two levels removed
  EXPECT_FALSE(lineage_is_suspicious(V{"winword.exe", "powershell.exe"}));       // the other way round
  EXPECT_FALSE(lineage_is_suspicious(V{"powershell.exe"}));
  EXPECT_TRUE(lineage_is_suspicious(V{"cmd.exe", "a", "b", "c", "d", "e", "f", "outlook.exe"}));
}

class ProvenanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<os::FakeProcessTree> tree_ = std::make_shared<os::FakeProcessTree>();
  ProcessProvenance prov_{tree_, 4};
  ScratchDir dir_;
};

TEST_F(ProvenanceTest, LineageOnAFakeTree) {
  tree_->add(4, 0, "System");
  tree_->add(100, 4, "C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE");
  tree_->add(200, 100, "C:\\Windows\\System32\\cmd.exe");
  tree_->add(300, 200, "C:\\Users\\bob\\AppData\\Local\\Temp\\x.exe");
  tree_->add(400, 300, "C:\\Users\\bob\\AppData\\Local\\Temp\\y.exe");
  tree_->add(500, 100, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  tree_->add(700, 4, "C:\\Windows\\explorer.exe");
  tree_->add(550, 700, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  tree_->add(600, 550, "C:\\Program Files\\Microsoft Office\\WINWORD.EXE");  // Word started by PowerShell

  EXPECT_TRUE(prov_.classify_process_ancestry(300));   // x.exe <- cmd.exe <- winword.exe
  EXPECT_TRUE(prov_.classify_process_ancestry(200));   // cmd.exe <- winword.exe
  EXPECT_TRUE(prov_.classify_process_ancestry(500));   // powershell.exe <- winword.exe
  EXPECT_FALSE(prov_.classify_process_ancestry(400));  // y <- x <- cmd <- winword: host too far up
  EXPECT_FALSE(prov_.classify_process_ancestry(600));
  EXPECT_FALSE(prov_.classify_process_ancestry(700));
  EXPECT_FALSE(prov_.classify_process_ancestry(9999));  // unknown process: no chain
  EXPECT_FALSE(prov_.classify_process_ancestry(0));
  EXPECT_FALSE(prov_.classify_process_ancestry(550));
  EXPECT_EQ(prov_.lineage_cache().size(), 8u);  // pid 0 is not cached
  EXPECT_EQ(tree_->snapshot_calls(), 8u);

  // Cached per process id: a reused id keeps the earlier owner's answer.
  tree_->add(300, 700, "C:\\x.exe");
  EXPECT_TRUE(prov_.classify_process_ancestry(300));
  EXPECT_EQ(tree_->snapshot_calls(), 8u);
}

TEST_F(ProvenanceTest, LoopsDepthAndFailedSnapshots) {
  // A chain that loops back on itself stops at the first repeated id.
  tree_->add(10, 11, "cmd.exe");
  tree_->add(11, 12, "a.exe");
  tree_->add(12, 10, "winword.exe");
  EXPECT_TRUE(prov_.classify_process_ancestry(10));
  // A process that is its own parent.
  tree_->add(20, 20, "powershell.exe");
  EXPECT_FALSE(prov_.classify_process_ancestry(20));
  // Eight names at most: the document application nine levels up is not seen.
  tree_->add(30, 31, "cmd.exe");
  for (std::uint32_t p = 31; p < 38; ++p) tree_->add(p, p + 1, "n" + std::to_string(p) + ".exe");
  tree_->add(38, 0, "excel.exe");
  EXPECT_FALSE(prov_.classify_process_ancestry(30));
  tree_->add(40, 32, "cmd.exe");  // eight names: cmd, n32..n37, excel
  EXPECT_TRUE(prov_.classify_process_ancestry(40));

  tree_->fail_snapshots(true);
  tree_->add(50, 12, "cmd.exe");
  EXPECT_FALSE(prov_.classify_process_ancestry(50));
  EXPECT_TRUE(prov_.lineage_cache().contains(50));  // the failure's answer is stored
}

TEST_F(ProvenanceTest, LineageCacheEmptiedAtItsBound) {
  for (std::uint32_t pid = 1; pid <= kProvenanceCacheLimit; ++pid) prov_.lineage_cache().insert_or_assign(pid, false);
  tree_->add(900'000, 0, "x.exe");
  EXPECT_FALSE(prov_.classify_process_ancestry(900'000));
  EXPECT_EQ(prov_.lineage_cache().size(), 1u);
}

TEST_F(ProvenanceTest, ImagePathFromTheTree) {
  const std::string long_path = "C:\\" + std::string(1100, 'p') + "\\tool.exe";
  tree_->add(77, 1, long_path);
  EXPECT_EQ(prov_.process_image_path(77), long_path);
  tree_->remove(77);  // exited
  EXPECT_EQ(prov_.process_image_path(77), std::nullopt);
}

TEST_F(ProvenanceTest, ZoneMarkFromTheStreamBesideTheFile) {
  const auto exe = [&](const std::string& name, std::optional<std::string> zone) {
    write_text_file(dir_ / name, "MZ");
    if (zone) write_text_file(dir_ / (name + ":Zone.Identifier"), *zone);
    return (dir_ / name).string();
  };
  const std::string downloaded = exe("setup.exe", "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.com/\r\n");
  const std::string trusted = exe("trusted.exe", "[ZoneTransfer]\nZoneId=2\n");
  const std::string local = exe("local.exe", std::nullopt);
  const std::string bad_utf8 = exe("bad.exe", std::string("[ZoneTransfer]\nZoneId=3\n\xff"));
  const std::string huge = exe("huge.exe", "ZoneId=3\n" + std::string(kZoneIdentifierMaxBytes, ' '));
  EXPECT_EQ(prov_.has_internet_zone_mark(downloaded), true);
  EXPECT_EQ(prov_.has_internet_zone_mark(trusted), false);
  EXPECT_EQ(prov_.has_internet_zone_mark(local), false);
  EXPECT_EQ(prov_.has_internet_zone_mark((dir_ / "no-such.exe").string()), false);
  EXPECT_EQ(prov_.has_internet_zone_mark(bad_utf8), std::nullopt);
  EXPECT_EQ(prov_.has_internet_zone_mark(huge), std::nullopt);

  // A stream that is not a readable file cannot be answered, and that stays cached.
  const std::string locked = exe("locked.exe", std::nullopt);
  std::filesystem::create_directory(dir_ / "locked.exe:Zone.Identifier");
  EXPECT_EQ(prov_.has_internet_zone_mark(locked), std::nullopt);
  std::filesystem::remove(dir_ / "locked.exe:Zone.Identifier");
  write_text_file(dir_ / "locked.exe:Zone.Identifier", "ZoneId=3");
  EXPECT_EQ(prov_.has_internet_zone_mark(locked), std::nullopt);

  // Cached per path while the engine runs.
  write_text_file(dir_ / "trusted.exe:Zone.Identifier", "ZoneId=4");
  EXPECT_EQ(prov_.has_internet_zone_mark(trusted), false);
  EXPECT_EQ(prov_.zone_cache().size(), 7u);
}

}  // namespace
}  // namespace quarnel::process
