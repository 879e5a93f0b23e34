#include "common/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::common::json_read_test {

enum class Color : std::uint8_t { Red, Green, Blue };
enum class Side : std::uint8_t { Left, Right, Other };

struct Range {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool operator==(const Range&) const = default;
};

struct Item {
  std::string id;
  bool active = false;
  std::optional<std::uint8_t> small;
  std::optional<Range> range;
  std::vector<std::string> tags;
  Color color = Color::Red;
  std::optional<Color> maybe;
  std::optional<Side> side;
  std::int32_t prio = 0;
  std::optional<std::uint64_t> big;
  bool operator==(const Item&) const = default;
};

const RecordSpec<Range>& record_spec(Tag<Range>) {
  static const auto spec = RecordSpec<Range>("Range")
                               .field("start", &Range::start, Presence::required)
                               .field("end", &Range::end, Presence::required);
  return spec;
}

const RecordSpec<Item>& record_spec(Tag<Item>) {
  static const auto spec = RecordSpec<Item>("Item")
                               .field("id", &Item::id, Presence::required)
                               .field("active", &Item::active, Presence::required)
                               .field("small", &Item::small, Presence::required_in_array)
                               .field("range", &Item::range)
                               .field("tags", &Item::tags)
                               .field("color", &Item::color)
                               .field("maybe", &Item::maybe)
                               .field("side", &Item::side)
                               .field("prio", &Item::prio)
                               .field("big", &Item::big);
  return spec;
}

const EnumSpec<Color>& enum_spec(Tag<Color>) {
  static const EnumSpec<Color> spec{{"Red", Color::Red}, {"Green", Color::Green}, {"Blue", Color::Blue}};
  return spec;
}

const EnumSpec<Side>& enum_spec(Tag<Side>) {
  static const EnumSpec<Side> spec = EnumSpec<Side>{{"Left", Side::Left}, {"Right", Side::Right}}.unknown_as(Side::Other);
  return spec;
}

namespace {

std::string outcome(std::string_view doc) {
  auto r = read_json<Item>(doc);
  return r ? std::string("ok") : r.error().message;
}

std::string list_outcome(std::string_view doc) {
  auto r = read_json<std::vector<Item>>(doc);
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonRead, MessagesAndPlaces) {
  struct Case { std::string doc; std::string expected; };
  const Case cases[] = {
      // required keys, tested after the closing brace in declaration order
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"active":true})", "missing field `id` at line 1 column 15"},
      {R"({"id":"a"} )", "missing field `active` at line 1 column 10"},
      // a value error wins over a missing key
      {R"({"small":300})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
      // duplicates are refused at the key, before the value is looked at
      {R"({"id":"a","id":5})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id" :[1,})", "duplicate field `id` at line 1 column 15"},
      {R"({"maybe":null,"maybe":{)", "duplicate field `maybe` at line 1 column 21"},
      // wrong kinds: after a scalar, before an array or object
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id": [1]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"id": {"a":1}})", "invalid type: map, expected a string at line 1 column 7"},
      {R"({"id":12})", "invalid type: integer `12`, expected a string at line 1 column 8"},
      {R"({"active":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 15"},
      {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"range":"x"})", "invalid type: string \"x\", expected struct Range at line 1 column 12"},
      {R"({"range":true})", "invalid type: boolean `true`, expected struct Range at line 1 column 13"},
      // integers
      {R"({"small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"small":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {R"({"small":1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 12"},
      {R"({"small":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 11"},
      {R"({"prio":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"prio":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 19"},
      {R"({"big":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"big":1e400})", "number out of range at line 1 column 12"},
      // enumerations
      {R"({"color":"red"})", "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 14"},
      {R"({"color":{"red":null}})", "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 15"},
      {R"({"color":{}})", "expected value at line 1 column 11"},
      {R"({"color":{"Red":null,"x":null}})", "expected value at line 1 column 20"},
      {R"({"color":{"Red":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"color":{"Red":[]}})", "invalid type: sequence, expected unit at line 1 column 16"},
      {R"({"color":{1:null}})", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {R"({"color":{"Red" null}})", "expected `:` at line 1 column 17"},
      {R"({"color":5})", "expected value at line 1 column 10"},
      {R"({"color":null})", "expected value at line 1 column 10"},
      {R"({"color":[]})", "expected value at line 1 column 10"},
      {R"({"maybe": 5})", "expected value at line 1 column 11"},
      {R"({"maybe":-2.5e1})", "expected value at line 1 column 10"},
      {R"({"maybe":"Pink"})", "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at line 1 column 15"},
      // positional form
      {R"(["a"])", "invalid length 1, expected struct Item with 10 elements at line 1 column 5"},
      {R"(["a", true])", "invalid length 2, expected struct Item with 10 elements at line 1 column 11"},
      {R"(["a", true, null, null, [], "Red", null, null, 0, null, 1])", "trailing characters at line 1 column 57"},
      {R"(["a", true, null, null, [], "Red", null, null, 0, null,])", "trailing comma at line 1 column 56"},
      {R"({"range":[1]})", "invalid length 1, expected struct Range with 2 elements at line 1 column 12"},
      {R"({"range":[1,2,3]})", "trailing characters at line 1 column 15"},
      {R"({"range":{"start":1}})", "missing field `end` at line 1 column 20"},
      // the record itself of the wrong kind
      {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Item at line 1 column 4"},
      // syntax faults win over the record reader
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a","active":tru})", "expected ident at line 1 column 23"},
      {R"({"id":"a","active":true)", "EOF while parsing an object at line 1 column 23"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id":"a","active":true} x)", "trailing characters at line 1 column 26"},
      {R"({"id":"a","active":true,})", "trailing comma at line 1 column 25"},
      {"{\"id\":\"a\",\n \"active\":true,\n \"zz\": [1,]}", "trailing comma at line 3 column 11"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.doc), c.expected) << c.doc;
}

