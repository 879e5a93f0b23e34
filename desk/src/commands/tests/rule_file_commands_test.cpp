#include "commands/rule_file_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/testing/scratch.h"
#include "fake_host.h"
#include "os/file_dialog.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using common::testing::read_text_file;
using common::testing::write_text_file;
using testing::FakeHost;

constexpr std::string_view kNulls("Quarnel rules (*.qrules)\0*.qrules\0All files (*.*)\0*.*\0\0", 55);

std::string export_args(std::string_view default_name, std::string_view contents) {
  return R"({"args":{"default_name":")" + std::string(default_name) + R"(","contents":")" + std::string(contents) +
         R"("}})";
}

std::string file_answer(const fs::path& path, std::optional<std::string> contents) {
  return imported_rule_file_json(path.string(), std::move(contents));
}

class RuleFileTest : public ::testing::Test {
 protected:
  // Nothing but the file was touched: no rule list change, no commit, no event.
  void expect_rules_untouched() {
    EXPECT_TRUE(host_.rule_commits.empty());
    EXPECT_TRUE(host_.sink.events().empty());
    EXPECT_TRUE(host_.shell.rules.empty());
  }

  common::testing::ScratchDir scratch_;
  FakeHost host_;
};

TEST(RuleFileFilter, IsThePairsEachEndingInANulThenOneMore) {
  EXPECT_EQ(rule_file_filter(), std::string(kNulls));
}

TEST_F(RuleFileTest, ExportThenImportRoundTripsTheTextUnchanged) {
  const std::string contents = R"([{\"id\":\"r1\",\"name\":\"Bl\u00f6ck\"}]\n)";
  host_.dialog.script = {(scratch_ / "mine.qrules").string(), (scratch_ / "mine.qrules").string()};
  EXPECT_EQ(host_.call("export_rules_to_file", export_args("rules-2026", contents)),
            CommandAnswer(file_answer(scratch_ / "mine.qrules", std::nullopt)));
  EXPECT_EQ(read_text_file(scratch_ / "mine.qrules"), "[{\"id\":\"r1\",\"name\":\"Bl\xc3\xb6" "ck\"}]\n");
  EXPECT_EQ(host_.call("import_rules_from_file"),
            CommandAnswer(file_answer(scratch_ / "mine.qrules", "[{\"id\":\"r1\",\"name\":\"Bl\xc3\xb6" "ck\"}]\n")));

  ASSERT_EQ(host_.dialog.requests.size(), 2u);
  EXPECT_EQ(host_.dialog.requests[0], (os::FileDialogRequest{"rules-2026", true, std::string(kNulls), "qrules"}));
  EXPECT_EQ(host_.dialog.requests[1], (os::FileDialogRequest{std::nullopt, false, std::string(kNulls), "qrules"}));
  // Nothing but the chosen file was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), fs::directory_iterator()), 1);
  expect_rules_untouched();
}

TEST_F(RuleFileTest, ANameWithoutExtensionReceivesIt) {
  struct Case {
    std::string chosen;
    std::string written;
  };
  for (const Case& c : {Case{"plain", "plain.qrules"}, Case{"keep.txt", "keep.txt"}, Case{"dotted.", "dotted."}}) {
    host_.dialog.script = {(scratch_ / c.chosen).string()};
    EXPECT_EQ(host_.call("export_rules_to_file", export_args("", "x")),
              CommandAnswer(file_answer(scratch_ / c.written, std::nullopt)))
        << c.chosen;
    EXPECT_EQ(read_text_file(scratch_ / c.written), "x");
  }
  // An empty proposed name leaves the name field empty.
  EXPECT_FALSE(host_.dialog.requests[0].default_name.has_value());
}

TEST_F(RuleFileTest, EmptyContentsMakeAnEmptyFileAndAnExistingFileIsReplacedWhole) {
  write_text_file(scratch_ / "old.qrules", "a much longer previous rule file");
  host_.dialog.script = {(scratch_ / "old.qrules").string()};
  EXPECT_EQ(host_.call("export_rules_to_file", export_args("", "")),
            CommandAnswer(file_answer(scratch_ / "old.qrules", std::nullopt)));
  EXPECT_EQ(read_text_file(scratch_ / "old.qrules"), "");
}

