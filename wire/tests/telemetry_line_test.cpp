#include "wire/telemetry_line.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::wire {
namespace {

constexpr std::string_view kEvent =
    R"({"kind":"created","src":"1.2.3.4:5","dst":"5.6.7.8:80","protocol":"Tcp","verdict":"Allow","dst_port":80,"timestamp_ms":1})";

WireEnvelope parse_ok(std::string_view text) {
  auto r = parse_wire_envelope(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? std::move(*r) : WireEnvelope{};
}

std::string parse_error(std::string_view text) {
  auto r = parse_wire_envelope(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message;
}

const nlohmann::json& generic(const WireEnvelope& e) { return std::get<nlohmann::json>(e.data); }

TEST(WireEnvelope, DataBeforeKind) {
  const auto e = parse_ok(R"({"data":{"proto":2},"kind":"hello"})");
  EXPECT_EQ(e.kind, WireKind::hello);
  EXPECT_EQ(generic(e).dump(), R"({"proto":2})");
  EXPECT_EQ(hello_proto(generic(e)), 2u);
  EXPECT_EQ(proto_skew_warning(hello_proto(generic(e))), "data-pipe proto skew \xe2\x80\x94 engine=2 shell=1 (NewerEngine)");
}

TEST(WireEnvelope, PacketDataInEitherOrderUsesFullRecordRules) {
  const std::string after = std::string(R"({"kind":"packet","data":)") + std::string(kEvent) + "}";
  const std::string before = std::string(R"({"data":)") + std::string(kEvent) + R"(,"kind":"packet"})";
  const auto a = parse_ok(after);
  const auto b = parse_ok(before);
  ASSERT_EQ(a.kind, WireKind::packet);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::get<WirePacketEvent>(a.data).dst_port, 80);
  EXPECT_EQ(parse_error(R"({"data":{"kind":"created"},"kind":"packet"})"), "missing field `src`");
  EXPECT_EQ(parse_error(R"({"data":"x","kind":"packet"})"), "invalid type: string \"x\", expected struct WirePacketEvent");
  EXPECT_EQ(parse_error(R"({"kind":"packet","data":["c","a","b","Tcp","Allow",80]})"),
            "invalid length 6, expected struct WirePacketEvent with 101 elements");
  const auto arr = parse_ok(R"(["packet",["c","a","b","Tcp","Allow",80,1]])");
  EXPECT_EQ(std::get<WirePacketEvent>(arr.data).timestamp_ms, 1u);
}

TEST(WireEnvelope, ArrayForm) {
  const auto hb = parse_ok(R"(["hb",null])");
  EXPECT_EQ(hb.kind, WireKind::hb);
  EXPECT_TRUE(generic(hb).is_null());
  EXPECT_EQ(parse_error(R"(["hb"])"), "invalid length 1, expected struct WireEnvelope with 2 elements");
  EXPECT_EQ(parse_error(R"([])"), "invalid length 0, expected struct WireEnvelope with 2 elements");
  EXPECT_EQ(parse_error(R"(["hb",null,1])"), "trailing characters");
  EXPECT_FALSE(parse_wire_envelope(R"([{"hello":null},{}])"));
}

TEST(WireEnvelope, KindForms) {
  EXPECT_EQ(parse_ok(R"({"kind":{"hello":null},"data":{}})").kind, WireKind::hello);
  EXPECT_EQ(parse_ok(R"({"kind":"engine-stats","data":{"dns_proxy_ok":true}})").kind, WireKind::engine_stats);
  EXPECT_EQ(parse_error(R"({"kind":"Hello","data":{}})"),
            "unknown variant `Hello`, expected one of `hello`, `packet`, `detection`, `anomaly`, `intel`, `prompt`, "
            "`engine-stats`, `hb`");
  EXPECT_FALSE(parse_wire_envelope(R"({"kind":{"hello":1},"data":{}})"));
  EXPECT_FALSE(parse_wire_envelope(R"({"kind":{"hello":null,"hb":null},"data":{}})"));
}

TEST(WireEnvelope, MembersMissingRepeatedOrExtra) {
  EXPECT_EQ(parse_error(R"({"kind":"hb"})"), "missing field `data`");
  EXPECT_EQ(parse_error(R"({"data":1})"), "missing field `kind`");
  EXPECT_EQ(parse_error(R"({"kind":"hb","kind":"hb","data":1})"), "duplicate field `kind`");
  EXPECT_EQ(parse_error(R"({"data":1,"kind":"hb","data":2})"), "duplicate field `data`");
  EXPECT_EQ(parse_ok(R"({"kind":"intel","extra":[1,{"x":2}],"data":{"b":1,"a":2,"a":3}})").kind, WireKind::intel);
  EXPECT_EQ(generic(parse_ok(R"({"kind":"intel","data":{"b":1,"a":2,"a":3}})")).dump(), R"({"a":3,"b":1})");
  EXPECT_EQ(parse_error("7"), "invalid type: integer `7`, expected struct WireEnvelope");
}

TEST(WireEnvelope, NestingLimit) {
  const std::string deep = std::string(R"({"kind":"detection","data":)") + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded");
  const std::string ok = std::string(R"({"kind":"detection","data":)") + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_wire_envelope(ok));
  const std::string held = std::string(R"({"data":)") + std::string(127, '[') + std::string(127, ']') + R"(,"kind":"hb"})";
  EXPECT_EQ(parse_error(held), "recursion limit exceeded");
}

TEST(HelloVersion, Classes) {
  struct Case {
    const char* data;
    std::uint32_t version;
    const char* warning;
  };
  const Case cases[] = {
      {R"({})", 1, nullptr},
      {R"({"proto":1})", 1, nullptr},
      {R"({"proto":0})", 0, "data-pipe proto skew \xe2\x80\x94 engine=0 shell=1 (OlderEngine)"},
      {R"({"proto":7})", 7, "data-pipe proto skew \xe2\x80\x94 engine=7 shell=1 (Incompatible)"},
      {R"({"proto":4294967298})", 2, "data-pipe proto skew \xe2\x80\x94 engine=2 shell=1 (NewerEngine)"},
      {R"({"proto":-3})", 1, nullptr},
      {R"({"proto":2.0})", 1, nullptr},
      {R"({"proto":"2"})", 1, nullptr},
      {R"([2])", 1, nullptr},
  };
  for (const auto& c : cases) {
    const auto v = hello_proto(nlohmann::json::parse(c.data));
    EXPECT_EQ(v, c.version) << c.data;
    const auto w = proto_skew_warning(v);
    if (c.warning) {
      EXPECT_EQ(w, std::string(c.warning)) << c.data;
    } else {
      EXPECT_FALSE(w) << c.data;
    }
  }
}

TEST(TelemetryLineDecode, Outcomes) {
  using O = TelemetryLine::Outcome;
  EXPECT_EQ(decode_telemetry_line("   \t ").outcome, O::skipped);
  EXPECT_EQ(decode_telemetry_line("").outcome, O::skipped);
  EXPECT_EQ(decode_telemetry_line("{\"kind\":\"hb\",\"data\":\"\xff\"}").outcome, O::skipped);
  EXPECT_EQ(decode_telemetry_line(" [\"hb\",null]\r").outcome, O::envelope);

  const auto bare = decode_telemetry_line(std::string(kEvent) + "\xc2\xa0");
  ASSERT_EQ(bare.outcome, O::bare_event);
  EXPECT_EQ(bare.event->kind, "created");

  const auto junk = decode_telemetry_line("  " + std::string(kEvent) + " x ");
  EXPECT_EQ(junk.outcome, O::unparsed);
  EXPECT_EQ(junk.trimmed_length, kEvent.size() + 2);
  EXPECT_EQ(unparsed_line_message(junk.trimmed_length), "pipe-client: unparsed line (123 bytes)");

  EXPECT_EQ(decode_telemetry_line(R"({"kind":"hb"})").outcome, O::unparsed);
}

TEST(TelemetryLineDecode, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_line("\xe3\x80\x80 a b\xe2\x80\xa8\n"), "a b");
  EXPECT_EQ(trim_line("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_line(" \xe2\x80\x80"), "");
}

}  // namespace
}  // namespace quarnel::wire
