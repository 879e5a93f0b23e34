#include "protocol/industrial_extractors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/tests/payload_builder.h"

namespace quarnel::protocol {
namespace {

using testing::Payload;
using testing::run_table;
using Opt = std::optional<std::string>;

Payload modbus(std::uint8_t fn, std::uint16_t length = 6, std::uint16_t proto = 0) {
  return Payload().be16(1).be16(proto).be16(length).u8(1).u8(fn).be16(0).be16(10);
}

TEST(IndustrialExtractors, Modbus) {
  run_table(modbus_function_name, {
      {"read holding registers", modbus(3), "read-holding-registers"},
      {"exception to function 3", modbus(0x83), "read-holding-registers"},
      {"write multiple registers", modbus(16), "write-multiple-registers"},
      {"encapsulated interface", modbus(43), "encapsulated-interface"},
      {"unnamed 0x5A", modbus(0x5A), "fn-90"},
      {"code 0", modbus(0), std::nullopt},
      {"code 0x80", modbus(0x80), std::nullopt},
      {"MBAP length 300", modbus(3, 300), std::nullopt},
      {"MBAP length 1", modbus(3, 1), std::nullopt},
      {"MBAP length 256", modbus(3, 256), "read-holding-registers"},
      {"protocol id 1", modbus(3, 6, 1), std::nullopt},
      {"7 bytes", modbus(3).first(7), std::nullopt},
  });
}

Payload dnp3(std::uint8_t fn) {
  return Payload{0x05, 0x64, 0x0E, 0xC4, 0x01, 0x00, 0x02, 0x00, 0xAB, 0xCD, 0xC0, 0xC1}.u8(fn).u8(0x3C).u8(0x02);
}

TEST(IndustrialExtractors, Dnp3) {
  run_table(dnp3_function_name, {
      {"read", dnp3(1), "read"},
      {"direct operate", dnp3(5), "direct-operate"},
      {"response", dnp3(0x81), "response"},
      {"unsolicited", dnp3(130), "unsolicited-response"},
      {"unnamed 0x10", dnp3(0x10), "fn-16"},
      {"12 bytes", dnp3(1).first(12), std::nullopt},
      {"wrong start", dnp3(1).set(1, 0x65), std::nullopt},
  });
}

// TPKT, COTP data TPDU (li 2), S7 header (10 bytes for a job), parameter.
Payload s7(std::uint8_t fn, std::uint8_t rosctr = 1, std::uint8_t li = 2) {
  Payload p{0x03, 0x00, 0x00, 0x1F, li};
  p.u8(0xF0).u8(0x80).pad_to(5 + li);
  p.u8(0x32).u8(rosctr).be16(0).be16(0x0100).be16(14).be16(0).u8(fn).u8(1);
  return p;
}

TEST(IndustrialExtractors, S7comm) {
  run_table(s7comm_function_name, {
      {"setup communication", s7(0xF0), "setup-communication"},
      {"plc control", s7(0x28), "plc-control"},
      {"read var, user data", s7(0x04, 7), "read-var"},
      {"unnamed 0x99", s7(0x99), "fn-0x99"},
      {"unnamed 0x0A", s7(0x0A), "fn-0x0a"},
      {"longer COTP header", s7(0x05, 1, 6), "write-var"},
      {"ack data", s7(0x04, 3), std::nullopt},
      {"not S7", s7(0x04).set(7, 0x31), std::nullopt},
      {"function byte missing", s7(0x04).first(17), std::nullopt},
      {"COTP length past the end", s7(0x04).set(4, 0xF0), std::nullopt},
      {"4 bytes", Payload{0x03, 0x00, 0x00, 0x04}, std::nullopt},
  });
}

Payload iec104(std::uint8_t type, std::uint8_t control0 = 0x00) {
  return Payload{0x68, 0x0E, control0, 0x00, 0x00, 0x00, type, 0x01, 0x06, 0x00, 0x01, 0x00};
}

TEST(IndustrialExtractors, Iec104) {
  run_table(iec104_type_name, {
      {"interrogation", iec104(100), "interrogation"},
      {"single command", iec104(45), "single-command"},
      {"unnamed 36", iec104(36), "type-36"},
      {"S-format", iec104(100, 0x01), std::nullopt},
      {"U-format", iec104(100, 0x07), std::nullopt},
      {"6 bytes", iec104(100).first(6), std::nullopt},
  });
}

Payload bacnet(std::initializer_list<std::uint8_t> apdu, std::uint8_t npdu_control = 0x04) {
  Payload p{0x81, 0x0A, 0x00, 0x00, 0x01, npdu_control};
  for (auto b : apdu) p.u8(b);
  return p;
}

TEST(IndustrialExtractors, Bacnet) {
  run_table(bacnet_service_name, {
      {"confirmed read-property", bacnet({0x00, 0x05, 0x01, 0x0C, 0x0C}), "read-property"},
      {"segmented read-property", bacnet({0x08, 0x05, 0x01, 0x00, 0x04, 0x0C}), "read-property"},
      {"confirmed write-property", bacnet({0x00, 0x05, 0x02, 0x0F}), "write-property"},
      {"unconfirmed who-is", bacnet({0x10, 0x08}), "who-is"},
      {"unconfirmed i-am", bacnet({0x10, 0x00}), "i-am"},
      {"unconfirmed service 2", bacnet({0x10, 0x02}), "svc-2"},
      {"confirmed service 8", bacnet({0x00, 0x05, 0x01, 0x08}), "svc-8"},
      {"routed NPDU", bacnet({0x00, 0x05, 0x01, 0x0C}, 0x20), std::nullopt},
      {"source address", bacnet({0x10, 0x08}, 0x08), std::nullopt},
      {"simple ack", bacnet({0x20, 0x01, 0x0C}), std::nullopt},
      {"service byte missing", bacnet({0x00, 0x05, 0x01}), std::nullopt},
      {"unconfirmed without service", bacnet({0x10}), std::nullopt},
      {"NPDU version 2", bacnet({0x10, 0x08}).set(4, 2), std::nullopt},
  });
}

Payload enip(std::uint16_t command, std::uint16_t data_len, std::size_t data_present) {
  return Payload().le16(command).le16(data_len).le32(0).le32(0).fill(8, 0).le32(0).fill(data_present, 0);
}

TEST(IndustrialExtractors, EthernetIp) {
  run_table(enip_command_name, {
      {"register session in 28 bytes", enip(0x0065, 4, 4), "register-session"},
      {"register session in 27 bytes", enip(0x0065, 4, 4).first(27), std::nullopt},
      {"list identity", enip(0x0063, 0, 0), "list-identity"},
      {"send rr data", enip(0x006F, 2, 6), "send-rr-data"},
      {"unknown command", enip(0x0001, 0, 0), std::nullopt},
      {"23 bytes", enip(0x0063, 0, 0).first(23), std::nullopt},
  });
}

Payload opcua_hello(std::string_view url, std::string_view type = "HELF", int declared_delta = 0) {
  Payload p;
  p.str(type).le32(static_cast<std::uint32_t>(32 + url.size())).le32(0).le32(65536).le32(65536).le32(0).le32(0);
  p.le32(static_cast<std::uint32_t>(static_cast<int>(url.size()) + declared_delta)).str(url);
  return p;
}

TEST(IndustrialExtractors, OpcUa) {
  const std::string url30 = "opc.tcp://plc-01.example:4840";
  ASSERT_EQ(url30.size(), 29u);
  run_table(opcua_endpoint_url, {
      {"30-byte URL", opcua_hello(url30 + "/"), url30 + "/"},
      {"acknowledge", opcua_hello(url30, "ACKF"), std::nullopt},
      {"URL past the end", opcua_hello(url30, "HELF", 1), std::nullopt},
      {"length 0", opcua_hello("", "HELF"), std::nullopt},
      {"length 513", opcua_hello(std::string(513, 'u')), std::nullopt},
      {"control byte", opcua_hello("opc.tcp://x\n"), std::nullopt},
      {"31 bytes", opcua_hello("x").first(31), std::nullopt},
  });
}

}  // namespace
}  // namespace quarnel::protocol