TEST_F(RuleFileTest, CancelAndDialogFailuresWriteAndReadNothing) {
  struct Case {
    os::FileDialogAnswer answer;
    CommandAnswer expected;
  };
  const std::vector<Case> cases = {
      {os::FileDialogCancelled{}, CommandAnswer(R"({"path":null,"contents":null})")},
      {std::string(), CommandAnswer(R"({"path":null,"contents":null})")},
      {os::FileDialogError{0}, CommandAnswer(R"({"path":null,"contents":null})")},
      {os::FileDialogError{0x3002}, std::unexpected(std::string("file dialog failed (CommDlgExtendedError=0x3002)"))},
      {os::FileDialogError{0xffff1}, std::unexpected(std::string("file dialog failed (CommDlgExtendedError=0xffff1)"))},
      {os::FileDialogError{5}, std::unexpected(std::string("file dialog failed (CommDlgExtendedError=0x0005)"))},
  };
  for (const auto& command : {"export_rules_to_file", "import_rules_from_file"}) {
    for (const auto& c : cases) {
      host_.dialog.script = {c.answer};
      EXPECT_EQ(host_.call(command, export_args("n", "text")), c.expected) << command;
    }
  }
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
  expect_rules_untouched();
}

TEST_F(RuleFileTest, ExportReplacesALinkPlantedAtTheTargetAndNeverWritesThroughIt) {
  write_text_file(scratch_ / "victim", "precious");
  fs::create_symlink(scratch_ / "victim", scratch_ / "planted.qrules");
  host_.dialog.script = {(scratch_ / "planted.qrules").string()};
  EXPECT_EQ(host_.call("export_rules_to_file", export_args("", "rules")),
            CommandAnswer(file_answer(scratch_ / "planted.qrules", std::nullopt)));
  EXPECT_EQ(read_text_file(scratch_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(scratch_ / "planted.qrules"));
  EXPECT_EQ(read_text_file(scratch_ / "planted.qrules"), "rules");
}

TEST_F(RuleFileTest, AnExportThatCannotBeWrittenFailsAndLeavesNoTemporary) {
  fs::create_directory(scratch_ / "taken.qrules");
  host_.dialog.script = {(scratch_ / "taken.qrules").string(), (scratch_ / "missing" / "x.qrules").string()};
  EXPECT_EQ(host_.call("export_rules_to_file", export_args("", "rules")),
            CommandAnswer(std::unexpected("failed to write " + (scratch_ / "taken.qrules").string() +
                                          ": Is a directory (os error 21)")));
  EXPECT_EQ(host_.call("export_rules_to_file", export_args("", "rules")),
            CommandAnswer(std::unexpected("failed to write " + (scratch_ / "missing" / "x.qrules").string() +
                                          ": No such file or directory (os error 2)")));
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), fs::directory_iterator()), 1);
}

TEST_F(RuleFileTest, ImportRefusals) {
  write_text_file(scratch_ / "latin1.qrules", "caf\xe9");
  write_text_file(scratch_ / "target", "behind a link");
  fs::create_symlink(scratch_ / "target", scratch_ / "link.qrules");
  fs::create_directory(scratch_ / "dir.qrules");
  ASSERT_EQ(::mkfifo((scratch_ / "fifo.qrules").c_str(), 0600), 0);
  {
    std::ofstream big(scratch_ / "big.qrules", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kRuleFileMaxBytes));
    big.put('x');
  }
  write_text_file(scratch_ / "cap.qrules", std::string(kRuleFileMaxBytes, 'a'));
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"latin1.qrules", "stream did not contain valid UTF-8"},
      {"link.qrules", "Too many levels of symbolic links (os error 40)"},
      {"dir.qrules", "Is a directory (os error 21)"},
      {"fifo.qrules", "not a regular file (os error 22)"},
      {"big.qrules", "file is larger than the 16777216-byte limit (os error 27)"},
      {"absent.qrules", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    host_.dialog.script = {(scratch_ / c.name).string()};
    EXPECT_EQ(host_.call("import_rules_from_file"),
              CommandAnswer(std::unexpected("failed to read " + (scratch_ / c.name).string() + ": " + c.reason)))
        << c.name;
  }
  // A file of exactly the cap is read.
  host_.dialog.script = {(scratch_ / "cap.qrules").string()};
  const auto at_cap = host_.call("import_rules_from_file");
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), kRuleFileMaxBytes + (scratch_ / "cap.qrules").string().size() + 25);
  expect_rules_untouched();
}

TEST_F(RuleFileTest, ARefusedArgumentRecordShowsNoDialog) {
  EXPECT_EQ(host_.call("export_rules_to_file", R"({"args":{"default_name":"x"}})"),
            CommandAnswer(std::unexpected(
                std::string("invalid args `args` for command `export_rules_to_file`: missing field `contents`"))));
  EXPECT_TRUE(host_.dialog.requests.empty());
}

}  // namespace
}  // namespace quarnel::commands
