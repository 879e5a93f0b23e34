#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/json_reader.h"

namespace quarnel::common {
namespace {

TEST(JsonWriter, StringEscapesAreMinimal) {
  struct Case { std::string text; std::string written; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f\xC3\xA9\xF0\x9F\x98\x80", "\"\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWriter, EveryAsciiByteReadsBackUnchanged) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string out;
  append_json_string(out, all);
  JsonReader r(out);
  ASSERT_EQ(r.peek_nonspace(), '"');
  std::string back;
  ASSERT_TRUE(r.read_string(back));
  EXPECT_EQ(back, all);
  EXPECT_TRUE(r.finish());
}

void write_sample(JsonWriter& w) {
  w.begin_array();
  w.begin_object();
  w.key("id");
  w.string("a");
  w.key("list");
  w.begin_array();
  w.end_array();
  w.key("map");
  w.begin_object();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.integer(std::int32_t{-5});
  w.integer(std::uint64_t{18446744073709551615u});
  w.null();
  w.boolean(false);
  w.end_array();
  w.end_object();
  w.boolean(true);
  w.end_array();
}

TEST(JsonWriter, PrettyLayout) {
  JsonWriter w(JsonWriter::Style::pretty);
  write_sample(w);
  EXPECT_EQ(w.text(),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"list\": [],\n"
            "    \"map\": {},\n"
            "    \"nested\": [\n"
            "      -5,\n"
            "      18446744073709551615,\n"
            "      null,\n"
            "      false\n"
            "    ]\n"
            "  },\n"
            "  true\n"
            "]");
}

TEST(JsonWriter, CompactLayout) {
  JsonWriter w;
  write_sample(w);
  EXPECT_EQ(w.take(), R"([{"id":"a","list":[],"map":{},"nested":[-5,18446744073709551615,null,false]},true])");
}

TEST(JsonWriter, EmptyTopLevelArray) {
  JsonWriter w(JsonWriter::Style::pretty);
  w.begin_array();
  w.end_array();
  EXPECT_EQ(w.text(), "[]");
}

TEST(JsonWriter, FloatsShortestFormAndNullWhenNotFinite) {
  const std::pair<double, std::string_view> cases[] = {
      {52.0, "52.0"}, {0.1, "0.1"}, {-33.8688, "-33.8688"}, {0.0, "0.0"}, {1e21, "1e+21"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"}, {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    JsonWriter w;
    w.begin_array();
    w.floating(value);
    w.end_array();
    EXPECT_EQ(w.text(), "[" + std::string(text) + "]");
    if (std::isfinite(value)) {
      double back = 0;
      std::from_chars(text.data(), text.data() + text.size(), back);
      EXPECT_EQ(back, value) << text;
    }
  }
}

}  // namespace
}  // namespace quarnel::common