TEST(JsonRead, ListOfRecords) {
  EXPECT_EQ(list_outcome("[{}]"), "missing field `id` at line 1 column 3");
  EXPECT_EQ(list_outcome("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(list_outcome("  "), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(list_outcome("[]"), "ok");
  EXPECT_EQ(list_outcome(R"([{"id":"a","active":true},["b",false,null]])"), "ok");
}

TEST(JsonRead, ValuesReadAsDeclared) {
  auto r = read_json<Item>(R"({
    "unknown": {"deep": [1, 2e400, {"x": null}], "k": "\u00e9"},
    "id": "a\"b",
    "active": false,
    "small": null,
    "range": [443, 80],
    "tags": [],
    "color": {"Blue": null},
    "maybe": "Green",
    "side": "Up",
    "prio": -2147483648,
    "big": 18446744073709551615
  })");
  ASSERT_TRUE(r) << r.error().message;
  Item want;
  want.id = "a\"b";
  want.range = Range{443, 80};
  want.color = Color::Blue;
  want.maybe = Color::Green;
  want.side = Side::Other;
  want.prio = -2147483648;
  want.big = 18446744073709551615u;
  EXPECT_EQ(*r, want);

  auto p = read_json<Item>(R"(["x", true, 7, {"start": 1, "end": 2}])");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->small, 7);
  EXPECT_EQ(p->range, (Range{1, 2}));
  EXPECT_TRUE(p->tags.empty());

  // The positional form may give null where a field must be present but may be absent.
  auto n = read_json<Item>(R"(["x", true, null])");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_FALSE(n->small);
}

TEST(JsonRead, NestingBudgetCoversSkippedValues) {
  const auto doc = [](int levels) {
    // The item object is level 1; the unknown key's arrays add the rest.
    return "{\"id\":\"a\",\"active\":true,\"zz\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(outcome(doc(127)), "ok");
  EXPECT_EQ(outcome(doc(128)), "recursion limit exceeded at line 1 column " + std::to_string(29 + 127));
}

TEST(JsonRead, PositionalArraysLongerThanTheRecordAreRefused) {
  // Item has ten fields; JSON refuses the eleventh element as trailing text.
  for (const std::size_t n : {11u, 103u, 1000000u}) {
    std::string doc = R"(["x", true, null, null, [], "Red", null, null, 0, null)";
    for (std::size_t i = 10; i < n; ++i) doc += ",null";
    doc += "]";
    auto r = read_json<Item>(doc);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message.substr(0, 19), "trailing characters") << n;
    auto list = read_json<std::vector<Item>>("[" + doc + "]");
    EXPECT_FALSE(list) << n;
  }
}

