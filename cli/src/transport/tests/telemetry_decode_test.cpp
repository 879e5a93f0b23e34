#include <gtest/gtest.h>

#include "transport/telemetry_decode.h"

namespace quarnel::transport {
namespace {

using nlohmann::json;
namespace t = telemetry;

const std::string packet_keys =
    R"("kind":"flow","src":"10.0.0.2","dst":"93.184.216.34","protocol":"Tcp","verdict":"Block","dst_port":443,"timestamp_ms":1700000000000)";

PacketEvent base_packet() {
  PacketEvent p;
  p.kind = "flow";
  p.src = "10.0.0.2";
  p.dst = "93.184.216.34";
  p.protocol = "Tcp";
  p.verdict = "Block";
  p.dst_port = 443;
  p.timestamp_ms = 1700000000000;
  return p;
}

TEST(TelemetryDecode, Lines) {
  struct Case {
    std::string line;
    std::optional<TelemetryItem> expected;  // nothing: the line fails
  };
  PacketEvent full = base_packet();
  full.duration_ms = 12;
  full.domain = "example.com";
  full.bytes_total = 1500;
  StatsView stats;
  stats.engine_running = true;
  stats.rules_count = 4294967295u;
  stats.events_total = 18446744073709551615ull;
  StatsView positional;
  positional.engine_running = true;
  positional.dns_proxy_ok = false;
  positional.rules_count = 3;
  const std::vector<Case> cases = {
      // hello and heartbeat never fail on their data
      {R"({"kind":"hello","data":{"proto":1,"engine_version":"2.4.0"}})", t::Hello{"2.4.0", 1}},
      {R"({"kind":"hello","data":{"proto":"1"}})", t::Hello{"", 0}},
      {R"({"kind":"hello","data":{"proto":18446744073709551615}})", t::Hello{"", 18446744073709551615ull}},
      {R"({"kind":"hello","data":{"proto":18446744073709551616}})", t::Hello{"", 0}},
      {R"({"kind":"hello","data":[1,"x"]})", t::Hello{"", 0}},
      {R"({"kind":"hb"})", t::Heartbeat{0}},
      {R"({"kind":"hb","data":{"ts_ms":-5}})", t::Heartbeat{0}},
      {R"({"kind":"hb","data":{"ts_ms":1.5}})", t::Heartbeat{0}},
      {R"({"data":{"ts_ms":77},"kind":"hb"})", t::Heartbeat{77}},
      {R"( ["hb",{"ts_ms":9}] )", t::Heartbeat{9}},
      {R"(["hb"])", t::Heartbeat{0}},
      // statistics: strict types and widths, absent keys default
      {R"({"kind":"engine-stats","data":{}})", t::Stats{StatsView{}}},
      {R"({"kind":"engine-stats","data":{"engine_running":true,"rules_count":4294967295,"events_total":18446744073709551615,"other":[1]}})",
       t::Stats{stats}},
      {R"({"kind":"engine-stats","data":[true,false,3]})", t::Stats{positional}},
      {R"({"kind":"engine-stats","data":{"rules_count":-1}})", std::nullopt},
      {R"({"kind":"engine-stats","data":{"rules_count":4294967296}})", std::nullopt},
      {R"({"kind":"engine-stats","data":{"engine_running":1}})", std::nullopt},
      {R"({"kind":"engine-stats","data":{"events_total":1,"events_total":2}})", std::nullopt},
      {R"({"kind":"engine-stats","data":[true,false,1,2,3,4,5,6]})", std::nullopt},
      {R"({"kind":"engine-stats"})", std::nullopt},
      {R"({"kind":"engine-stats","data":"x"})", std::nullopt},
      // packets
      {R"({"kind":"packet","data":{)" + packet_keys + "}}", t::Packet{base_packet()}},
      {R"({"kind":"packet","data":{)" + packet_keys +
           R"(,"duration_ms":12,"domain":"example.com","bytes_total":1500,"process_path":null,"pid":4}})",
       t::Packet{full}},
      {R"({"kind":"packet","data":["flow","10.0.0.2","93.184.216.34","Tcp","Block",443,1700000000000]})",
       t::Packet{base_packet()}},
      {R"({"kind":"packet","data":["flow","10.0.0.2","93.184.216.34","Tcp","Block",443]})", std::nullopt},
      {R"({"kind":"packet","data":{"kind":"flow","src":"a","dst":"b","protocol":"Tcp","verdict":"Allow","timestamp_ms":1}})",
       std::nullopt},  // no dst_port
      {R"({"kind":"packet","data":{)" + packet_keys + R"(,"dst_port":80}})", std::nullopt},  // twice
      {R"({"kind":"packet","data":{"kind":"flow","src":"a","dst":"b","protocol":"Tcp","verdict":"Allow","dst_port":70000,"timestamp_ms":1}})",
       std::nullopt},
      {R"({"kind":"packet","data":{"kind":"flow","src":"a","dst":"b","protocol":"Tcp","verdict":"Allow","dst_port":65536,"timestamp_ms":1}})",
       std::nullopt},
      {R"({"kind":"packet","data":{"kind":"flow","src":"a","dst":"b","protocol":"Tcp","verdict":"Allow","dst_port":1,"timestamp_ms":-1}})",
       std::nullopt},
      // other kinds, and kinds compared byte for byte
      {R"({"kind":"detection","data":{"b":1,"a":[true]}})", t::Other{RawLine{"detection", json{{"a", {true}}, {"b", 1}}}}},
      {R"({"kind":"HB","data":{}})", t::Other{RawLine{"HB", json::object()}}},
      {R"({"kind":"","data":null})", t::Other{RawLine{"", nullptr}}},
      // a bare packet record has a kind of its own
      {"{" + packet_keys + "}", t::Other{RawLine{"flow", nullptr}}},
      // envelope faults
      {R"({"kind":"hb","data":{}} x)", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
      {R"({"kind":"hb","kind":"hb"})", std::nullopt},
      {R"({"kind":"hb","data":1,"data":2})", std::nullopt},
      {R"(["hb",{},3])", std::nullopt},
      {R"({"kind":"hb",)", std::nullopt},
      {"\t{\"kind\":\"hb\"}\r\n", t::Heartbeat{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(decode_telemetry_line(c.line), c.expected);
  }
}

}  // namespace
}  // namespace quarnel::transport
