// The scheme is format-neutral: these tests drive it through an in-memory
// source that behaves like a strict streaming format (null exists, extra
// array elements are refused, every value must be consumed exactly once), and
// check the usage example of the header compiles and reads as documented.
#include "common/typed_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/toml_read.h"

namespace quarnel::common::fake {

// ---- the usage example of typed_read.h, as written there -----------------

enum class Mode { fast, safe };
struct Limits {
  std::uint16_t port = 53;
  std::vector<std::string> hosts{"a"};
};
struct Section {
  bool enabled = true;
  Mode mode = Mode::fast;
  std::uint64_t batch = 10;
  std::optional<std::string> token;
  Limits limits;
  std::string id;
};

const RecordSpec<Section>& record_spec(Tag<Section>) {
  static const auto spec = RecordSpec<Section>("Section")
                               .field("enabled", &Section::enabled)
                               .field("mode", &Section::mode)
                               .field<Usize>("batch", &Section::batch)
                               .field("token", &Section::token)
                               .field("limits", &Section::limits)
                               .field("id", &Section::id, Presence::required);
  return spec;
}
const RecordSpec<Limits>& record_spec(Tag<Limits>) {
  static const auto spec = RecordSpec<Limits>("Limits").field("port", &Limits::port).field("hosts", &Limits::hosts);
  return spec;
}
const EnumSpec<Mode>& enum_spec(Tag<Mode>) {
  static const EnumSpec<Mode> spec{{"fast", Mode::fast}, {"safe", Mode::safe}};
  return spec;
}

// A profile-like record: an optional list before a required flag.
struct Profile {
  std::string id;
  std::optional<std::uint8_t> level;
  std::vector<std::string> tags;
  bool active = false;
};
const RecordSpec<Profile>& record_spec(Tag<Profile>) {
  static const auto spec = RecordSpec<Profile>("AppProfile")
                               .field("id", &Profile::id, Presence::required)
                               .field("level", &Profile::level, Presence::required_in_array)
                               .field("tags", &Profile::tags)
                               .field("active", &Profile::active, Presence::required);
  return spec;
}

namespace {

// ---- an in-memory streaming-like source ----------------------------------

struct Value {
  ValueKind kind = ValueKind::null;
  std::string text;
  Integer integer;
  bool boolean = false;
  std::vector<std::pair<std::string, Value>> entries;
  std::vector<Value> elements;
};

Value str(std::string s) { return Value{ValueKind::string, std::move(s), {}, false, {}, {}}; }
Value num(std::int64_t i) { return Value{ValueKind::integer, {}, Integer::of(i), false, {}, {}}; }
Value flag(bool b) { return Value{ValueKind::boolean, {}, {}, b, {}, {}}; }
Value null() { return Value{}; }
Value obj(std::vector<std::pair<std::string, Value>> e) { return Value{ValueKind::table, {}, {}, false, std::move(e), {}}; }
Value arr(std::vector<Value> e) { return Value{ValueKind::array, {}, {}, false, {}, std::move(e)}; }

struct Ledger {
  int created = 0;
  int consumed = 0;
  std::vector<std::string> errors;  // values consumed twice
};

class FakeSource final : public ValueSource {
 public:
  FakeSource(const Value& v, Ledger& ledger) : v_(v), ledger_(ledger) { ++ledger_.created; }