// A null value that reads as anything.
struct NullSource final : ValueSource {
  ValueKind kind() override { return ValueKind::null; }
  std::string describe() override { return "null"; }
  ReadError error(std::string message) override { return ReadError(std::move(message)); }
  void locate(ReadError&) override {}
  ReadResult<std::string> take_string() override { return std::string("x"); }
  ReadResult<Integer> take_integer() override { return Integer{}; }
  ReadResult<double> take_float() override { return 0.0; }
  ReadResult<bool> take_bool() override { return false; }
  ReadStatus take_null() override { return {}; }
  ReadStatus skip() override { return {}; }
  ReadStatus read_entries(EntryVisitor&) override { return {}; }
  ReadStatus read_elements(ElementVisitor&) override { return {}; }
  ReadResult<std::size_t> read_variant(std::span<const std::string_view>, std::optional<std::size_t>) override {
    return std::size_t{0};
  }
};

// A source that ignores max_elements() and hands every element over, as a
// careless format could: the record must still refuse the extra elements.
class EveryElementSource final : public ValueSource {
 public:
  explicit EveryElementSource(std::size_t count) : count_(count) {}
  ValueKind kind() override { return ValueKind::array; }
  std::string describe() override { return "sequence"; }
  ReadError error(std::string message) override { return ReadError(std::move(message)); }
  void locate(ReadError&) override {}
  ReadResult<std::string> take_string() override { return read_fail(ReadError("no")); }
  ReadResult<Integer> take_integer() override { return read_fail(ReadError("no")); }
  ReadResult<double> take_float() override { return read_fail(ReadError("no")); }
  ReadResult<bool> take_bool() override { return read_fail(ReadError("no")); }
  ReadStatus take_null() override { return {}; }
  ReadStatus skip() override { return {}; }
  ReadStatus read_entries(EntryVisitor&) override { return read_fail(ReadError("no")); }
  ReadStatus read_elements(ElementVisitor& visitor) override {
    for (std::size_t i = 0; i < count_; ++i) {
      NullSource element;
      if (auto st = visitor.element(i, element); !st) return st;
    }
    return {};
  }
  ReadResult<std::size_t> read_variant(std::span<const std::string_view>, std::optional<std::size_t>) override {
    return read_fail(ReadError("no"));
  }

 private:
  std::size_t count_;
};

struct Loose {
  std::optional<std::string> a;
  std::optional<std::uint8_t> b;
};

const RecordSpec<Loose>& record_spec(Tag<Loose>) {
  static const auto spec = RecordSpec<Loose>("Loose").field("a", &Loose::a).field("b", &Loose::b);
  return spec;
}

TEST(JsonRead, RecordNeverReadsPastItsFieldList) {
  for (const std::size_t n : {2u, 3u, 103u, 1000000u}) {
    EveryElementSource source(n);
    Loose out;
    auto st = read_value_as(source, out);
    if (n <= 2) {
      EXPECT_TRUE(st) << n;
      continue;
    }
    ASSERT_FALSE(st) << n;
    EXPECT_EQ(st.error().message, "invalid length 3, expected struct Loose with 2 elements") << n;
  }
  // A direct field read past the list is refused the same way.
  NullSource probe;
  Loose out;
  const auto& spec = record_spec(Tag<Loose>{});
  EXPECT_FALSE(spec.read_field(2, probe, out));
  EXPECT_FALSE(spec.read_field(static_cast<std::size_t>(-1), probe, out));
  EXPECT_EQ(spec.key(7), "");
}

TEST(JsonRead, ReadsOneValueFromAReaderWithoutFinishing) {
  JsonReader reader(R"("Green" rest)");
  auto c = read_json_value<Color>(reader);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Color::Green);
  auto st = reader.finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "trailing characters at line 1 column 9");
}

}  // namespace
}  // namespace quarnel::common::json_read_test
