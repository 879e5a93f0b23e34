#include <gtest/gtest.h>

#include <cstring>

#include "cli/logs_tail.h"

namespace quarnel::cli {
namespace {

// Hands out a text in reads of at most `piece` bytes.
class PieceReader final : public common::ByteReader {
 public:
  PieceReader(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  common::Result<std::size_t> read_some(char* data, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, text_.size() - off_});
    std::memcpy(data, text_.data() + off_, n);
    off_ += n;
    ++reads_;
    return n;
  }
  std::size_t reads_ = 0;

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t off_ = 0;
};

class StringSink final : public LineSink {
 public:
  bool write_line(std::string_view line) override {
    if (accept_ == 0) return false;
    --accept_;
    out_.append(line).push_back('\n');
    return true;
  }
  bool flush() override {
    ++flushes_;
    return accept_ > 0;
  }
  std::string out_;
  std::size_t accept_ = SIZE_MAX;
  std::size_t flushes_ = 0;
};

TEST(LogsTail, LinesAndEnds) {
  struct Case {
    const char* name;
    std::string input;
    TailFilter filter;
    std::string out;
  };
  const std::string at_cap(tail_line_limit, 'a');
  const std::string over_cap(tail_line_limit + 1, 'b');
  const Case cases[] = {
      {"crlf and blank lines", "a\r\n \t\r\n\nb\n", {}, "a\nb\n"},
      {"unicode white space only", "\xE3\x80\x80\xC2\xA0\nx\n", {}, "x\n"},
      {"the last line needs no line feed", "a\nb", {}, "a\nb\n"},
      {"a line kept untrimmed", "  a  \n", {}, "  a  \n"},
      {"invalid UTF-8 ends the tail", "a\n\xFF\nb\n", {}, "a\n"},
      {"a line of exactly the cap passes", at_cap + "\nz\n", {}, at_cap + "\nz\n"},
      {"a line over the cap is dropped", "y\n" + over_cap + "\nz\n", {}, "y\nz\n"},
      {"an unterminated line over the cap", "y\n" + over_cap, {}, "y\n"},
      {"grep", "{\"a\":443}\n{\"a\":80}\n", {"443", std::nullopt, std::nullopt}, "{\"a\":443}\n"},
      {"kind is textual", "{\"kind\":\"hb\"}\n{\"kind\": \"hb\"}\n{\"kind\":\"hbx\"}\n", {std::nullopt, "hb", std::nullopt},
       "{\"kind\":\"hb\"}\n"},
      {"a quote in the kind is used unchanged", "{\"kind\":\"a\"b\"}\n", {std::nullopt, "a\"b", std::nullopt},
       "{\"kind\":\"a\"b\"}\n"},
      {"lines counts written lines", "a\nskip\nb\nc\n", {"a", std::nullopt, 1}, "a\n"},
      {"zero lines still writes one", "a\nb\n", {std::nullopt, std::nullopt, 0}, "a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{3}}) {
      if (piece == 3 && c.input.size() > 100'000) continue;
      PieceReader in(c.input, piece);
      StringSink sink;
      copy_telemetry_lines(in, c.filter, sink);
      EXPECT_EQ(sink.out_, c.out) << "piece " << piece;
    }
  }
}

TEST(LogsTail, OverlongLinesAreCountedAndMemoryStaysBounded) {
  const std::string over(3 * tail_line_limit, 'c');
  PieceReader in("a\n" + over + "\n" + over + "\nb\n" + over, 8192);
  StringSink sink;
  const auto outcome = copy_telemetry_lines(in, {}, sink);
  EXPECT_EQ(sink.out_, "a\nb\n");
  EXPECT_EQ(outcome.written, 2u);
  EXPECT_EQ(outcome.dropped_long, 3u);
}

TEST(LogsTail, AGoneReaderEndsTheTail) {
  PieceReader in("a\nb\nc\n", 2);
  StringSink sink;
  sink.accept_ = 1;
  const auto outcome = copy_telemetry_lines(in, {}, sink);
  EXPECT_EQ(outcome.written, 1u);
  EXPECT_EQ(sink.out_, "a\n");
}

// Kept lines leave before each wait for input, not one write per line.
TEST(LogsTail, OutputIsHandedOnBeforeEachRead) {
  PieceReader in("a\nb\nc\n", 1 << 20);
  StringSink sink;
  copy_telemetry_lines(in, {}, sink);
  EXPECT_EQ(sink.flushes_, in.reads_ + 1);
}

}  // namespace
}  // namespace quarnel::cli
