// Positional (array) forms of every wire record with far more elements than
// the record has fields: refused with the array's length, never read past the
// field list.
#include <gtest/gtest.h>

#include <string>

#include "wire/control_msg.h"
#include "wire/packet_event.h"
#include "wire/telemetry_line.h"

namespace quarnel::wire {
namespace {

// The packet event of a telemetry line in positional form with `count`
// elements: the seven required values, the bogon flags in place, nulls after.
std::string packet_array(std::size_t count) {
  std::string s = R"(["created","a","b","Tcp","Accept",1,2)";
  for (std::size_t i = 7; i < count; ++i) s += (i == 18 || i == 19) ? ",false" : ",null";
  return s + "]";
}

std::string long_array(std::string_view head, std::size_t count) {
  std::string s = "[" + std::string(head);
  for (std::size_t i = 1; i < count; ++i) s += ",null";
  return s + "]";
}

TEST(PositionalLength, PacketEventArraysBeyondTheFieldList) {
  for (const std::size_t n : {102u, 103u, 104u, 1000u, 1000000u}) {
    const auto array = packet_array(n);
    auto r = parse_wire_packet_event(array);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message, "invalid length " + std::to_string(n) + ", expected struct WirePacketEvent with 101 elements");

    const std::string line = R"({"kind":"packet","data":)" + array + "}";
    EXPECT_FALSE(parse_wire_envelope(line)) << n;
    EXPECT_EQ(decode_telemetry_line(line).outcome, TelemetryLine::Outcome::unparsed) << n;
    EXPECT_FALSE(parse_wire_envelope(R"(["packet",)" + array + "]")) << n;
    EXPECT_EQ(decode_telemetry_line(array).outcome, TelemetryLine::Outcome::unparsed) << n;
  }
}

TEST(PositionalLength, EnvelopeAndControlArraysBeyondTheirFields) {
  for (const std::size_t n : {3u, 103u, 1000000u}) {
    EXPECT_FALSE(parse_wire_envelope(long_array(R"("hb")", n))) << n;
    EXPECT_FALSE(decode_client_msg(long_array(R"("status")", n))) << n;
    EXPECT_FALSE(decode_client_msg(long_array(R"("handshake")", n))) << n;
    EXPECT_FALSE(decode_client_msg(R"(["write",null,1,"n",)" + long_array(R"("rule_delete")", n) + "]")) << n;
    EXPECT_FALSE(read_write_op(long_array(R"("rule_set_active")", n))) << n;
    EXPECT_FALSE(decode_write_envelope(long_array("null", n))) << n;
    EXPECT_FALSE(decode_server_msg(long_array(R"("ok")", n))) << n;
  }
}

}  // namespace
}  // namespace quarnel::wire