  ValueKind kind() override { return v_.kind; }
  std::string describe() override {
    switch (v_.kind) {
      case ValueKind::string: return describe_string(v_.text);
      case ValueKind::integer: return describe_integer(v_.integer);
      case ValueKind::boolean: return describe_bool(v_.boolean);
      case ValueKind::array: return "sequence";
      case ValueKind::null: return "null";
      default: return "map";
    }
  }
  ReadError error(std::string message) override { return ReadError(std::move(message)); }
  void locate(ReadError&) override {}
  ReadResult<std::string> take_string() override {
    consume();
    return v_.text;
  }
  ReadResult<Integer> take_integer() override {
    consume();
    return v_.integer;
  }
  ReadResult<double> take_float() override {
    consume();
    return 0.0;
  }
  ReadResult<bool> take_bool() override {
    consume();
    return v_.boolean;
  }
  ReadStatus take_null() override {
    consume();
    return {};
  }
  ReadStatus skip() override {
    consume();
    return {};
  }
  ReadStatus read_entries(EntryVisitor& visitor) override {
    consume();
    for (const auto& [key, value] : v_.entries) {
      FakeSource s(value, ledger_);
      if (auto st = visitor.entry(key, s); !st) return st;
    }
    return {};
  }
  ReadStatus read_elements(ElementVisitor& visitor) override {
    consume();
    for (std::size_t i = 0; i < v_.elements.size(); ++i) {
      if (i == visitor.max_elements()) return read_fail(ReadError("trailing characters"));
      FakeSource s(v_.elements[i], ledger_);
      if (auto st = visitor.element(i, s); !st) return st;
    }
    return {};
  }
  ReadResult<std::size_t> read_variant(std::span<const std::string_view> names,
                                       std::optional<std::size_t> unknown) override {
    consume();
    std::string name;
    if (v_.kind == ValueKind::string) {
      name = v_.text;
    } else if (v_.kind == ValueKind::table && v_.entries.size() == 1 && v_.entries[0].second.kind == ValueKind::null) {
      name = v_.entries[0].first;
    } else {
      return read_fail(ReadError("expected value"));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    if (unknown) return *unknown;
    return read_fail(ReadError(unknown_variant_message(name, names)));
  }

 private:
  void consume() {
    if (consumed_) ledger_.errors.push_back("value consumed twice");
    consumed_ = true;
    ++ledger_.consumed;
  }
  const Value& v_;
  Ledger& ledger_;
  bool consumed_ = false;
};

template <typename T>
ReadResult<T> read_fake(const Value& v, Ledger& ledger) {
  FakeSource s(v, ledger);
  T out{};
  auto st = read_value_as(s, out);
  if (!st) return read_fail(std::move(st.error()));
  return out;
}

TEST(TypedReadSource, EveryValueIsConsumedExactlyOnce) {
  Ledger ledger;
  Value doc = obj({{"unknown", arr({obj({{"x", num(1)}})})},
                   {"mode", obj({{"safe", null()}})},
                   {"limits", arr({num(8080), arr({str("h1"), str("h2")})})},
                   {"token", null()},
                   {"id", str("s1")},
                   {"batch", num(7)}});
  auto r = read_fake<Section>(doc, ledger);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->mode, Mode::safe);
  EXPECT_EQ(r->limits.port, 8080);
  EXPECT_EQ(r->limits.hosts, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_FALSE(r->token.has_value());  // null leaves an optional unset
  EXPECT_EQ(r->batch, 7u);
  EXPECT_TRUE(r->enabled);
  EXPECT_TRUE(ledger.errors.empty());
  EXPECT_EQ(ledger.created, ledger.consumed);
}

TEST(TypedReadSource, RepeatedKeyIsRefusedBeforeItsValueIsRead) {
  Ledger ledger;
  Value doc = obj({{"id", str("a")}, {"batch", num(1)}, {"batch", obj({{"bad", num(1)}})}});
  auto r = read_fake<Section>(doc, ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `batch`");
  EXPECT_EQ(ledger.created, ledger.consumed + 1);  // the second value was left unread
}

TEST(TypedReadSource, NullOnlyForOptionalFields) {
  Ledger ledger;
  auto r = read_fake<Section>(obj({{"id", null()}}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: null, expected a string");
  EXPECT_EQ(r.error().key_path(), "id");
  r = read_fake<Section>(obj({{"id", str("x")}, {"limits", null()}}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: null, expected struct Limits");
  r = read_fake<Section>(obj({{"id", str("x")}, {"limits", obj({{"hosts", null()}})}}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: null, expected a sequence");
  EXPECT_EQ(r.error().key_path(), "limits.hosts");
}

TEST(TypedReadSource, PositionalLengthRules) {
  Ledger ledger;
  // Three elements reach `tags`; the required `active` at position 3 is missing.
  auto r = read_fake<Profile>(arr({str("p"), num(1), arr({})}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 3, expected struct AppProfile with 4 elements");
  // One element: `level`, required in the array form only, is missing.
  r = read_fake<Profile>(arr({str("p")}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 1, expected struct AppProfile with 4 elements");
  // The optional `tags` may be cut off, but `active` after it may not: the
  // length reported is the position of the first missing required field.
  r = read_fake<Profile>(arr({str("p"), null()}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 3, expected struct AppProfile with 4 elements");
  r = read_fake<Profile>(arr({str("p"), null(), arr({str("t")}), flag(true)}), ledger);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->level.has_value());
  EXPECT_EQ(r->tags, (std::vector<std::string>{"t"}));
  EXPECT_TRUE(r->active);
  // A strict format refuses elements past the last field.
  r = read_fake<Profile>(arr({str("p"), null(), arr({}), flag(true), num(5)}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing characters");
}

TEST(TypedReadSource, MissingRequiredFieldsInDeclarationOrder) {
  Ledger ledger;
  auto r = read_fake<Profile>(obj({{"tags", arr({})}}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `id`");
  r = read_fake<Profile>(obj({{"id", str("x")}}), ledger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `active`");
}

TEST(TypedReadSource, UsageExampleReadsFromToml) {
  auto r = read_toml<Section>("id = 's'\nmode = 'safe'\nbatch = 3\n[limits]\nport = 1\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->mode, Mode::safe);
  EXPECT_EQ(r->limits.port, 1);
  EXPECT_EQ(r->limits.hosts, (std::vector<std::string>{"a"}));
  auto e = read_toml_record<Section>("batch = -1\nid = 's'\n");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "invalid value: integer `-1`, expected usize");
  auto m = read_toml<Section>("[limits]\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "missing field `id`\n");
  EXPECT_EQ(record_spec(Tag<Section>{}).find("limits"), 4u);
  EXPECT_FALSE(record_spec(Tag<Section>{}).find("Limits"));
}

}  // namespace
}  // namespace quarnel::common::fake
