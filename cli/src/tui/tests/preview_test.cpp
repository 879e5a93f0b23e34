#include <gtest/gtest.h>

#include "cli/tests/program_runner.h"
#include "common/testing/project_file.h"
#include "common/testing/scratch.h"
#include "transport/tests/fake_pipe_server.h"
#include "tui/preview.h"
#include "tui/toolkit.h"

namespace quarnel::tui::preview_test {
namespace {

std::string expected_preview() {
  return common::testing::read_text_file(common::testing::project_file("cli/src/tui/tests/data/preview.txt").string());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Equal texts, or the first line where they part.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto a = lines_of(actual), e = lines_of(expected);
  std::size_t i = 0;
  while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
  return ::testing::AssertionFailure() << "line " << i << "\n  actual:   " << (i < a.size() ? a[i] : "<end>")
                                       << "\n  expected: " << (i < e.size() ? e[i] : "<end>");
}

// The golden file was written by hand from the description of the screens.
TEST(TuiPreview, MatchesTheHandWrittenScreens) {
  const std::string expected = expected_preview();
  ASSERT_FALSE(expected.empty());
  const std::string preview = render_tui_preview();
  EXPECT_TRUE(same_text(preview, expected));

  // Its framing, checked on its own so that a failure says which part moved.
  // Each view: two line breaks, the heading, 22 rows of two spaces and 96
  // cells; then a line break and the two closing lines.
  const auto lines = lines_of(preview);
  ASSERT_EQ(lines.size(), 6 * 25 + 3);
  EXPECT_TRUE(preview.starts_with("\n\n  ── Dashboard (1) ──\n"));
  for (std::size_t v = 0; v < 6; ++v) {
    const std::size_t at = v * 25;
    EXPECT_EQ(lines[at], "");
    EXPECT_EQ(lines[at + 1], "");
    EXPECT_TRUE(lines[at + 2].starts_with("  ── ") && lines[at + 2].ends_with(" ──")) << lines[at + 2];
    for (std::size_t r = 3; r < 25; ++r) {
      EXPECT_TRUE(lines[at + r].starts_with("  ")) << v << " " << r;
      EXPECT_EQ(display_width(lines[at + r]), 98u) << v << " " << r;
    }
  }
  EXPECT_TRUE(preview.ends_with(
      "\n\n  Colors are stripped in this text preview; a real terminal shows\n"
      "  Block/Drop=red, Accept=green, RerouteDNS=amber.\n"));
}

// Standard output into a file, no console, and no pipe opened although a
// firewall is there to answer.
class TuiPreviewProgram : public cli::testing::Program {};

TEST_F(TuiPreviewProgram, RunsWithoutAConsoleOrAPipe) {
  transport::testing::FakePipeServer control(transport::control_role, nullptr);
  transport::testing::FakePipeServer telemetry(transport::telemetry_role, nullptr);
  const std::string out = (dir_ / "preview.txt").string();
  const std::string err = (dir_ / "err.txt").string();
  EXPECT_EQ(cli::testing::run_redirected({"tui", "--preview"}, out, err), 0);
  EXPECT_TRUE(same_text(common::testing::read_text_file(out), expected_preview()));
  EXPECT_EQ(common::testing::read_text_file(err), "");
  EXPECT_EQ(control.connections(), 0);
  EXPECT_EQ(telemetry.connections(), 0);
}

}  // namespace
}  // namespace quarnel::tui::preview_test
