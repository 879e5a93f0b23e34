// Lists of large records are sized once from the source's count, by TOML's
// tree and by JSON's counting pass, within a bound set by the text; the
// counting pass changes no verdict and no error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/toml_read.h"
#include "common/typed_read.h"

namespace quarnel::common::size_hint_test {

// A record far larger than its text, as a rule is.
struct Wide {
  std::string name;
  char body[400] = {};
};
struct Small {
  std::string name;
};
struct Doc {
  std::vector<Wide> wide;
  std::vector<Small> small;
};

const RecordSpec<Wide>& record_spec(Tag<Wide>) {
  static const auto spec = RecordSpec<Wide>("Wide").field("name", &Wide::name, Presence::required);
  return spec;
}
const RecordSpec<Small>& record_spec(Tag<Small>) {
  static const auto spec = RecordSpec<Small>("Small").field("name", &Small::name, Presence::required);
  return spec;
}
const RecordSpec<Doc>& record_spec(Tag<Doc>) {
  static const auto spec = RecordSpec<Doc>("Doc").field("wide", &Doc::wide).field("small", &Doc::small);
  return spec;
}

std::string toml_list(const char* key, int n) {
  std::string text = std::string(key) + " = [";
  for (int i = 0; i < n; ++i) text += (i ? ", " : "") + std::string("{name = 'n") + std::to_string(i) + "'}";
  return text + "]\n";
}

std::string json_list(const char* key, int n) {
  std::string text = std::string("{\"") + key + "\": [";
  for (int i = 0; i < n; ++i) text += (i ? ", " : "") + std::string("{\"name\": \"n") + std::to_string(i) + "\"}";
  return text + "]}";
}

TEST(SizeHint, ListsOfLargeRecordsAreSizedOnce) {
  for (int n : {1, 3, 5, 100}) {
    auto t = read_toml_record<Doc>(toml_list("wide", n));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->wide.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(t->wide.capacity(), static_cast<std::size_t>(n)) << "toml " << n;
    auto j = read_json_record<Doc>(json_list("wide", n));
    ASSERT_TRUE(j) << j.error().message;
    EXPECT_EQ(j->wide.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(j->wide.capacity(), static_cast<std::size_t>(n)) << "json " << n;
  }
  // Small records take no counting pass: they grow as read.
  auto j = read_json_record<Doc>(json_list("small", 5));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->small.size(), 5u);
  EXPECT_GT(j->small.capacity(), 5u);
}

TEST(SizeHint, TheTextBoundsWhatAHintReserves) {
  // 432 bytes per element: at 32 per text byte, a count reserves only when
  // the text spends at least 13.5 bytes per element.
  static_assert(sizeof(Wide) == 432);
  std::vector<Wide> items;
  reserve_from_hint(items, 1000, 13'500);
  EXPECT_EQ(items.capacity(), 1000u);
  std::vector<Wide> hostile;
  reserve_from_hint(hostile, 1000, 13'499);
  EXPECT_EQ(hostile.capacity(), 0u);
  std::vector<Wide> none;
  reserve_from_hint(none, 0, 0);
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(SizeHint, CountingChangesNoJsonError) {
  // Each fault is reported as by the reading pass alone, in the wide list
  // (counted first) as in the small one (not counted).
  struct Case {
    const char* list;
    const char* message;
  } cases[] = {
      {"[{\"name\": \"a\"}, ]", "trailing comma"},
      {"[{\"name\": \"a\"} {\"name\": \"b\"}]", "expected `,` or `]`"},
      {"[{\"name\": \"a\"}, {}]", "missing field `name`"},
      {"[{\"name\": \"a\"}, {\"name\": 5}]", "invalid type: integer `5`, expected a string"},
      {"[{\"name\": \"a\"}, {\"name\": \"b\"", "EOF while parsing a list"},
      {"[{\"name\": \"a\"}, tru]", "expected ident"},
  };
  for (const auto& c : cases) {
    auto wide = read_json_record<Doc>(std::string("{\"wide\": ") + c.list + "}");
    auto small = read_json_record<Doc>(std::string("{\"small\": ") + c.list + "}");
    ASSERT_FALSE(wide) << c.list;
    ASSERT_FALSE(small) << c.list;
    EXPECT_EQ(wide.error().message, c.message) << c.list;
    EXPECT_EQ(small.error().message, c.message) << c.list;
    ASSERT_TRUE(wide.error().place && small.error().place) << c.list;
    // "wide" and "small" differ by one byte before the list.
    EXPECT_EQ(wide.error().place->offset, small.error().place->offset - 1) << c.list;
  }
}

}  // namespace quarnel::common::size_hint_test
