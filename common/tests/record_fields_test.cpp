// A record declared as a field table: the table walks at compile time and
// the RecordSpec built from it reads and writes by the table's presence and
// write rules, so the two cannot disagree.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json_read.h"
#include "common/record_fields.h"
#include "common/typed_read.h"

namespace quarnel::common::testfields {

struct Row {
  std::string id;
  std::optional<std::string> host;  // positional, null when unset
  std::optional<std::uint16_t> port;  // positional, left out when unset
  bool ack = false;  // written only when true
  std::vector<std::string> tags;  // optional, left out when empty
  bool operator==(const Row&) const = default;
};

inline constexpr auto row_fields = field_list(
    record_field("id", &Row::id, Presence::required),
    record_field("host", &Row::host, Presence::required_in_array),
    record_field("port", &Row::port, Presence::required_in_array, Omit::when_unset),
    record_field("ack", &Row::ack, Presence::optional, Omit::when_false),
    record_field("tags", &Row::tags, Presence::optional, Omit::when_empty));

const RecordSpec<Row>& record_spec(Tag<Row>) {
  static const auto spec = RecordSpec<Row>("Row").fields(row_fields);
  return spec;
}

// The port read through a codec of its own, chosen per entry of the same
// table: it refuses port 0.
struct NonZeroPort {
  using value_type = std::optional<std::uint16_t>;
  static ReadStatus read(ValueSource& s, value_type& out) {
    auto st = read_value_as(s, out);
    if (st && out == std::uint16_t{0}) return read_fail(s.error("port 0"));
    return st;
  }
  static void write(JsonWriter& out, const value_type& v) { write_value_as(out, v); }
};

RecordSpec<Row> strict_row_spec() {
  RecordSpec<Row> s("Row");
  for_each_field(row_fields, [&](const auto& entry) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(entry)>::value_type, std::optional<std::uint16_t>>)
      s.template field<NonZeroPort>(entry);
    else
      s.field(entry);
  });
  return s;
}

// A record that shares some keys with Row, in another order and with a
// wider port.
struct Summary {
  std::optional<std::uint32_t> port;
  std::string id;
  std::optional<std::string> host;
};

inline constexpr auto summary_fields = field_list(
    record_field("port", &Summary::port), record_field("id", &Summary::id), record_field("host", &Summary::host));

inline constexpr std::array<std::string_view, 3> row_only_keys = {"host", "ack", "tags"};

namespace {

static_assert(field_keys(row_fields) == std::array<std::string_view, 5>{"id", "host", "port", "ack", "tags"});
static_assert(field_index(row_fields, "port") == 2);
static_assert(field_index(row_fields, "Port") == 5);
static_assert(field_index(summary_fields, "tags") == 3);

// The list finds each entry by its index even where several entries share
// a type, and all of it works in constant evaluation.
constexpr auto mixed = field_list(std::string_view("a"), 7, std::string_view("b"), 7u, 8);
static_assert(mixed.size == 5 && field_count_v<const decltype(mixed)&> == 5);
static_assert(get<0>(mixed) == "a" && get<2>(mixed) == "b");
static_assert(get<1>(mixed) == 7 && get<3>(mixed) == 7u && get<4>(mixed) == 8);
static_assert(std::is_same_v<field_entry_t<1, decltype(mixed)>, int>);
static_assert(std::is_same_v<field_entry_t<3, decltype(mixed)>, unsigned>);
static_assert(std::is_same_v<field_entry_t<2, decltype(row_fields)>, RecordField<Row, std::optional<std::uint16_t>>>);
static_assert(get<2>(row_fields).omit == Omit::when_unset && get<4>(row_fields).key == "tags");
static_assert(field_count_v<decltype(field_list())> == 0);
static_assert([] {
  int sum = 0, at = 0;
  for_each_field(field_list(1, 2, 3, 4), [&](int v) { sum += v * ++at; });
  return sum;
}() == 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4);

TEST(RecordFields, ListKeepsEntriesByIndex) {
  // Run-time walk over entries of one type: the order and the values are
  // the ones given, and each get reaches its own entry, not a same-typed one.
  auto list = field_list(std::string("x"), std::string("y"), std::string("z"));
  std::string walked;
  for_each_field(list, [&](const std::string& s) { walked += s; });
  EXPECT_EQ(walked, "xyz");
  EXPECT_EQ(get<0>(list), "x");
  EXPECT_EQ(get<1>(list), "y");
  EXPECT_EQ(get<2>(list), "z");
  EXPECT_NE(&get<0>(list), &get<1>(list));
}

TEST(RecordFields, WalkAndVisitFollowTheTable) {
  std::vector<std::string_view> keys;
  std::size_t required = 0;
  for_each_field(row_fields, [&](const auto& f) {
    keys.push_back(f.key);
    if (f.required()) ++required;
  });
  EXPECT_EQ(keys, (std::vector<std::string_view>{"id", "host", "port", "ack", "tags"}));
  EXPECT_EQ(required, 1u);

  std::string_view seen;
  EXPECT_TRUE(visit_field(row_fields, 2, [&](const auto& f) { seen = f.key; }));
  EXPECT_EQ(seen, "port");
  EXPECT_FALSE(visit_field(row_fields, 5, [&](const auto&) { seen = "called"; }));
  EXPECT_EQ(seen, "port");
  static_assert(visit_field(row_fields, 0, [](const auto&) {}));
}

TEST(RecordFields, SpecCarriesKeysAndPresence) {
  const auto& spec = record_spec(Tag<Row>{});
  ASSERT_EQ(spec.size(), 5u);
  std::size_t i = 0;
  for_each_field(row_fields, [&](const auto& f) {
    EXPECT_EQ(spec.key(i), f.key);
    EXPECT_EQ(spec.presence(i), f.presence) << f.key;
    ++i;
  });
}

Row row(std::string id) {
  Row r;
  r.id = std::move(id);
  return r;
}

TEST(RecordFields, WriteRulesOfTheTable) {
  Row port_zero = row("b");
  port_zero.host = "h";
  port_zero.port = 0;
  Row flagged = row("c");
  flagged.ack = true;
  flagged.tags = {"t"};
  const struct {
    Row row;
    const char* text;
  } cases[] = {
      {row("a"), R"({"id":"a","host":null})"},
      {port_zero, R"({"id":"b","host":"h","port":0})"},
      {flagged, R"({"id":"c","host":null,"ack":true,"tags":["t"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(c.row), c.text);
    auto back = read_json<Row>(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.row) << c.text;
  }
}

TEST(RecordFields, ReadPresenceOfTheTable) {
  const struct {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"host":"h"})", "missing field `id`"},
      {R"({"id":"a"})", nullptr},
      {R"(["a","h",1])", nullptr},
      {R"(["a","h"])", "invalid length 2, expected struct Row with 5 elements"},
      {R"(["a"])", "invalid length 1, expected struct Row with 5 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Row>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
    }
  }
}

