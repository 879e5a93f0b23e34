// Writing a declared record: key order, unset optionals (null or left out),
// compact and pretty layouts, escaping, and a read -> write -> read round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/typed_read.h"

namespace quarnel::common::testwrite {

enum class Shade { light, dark };

struct Inner {
  std::uint16_t port = 0;
  std::vector<std::string> hosts;
  bool operator==(const Inner&) const = default;
};

struct Outer {
  // Declared in an order other than the members' so that key order is seen
  // to follow the declaration.
  std::string name;
  std::int32_t delta = 0;
  std::uint64_t size = 0;
  double ratio = 0;
  Shade shade = Shade::light;
  std::optional<std::string> note;     // null when unset
  std::optional<std::uint32_t> limit{};  // left out when unset
  std::optional<Inner> inner{};          // null when unset
  std::vector<Inner> more{};
  bool on = false;
  bool operator==(const Outer&) const = default;
};

const RecordSpec<Inner>& record_spec(Tag<Inner>) {
  static const auto spec = RecordSpec<Inner>("Inner").field("port", &Inner::port).field("hosts", &Inner::hosts);
  return spec;
}

const RecordSpec<Outer>& record_spec(Tag<Outer>) {
  static const auto spec = RecordSpec<Outer>("Outer")
                               .field("on", &Outer::on)
                               .field("name", &Outer::name)
                               .field("delta", &Outer::delta)
                               .field<Usize>("size", &Outer::size)
                               .field("ratio", &Outer::ratio)
                               .field("shade", &Outer::shade)
                               .field("note", &Outer::note)
                               .field("limit", &Outer::limit)
                               .omit_when_unset()
                               .field("inner", &Outer::inner)
                               .field("more", &Outer::more);
  return spec;
}

// A payload over values that other objects own, with a flag written only
// when set and a text written only when not empty.
struct Payload {
  bool ack = false;
  const Inner* inner = nullptr;
  std::string tag{};
};

const RecordSpec<Payload>& record_spec(Tag<Payload>) {
  static const auto spec = RecordSpec<Payload>("Payload")
                               .field("ack", &Payload::ack)
                               .omit_when_false()
                               .field<Pointee<Inner>>("inner", &Payload::inner)
                               .field("tag", &Payload::tag)
                               .omit_when_empty();
  return spec;
}

// A record plus keys of its own, its base's fields declared through the
// base's declaration.
struct Extended : Inner {
  std::string extra;
  std::optional<bool> flag{};
};

const RecordSpec<Extended>& record_spec(Tag<Extended>) {
  static const auto spec = RecordSpec<Extended>("Extended")
                               .field("extra", &Extended::extra)
                               .fields_of(record_spec(Tag<Inner>{}))
                               .field("flag", &Extended::flag)
                               .omit_when_unset();
  return spec;
}

const EnumSpec<Shade>& enum_spec(Tag<Shade>) {
  static const EnumSpec<Shade> spec{{"light", Shade::light}, {"dark-ish", Shade::dark}};
  return spec;
}

namespace {

struct WriteCase {
  const char* what;
  Outer record;
  const char* compact;
};

TEST(TypedWrite, CompactTextFollowsTheDeclaration) {
  const WriteCase cases[] = {
      {"defaults: unset note and inner are null, unset limit is left out",
       Outer{},
       R"({"on":false,"name":"","delta":0,"size":0,"ratio":0.0,"shade":"light","note":null,"inner":null,"more":[]})"},
      {"every optional set",
       Outer{.name = "a",
             .delta = -7,
             .size = 18446744073709551615ull,
             .ratio = 0.5,
             .shade = Shade::dark,
             .note = "n",
             .limit = 0,
             .inner = Inner{53, {"x", "y"}},
             .more = {Inner{1, {}}, Inner{2, {"z"}}},
             .on = true},
       R"({"on":true,"name":"a","delta":-7,"size":18446744073709551615,"ratio":0.5,"shade":"dark-ish","note":"n",)"
       R"("limit":0,"inner":{"port":53,"hosts":["x","y"]},"more":[{"port":1,"hosts":[]},{"port":2,"hosts":["z"]}]})"},
      {"strings escaped minimally",
       Outer{.name = "q\"b\\s/\x01\n\xC3\xA9", .note = std::string("\t")},
       R"({"on":false,"name":"q\"b\\s/\u0001\n)"
       "\xC3\xA9"
       R"(","delta":0,"size":0,"ratio":0.0,"shade":"light","note":"\t","inner":null,"more":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.record), c.compact) << c.what;
}

std::string sorted_json(const auto& record, JsonWriter::Style style = JsonWriter::Style::compact) {
  JsonWriter out(style, JsonWriter::KeyOrder::sorted);
  write_value_as(out, record);
  return out.take();
}

TEST(TypedWrite, SortedKeyOrderReachesEveryNestedRecord) {
  Outer r;
  r.limit = 4;
  r.inner = Inner{53, {"x"}};
  r.more = {Inner{1, {}}};
  EXPECT_EQ(sorted_json(r),
            R"({"delta":0,"inner":{"hosts":["x"],"port":53},"limit":4,"more":[{"hosts":[],"port":1}],"name":"",)"
            R"("note":null,"on":false,"ratio":0.0,"shade":"light","size":0})");
  // Left-out fields stay left out in either order.
  EXPECT_EQ(sorted_json(Payload{}), R"({"inner":null})");
  EXPECT_EQ(sorted_json(Inner{1, {"a"}}, JsonWriter::Style::pretty),
            "{\n  \"hosts\": [\n    \"a\"\n  ],\n  \"port\": 1\n}");
  // The declared order is unchanged for every other writer.
  EXPECT_EQ(write_json(Inner{1, {"a"}}), R"({"port":1,"hosts":["a"]})");
}

TEST(TypedWrite, BaseFieldsAreTheRecordsOwn) {
  Extended e;
  e.port = 8;
  e.hosts = {"h"};
  e.extra = "z";
  EXPECT_EQ(write_json(e), R"({"extra":"z","port":8,"hosts":["h"]})");
  EXPECT_EQ(sorted_json(e), R"({"extra":"z","hosts":["h"],"port":8})");
  e.flag = false;
  EXPECT_EQ(sorted_json(e), R"({"extra":"z","flag":false,"hosts":["h"],"port":8})");
  EXPECT_EQ(record_spec(Tag<Extended>{}).size(), 4u);
  EXPECT_EQ(record_spec(Tag<Extended>{}).key(1), "port");
  auto back = read_json<Extended>(R"({"flag":false,"port":8,"hosts":["h"],"extra":"z"})");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->port, 8);
  EXPECT_EQ(back->hosts, std::vector<std::string>{"h"});
  EXPECT_EQ(back->extra, "z");
  EXPECT_EQ(back->flag, false);
  auto bad = read_json<Extended>(R"({"port":"x"})");
  ASSERT_FALSE(bad);
}

TEST(TypedWrite, PrettyLayoutIndentsEachMember) {
  Outer r;
  r.name = "p";
  r.limit = 3;
  r.more = {Inner{5, {"h"}}};
  EXPECT_EQ(write_json(r, JsonWriter::Style::pretty),
            "{\n"
            "  \"on\": false,\n"
            "  \"name\": \"p\",\n"
            "  \"delta\": 0,\n"
            "  \"size\": 0,\n"
            "  \"ratio\": 0.0,\n"
            "  \"shade\": \"light\",\n"
            "  \"note\": null,\n"
            "  \"limit\": 3,\n"
            "  \"inner\": null,\n"
            "  \"more\": [\n"
            "    {\n"
            "      \"port\": 5,\n"
            "      \"hosts\": [\n"
            "        \"h\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(TypedWrite, WrittenTextReadsBackToTheSameRecord) {
  const Outer records[] = {
      Outer{},
      Outer{.name = "\"odd\"\\\x7f",
            .delta = -2147483647 - 1,
            .size = 1,
            .ratio = 1e21,
            .shade = Shade::dark,
            .note = "",
            .limit = 4294967295u,
            .inner = Inner{65535, {""}},
            .more = {Inner{}},
            .on = true},
  };
  for (const auto& r : records) {
    for (auto style : {JsonWriter::Style::compact, JsonWriter::Style::pretty}) {
      const std::string text = write_json(r, style);
      auto back = read_json<Outer>(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message;
      EXPECT_EQ(*back, r) << text;
      EXPECT_EQ(write_json(*back, style), text);
    }
  }
}

TEST(TypedWrite, LeftOutWhenFalseOrEmptyAndPointeeAsItsValue) {
  const Inner inner{9, {"h"}};
  const struct {
    Payload payload;
    const char* text;
  } cases[] = {
      {Payload{}, R"({"inner":null})"},
      {Payload{true, nullptr}, R"({"ack":true,"inner":null})"},
      {Payload{false, &inner}, R"({"inner":{"port":9,"hosts":["h"]}})"},
      {Payload{true, &inner}, R"({"ack":true,"inner":{"port":9,"hosts":["h"]}})"},
      {Payload{false, nullptr, "t"}, R"({"inner":null,"tag":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.payload), c.text);
}

TEST(TypedWrite, WrittenOnlyFieldRefusesToRead) {
  auto back = read_json<Payload>(R"({"ack":true})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ack);
  EXPECT_FALSE(read_json<Payload>(R"({"inner":{"port":1,"hosts":[]}})"));
}

TEST(TypedWrite, FieldListIsTheDeclaredKeys) {
  const auto& spec = record_spec(Tag<Outer>{});
  const std::vector<std::string_view> expected = {"on",    "name", "delta", "size",  "ratio",
                                                  "shade", "note", "limit", "inner", "more"};
  ASSERT_EQ(spec.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(spec.key(i), expected[i]) << i;
}

TEST(TypedWrite, RecordInsideAnOpenWriterTakesItsPlace) {
  JsonWriter out;
  out.begin_array();
  write_value_as(out, Inner{7, {"a"}});
  write_value_as(out, std::vector<Inner>{Inner{8, {}}});
  out.end_array();
  EXPECT_EQ(out.text(), R"([{"port":7,"hosts":["a"]},[{"port":8,"hosts":[]}]])");
}

}  // namespace
}  // namespace quarnel::common::testwrite
