// A record declared only for writing gives the text that the same field
// table gives through the ordinary declaration, and refuses to be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "common/written_record.h"

namespace quarnel::common::written_record_test {

// A view member is written as a string; only a written record can hold one.
struct Item {
  std::string_view name;
  std::optional<std::uint32_t> size;
};

inline constexpr auto item_fields =
    field_list(record_field("name", &Item::name), record_field("size", &Item::size));

const RecordSpec<Item>& record_spec(Tag<Item>) {
  static const auto spec = written_record_spec<Item>("Item", item_fields);
  return spec;
}

struct Answer {
  std::string verdict;
  std::int64_t delta = 0;
  double ratio = 0;
  std::optional<std::string> error;                 // null while unset
  std::optional<std::uint64_t> at;                  // left out while unset
  bool flagged = false;                             // left out while false
  std::vector<Item> items;
  std::vector<std::string> notes;                   // left out while empty
};

inline constexpr auto answer_fields = field_list(
    record_field("verdict", &Answer::verdict), record_field("delta", &Answer::delta),
    record_field("ratio", &Answer::ratio), record_field("error", &Answer::error),
    record_field("at", &Answer::at, Presence::optional, Omit::when_unset),
    record_field("flagged", &Answer::flagged, Presence::optional, Omit::when_false),
    record_field("items", &Answer::items),
    record_field("notes", &Answer::notes, Presence::optional, Omit::when_empty));

const RecordSpec<Answer>& record_spec(Tag<Answer>) {
  static const auto spec = written_record_spec<Answer>("Answer", answer_fields);
  return spec;
}

// The same table declared the ordinary way, for reading and writing.
std::string declared_text(const Answer& a, JsonWriter::Style style) {
  static const auto spec = RecordSpec<Answer>("Answer").fields(answer_fields);
  JsonWriter out(style);
  spec.write(out, a);
  return out.take();
}

TEST(WrittenRecord, WritesTheTextOfTheOrdinaryDeclaration) {
  Answer empty;
  Answer full{"secure", -3, 0.25, "no route \"x\"", 17, true, {{"a", 1}, {"b\n", std::nullopt}}, {"n1", "n2"}};
  Answer whole;
  whole.ratio = 52;
  whole.at = 0;
  struct Case {
    const Answer* answer;
    std::string_view text;
  };
  for (const auto& c : {
           Case{&empty, R"({"verdict":"","delta":0,"ratio":0.0,"error":null,"items":[]})"},
           Case{&full, R"({"verdict":"secure","delta":-3,"ratio":0.25,"error":"no route \"x\"","at":17,"flagged":true,)"
                       R"("items":[{"name":"a","size":1},{"name":"b\n","size":null}],"notes":["n1","n2"]})"},
           Case{&whole, R"({"verdict":"","delta":0,"ratio":52.0,"error":null,"at":0,"items":[]})"},
       }) {
    EXPECT_EQ(write_json(*c.answer), c.text);
    EXPECT_EQ(write_json(*c.answer), declared_text(*c.answer, JsonWriter::Style::compact));
    EXPECT_EQ(write_json(*c.answer, JsonWriter::Style::pretty), declared_text(*c.answer, JsonWriter::Style::pretty));
  }
}

TEST(WrittenRecord, AKeySortedWriterGetsItsKeysSorted) {
  Answer a;
  a.verdict = "v";
  a.at = 5;
  a.items = {{"x", 2}};
  JsonWriter out(JsonWriter::Style::compact, JsonWriter::KeyOrder::sorted);
  write_value_as(out, a);
  EXPECT_EQ(out.text(), R"({"at":5,"delta":0,"error":null,"items":[{"name":"x","size":2}],"ratio":0.0,"verdict":"v"})");
}

TEST(WrittenRecord, IsNeverRead) {
  auto read = read_json_record<Item>(R"({"name":"x"})");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message.starts_with("a field that is written, never read")) << read.error().message;
}

}  // namespace quarnel::common::written_record_test
