// Control-pipe messages: the request (`ClientMsg`), the reply (`ServerMsg`),
// the body of a write request (`WriteEnvelope`) and the rule change it asks
// for (`WriteOp`).
//
// All are internally tagged JSON objects: the tag member ("cmd", "kind",
// "op") stands beside the variant's fields. Both sides of the pipe use these
// types, the desktop reading requests and writing replies, the command-line
// client the other way round, so each type has a reader and a writer here.
// Readers take the object form (tag anywhere, unknown members ignored, each
// field exactly once) and the positional array form (tag first, then the
// fields in declaration order). Writers put the tag first and the fields in
// declaration order; generic values inside ("auth", "rule", "data") are
// nlohmann::json trees, whose objects print their members sorted by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/read_error.h"
#include "common/result.h"

namespace quarnel::wire {

struct RuleAdd {
  nlohmann::json rule;
  // The rule already written as compact JSON (a declared record's writer);
  // when set, it is sent as it stands in place of `rule`. Readers fill
  // `rule` only.
  std::optional<std::string> written{};
  bool operator==(const RuleAdd&) const = default;
};
struct RuleUpdate {
  std::string id;
  nlohmann::json rule;
  bool operator==(const RuleUpdate&) const = default;
};
struct RuleDelete {
  std::string id;
  bool operator==(const RuleDelete&) const = default;
};
struct RuleSetActive {
  std::string id;
  bool active = false;
  bool operator==(const RuleSetActive&) const = default;
};
// Variant order is the tag's index: "rule_add", "rule_update", "rule_delete", "rule_set_active".
using WriteOp = std::variant<RuleAdd, RuleUpdate, RuleDelete, RuleSetActive>;

struct WriteEnvelope {
  nlohmann::json auth;
  std::uint64_t seq = 0;
  std::string nonce;
  WriteOp op;
  bool operator==(const WriteEnvelope&) const = default;
};

namespace client {
struct Handshake {
  std::uint32_t proto = 0;
  bool operator==(const Handshake&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Rules {
  bool operator==(const Rules&) const = default;
};
struct Stats {
  bool operator==(const Stats&) const = default;
};
struct Intel {
  bool operator==(const Intel&) const = default;
};
struct Write {
  WriteEnvelope envelope;
  bool operator==(const Write&) const = default;
};
}  // namespace client
// "handshake", "status", "rules", "stats", "intel", "write" (indices 0 to 5).
using ClientMsg = std::variant<client::Handshake, client::Status, client::Rules, client::Stats, client::Intel, client::Write>;

namespace server {
struct HandshakeAck {
  std::uint32_t proto = 0;
  std::string app_version;
  bool operator==(const HandshakeAck&) const = default;
};
struct WriteHandshakeAck {
  std::uint32_t proto = 0;
  std::string session_token;
  bool operator==(const WriteHandshakeAck&) const = default;
};
struct Ok {
  nlohmann::json data;
  // The data already written as compact JSON (a declared record's writer);
  // when set, it is sent as it stands in place of `data`. Readers fill
  // `data` only.
  std::optional<std::string> written{};
  bool operator==(const Ok&) const = default;
};
struct Err {
  std::string message;
  bool operator==(const Err&) const = default;
};
}  // namespace server
// "handshake_ack", "write_handshake_ack", "ok", "err".
using ServerMsg = std::variant<server::HandshakeAck, server::WriteHandshakeAck, server::Ok, server::Err>;

// ---- tags ------------------------------------------------------------------

// Maps the JSON value of "cmd" (a string) to its index.
common::ReadResult<std::size_t> match_client_msg_cmd(std::string_view json_value);
// Maps the JSON value of "op" (a name, or an index 0..3) to its index.
common::ReadResult<std::size_t> match_write_op_tag(std::string_view json_value);

// ---- reading (one JSON text each; only whitespace may follow) --------------

common::ReadResult<ClientMsg> decode_client_msg(std::string_view text);
common::ReadResult<ServerMsg> decode_server_msg(std::string_view text);
common::ReadResult<WriteEnvelope> decode_write_envelope(std::string_view text);
common::ReadResult<WriteOp> read_write_op(std::string_view text);

// ---- writing (compact JSON) -------------------------------------------------
// Fails only when a text or a generic value cannot be encoded (invalid UTF-8).

common::Result<std::string> encode_client_msg(const ClientMsg& msg);
common::Result<std::string> encode_server_msg(const ServerMsg& msg);

}  // namespace quarnel::wire
