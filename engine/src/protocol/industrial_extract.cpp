#include "protocol/industrial_extractors.h"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

#include "protocol/payload_text.h"

namespace quarnel::protocol {

namespace {

using CodeName = std::pair<unsigned, std::string_view>;
using NameTable = std::span<const CodeName>;

std::string_view lookup(NameTable table, unsigned code) {
  for (const auto& [c, name] : table) {
    if (c == code) return name;
  }
  return {};
}

// The code's name, or `prefix` and the decimal code.
std::string name_or_number(NameTable table, unsigned code, std::string_view prefix) {
  const auto name = lookup(table, code);
  if (!name.empty()) return std::string(name);
  return fmt::format("{}{}", prefix, code);
}

constexpr CodeName kModbus[] = {
    {1, "read-coils"}, {2, "read-discrete-inputs"}, {3, "read-holding-registers"}, {4, "read-input-registers"},
    {5, "write-single-coil"}, {6, "write-single-register"}, {7, "read-exception-status"}, {8, "diagnostics"},
    {11, "get-comm-event-counter"}, {12, "get-comm-event-log"}, {15, "write-multiple-coils"},
    {16, "write-multiple-registers"}, {17, "report-server-id"}, {20, "read-file-record"},
    {21, "write-file-record"}, {22, "mask-write-register"}, {23, "read-write-multiple-registers"},
    {24, "read-fifo-queue"}, {43, "encapsulated-interface"}};

constexpr CodeName kDnp3[] = {
    {0, "confirm"}, {1, "read"}, {2, "write"}, {3, "select"}, {4, "operate"}, {5, "direct-operate"},
    {6, "direct-operate-no-resp"}, {7, "immediate-freeze"}, {13, "cold-restart"}, {14, "warm-restart"},
    {18, "stop-application"}, {19, "start-application"}, {20, "enable-unsolicited"},
    {21, "disable-unsolicited"}, {129, "response"}, {130, "unsolicited-response"}};

constexpr CodeName kS7[] = {
    {0x00, "cpu-services"}, {0x04, "read-var"}, {0x05, "write-var"}, {0x1A, "request-download"},
    {0x1B, "download-block"}, {0x1C, "download-ended"}, {0x1D, "start-upload"}, {0x1E, "upload"},
    {0x1F, "end-upload"}, {0x28, "plc-control"}, {0x29, "plc-stop"}, {0xF0, "setup-communication"}};

constexpr CodeName kIec104[] = {
    {1, "single-point-info"}, {3, "double-point-info"}, {13, "measured-float"}, {45, "single-command"},
    {46, "double-command"}, {47, "regulating-step-command"}, {48, "set-point-normalized"},
    {49, "set-point-scaled"}, {50, "set-point-float"}, {51, "bitstring-command"}, {100, "interrogation"},
    {101, "counter-interrogation"}, {103, "clock-sync"}, {105, "reset-process"}};

constexpr CodeName kBacnetConfirmed[] = {
    {12, "read-property"}, {14, "read-property-multiple"}, {15, "write-property"},
    {16, "write-property-multiple"}, {17, "device-communication-control"}, {20, "reinitialize-device"}};

constexpr CodeName kBacnetUnconfirmed[] = {{0, "i-am"}, {8, "who-is"}};

constexpr CodeName kEnip[] = {
    {0x0004, "list-services"}, {0x0063, "list-identity"}, {0x0064, "list-interfaces"},
    {0x0065, "register-session"}, {0x0066, "unregister-session"}, {0x006F, "send-rr-data"},
    {0x0070, "send-unit-data"}};

}  // namespace

std::optional<std::string> modbus_function_name(common::ByteView d) {
  if (d.size() < 8 || be16(d, 2) != 0) return std::nullopt;
  const std::uint16_t length = be16(d, 4);
  if (length < 2 || length > 256) return std::nullopt;
  const unsigned code = d[7] & 0x7F;
  if (code == 0) return std::nullopt;
  return name_or_number(kModbus, code, "fn-");
}

std::optional<std::string> dnp3_function_name(common::ByteView d) {
  if (d.size() < 13 || d[0] != 0x05 || d[1] != 0x64) return std::nullopt;
  return name_or_number(kDnp3, d[12], "fn-");
}

std::optional<std::string> s7comm_function_name(common::ByteView d) {
  if (d.size() < 5 || d[0] != 0x03 || d[1] != 0x00) return std::nullopt;
  const std::size_t li = d[4];
  if (15 + li >= d.size()) return std::nullopt;
  if (d[5 + li] != 0x32) return std::nullopt;
  if (d[6 + li] != 1 && d[6 + li] != 7) return std::nullopt;
  const unsigned code = d[15 + li];
  const auto name = lookup(kS7, code);
  if (!name.empty()) return std::string(name);
  return fmt::format("fn-0x{:02x}", code);
}

std::optional<std::string> iec104_type_name(common::ByteView d) {
  if (d.size() < 7 || d[0] != 0x68 || (d[2] & 0x01) != 0) return std::nullopt;
  return name_or_number(kIec104, d[6], "type-");
}

std::optional<std::string> bacnet_service_name(common::ByteView d) {
  if (d.size() < 7 || d[0] != 0x81 || d[4] != 1 || (d[5] & 0x28) != 0) return std::nullopt;
  switch (d[6] >> 4) {
    case 0: {
      const std::size_t at = (d[6] & 0x08) ? 11 : 9;
      if (at >= d.size()) return std::nullopt;
      return name_or_number(kBacnetConfirmed, d[at], "svc-");
    }
    case 1:
      if (d.size() < 8) return std::nullopt;
      return name_or_number(kBacnetUnconfirmed, d[7], "svc-");
    default:
      return std::nullopt;
  }
}

std::optional<std::string> enip_command_name(common::ByteView d) {
  if (d.size() < 24 || d.size() < 24 + std::size_t{le16(d, 2)}) return std::nullopt;
  const auto name = lookup(kEnip, le16(d, 0));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> opcua_endpoint_url(common::ByteView d) {
  if (d.size() < 32 || !starts_with(d, "HELF")) return std::nullopt;
  const std::size_t len = le32(d, 28);
  if (len < 1 || len > 512 || !fits(d.size(), 32, len)) return std::nullopt;
  return printable_text(d.subspan(32, len), 1, 512);
}

}  // namespace quarnel::protocol
