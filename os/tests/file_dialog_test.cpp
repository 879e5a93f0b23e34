#include "os/file_dialog.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quarnel::os {
namespace {

// Answers with one scripted answer and keeps the request it was shown.
class OneAnswer final : public FileDialogBackend {
 public:
  explicit OneAnswer(FileDialogAnswer a) : answer(std::move(a)) {}
  FileDialogAnswer show(const FileDialogRequest& r) override {
    seen.push_back(r);
    return answer;
  }
  FileDialogAnswer answer;
  std::vector<FileDialogRequest> seen;
};

TEST(FileDialogFilter, EveryTextEndsInANulAndTheListInOneMore) {
  const std::array<std::pair<std::string_view, std::string_view>, 1> one{{{"Logs (*.log)", "*.log"}}};
  EXPECT_EQ(file_dialog_filter(one), std::string("Logs (*.log)\0*.log\0\0", 20));
  EXPECT_EQ(file_dialog_filter({}), std::string(1, '\0'));
}

TEST(FileDialogErrorText, LowerCaseHexWithAtLeastFourDigits) {
  EXPECT_EQ(file_dialog_error_text(0x1), "file dialog failed (CommDlgExtendedError=0x0001)");
  EXPECT_EQ(file_dialog_error_text(0xFFFF), "file dialog failed (CommDlgExtendedError=0xffff)");
  EXPECT_EQ(file_dialog_error_text(0x12345), "file dialog failed (CommDlgExtendedError=0x12345)");
}

TEST(FileDialogName, CutToTheBufferInUtf16Units) {
  EXPECT_EQ(clip_dialog_name("rules"), "rules");
  const std::string fits(32'767, 'a');
  EXPECT_EQ(clip_dialog_name(fits), fits);
  EXPECT_EQ(clip_dialog_name(fits + "b"), fits);
  // Two bytes of UTF-8, one unit of UTF-16: 32,767 of them fit.
  std::string two_byte;
  for (int i = 0; i < 32'768; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(clip_dialog_name(two_byte), two_byte.substr(0, 2 * 32'767));
  // A pair of units cut in two leaves the replacement character.
  const std::string cut = std::string(32'766, 'a') + "\xf0\x9f\x98\x80";
  EXPECT_EQ(clip_dialog_name(cut), std::string(32'766, 'a') + "\xef\xbf\xbd");
}

TEST(RunFileDialog, TheOpenDialogStartsEmptyAndTakesNoExtension) {
  OneAnswer backend(std::string("/home/op/rules"));
  auto r = run_file_dialog(backend, std::string("proposed"), false, "f", "qrules");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, std::filesystem::path("/home/op/rules"));
  ASSERT_EQ(backend.seen.size(), 1u);
  EXPECT_FALSE(backend.seen[0].default_name.has_value());
  EXPECT_FALSE(backend.seen[0].save);
}

TEST(RunFileDialog, HeadlessProcessesAnswerCancel) {
  auto r = run_file_dialog(file_dialog_backend(), std::string("x"), true, "f", "qrules");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(RunFileDialog, AnInstalledBackendServesUntilRemoved) {
  auto backend = std::make_shared<OneAnswer>(std::string("/tmp/chosen.qrules"));
  install_file_dialog_backend(backend);
  auto chosen = run_file_dialog(file_dialog_backend(), std::nullopt, true, "f", "qrules");
  install_file_dialog_backend(nullptr);
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ(**chosen, std::filesystem::path("/tmp/chosen.qrules"));
  auto after = run_file_dialog(file_dialog_backend(), std::nullopt, true, "f", "qrules");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace quarnel::os