TEST(RecordFields, OneEntryWithACodecOfItsOwn) {
  const auto spec = strict_row_spec();
  EXPECT_EQ(spec.size(), 5u);
  EXPECT_EQ(spec.find("port"), std::size_t{2});
  Row r = row("a");
  r.port = 443;
  r.ack = true;
  JsonWriter out;
  spec.write(out, r);
  EXPECT_EQ(out.text(), R"({"id":"a","host":null,"port":443,"ack":true})");

  const struct {
    const char* text;
    bool reads;
  } cases[] = {{R"({"id":"a","port":443})", true}, {R"({"id":"a","port":0})", false}, {R"({"id":"a"})", true}};
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    JsonValueSource source(reader);
    Row back;
    EXPECT_EQ(static_cast<bool>(spec.read(source, back)), c.reads) << c.text;
    // The reader built from the table alone takes any port.
    EXPECT_TRUE(read_json<Row>(c.text)) << c.text;
  }
}

TEST(RecordFields, SharedFieldsPairByKeyInTheFirstTablesOrder) {
  Row from = row("a");
  from.host = "h";
  from.port = 8080;
  Summary to;
  std::vector<std::string_view> keys;
  for_each_shared_field<row_fields, summary_fields, row_only_keys>([&](const auto& field, const auto& twin) {
    keys.push_back(field.key);
    EXPECT_EQ(field.key, twin.key);
    to.*twin.member = from.*field.member;
  });
  EXPECT_EQ(keys, (std::vector<std::string_view>{"id", "port"}));
  EXPECT_EQ(to.id, "a");
  EXPECT_EQ(to.port, 8080u);
  EXPECT_EQ(to.host, std::nullopt);  // left out by the exception list

  // The other way round every key has a twin, so nothing need be left out.
  Row back;
  for_each_shared_field<summary_fields, row_fields>([&](const auto& field, const auto& twin) {
    using To = std::remove_cvref_t<decltype(back.*twin.member)>;
    if constexpr (std::is_same_v<To, std::optional<std::uint16_t>>) {
      if (const auto port = to.*field.member) back.*twin.member = static_cast<std::uint16_t>(*port);
    } else {
      back.*twin.member = to.*field.member;
    }
  });
  EXPECT_EQ(back.id, "a");
  EXPECT_EQ(back.port, std::uint16_t{8080});
  EXPECT_EQ(back.host, std::nullopt);
}

}  // namespace
}  // namespace quarnel::common::testfields
