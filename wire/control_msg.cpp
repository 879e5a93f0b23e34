#include "wire/control_msg.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "wire/json_value.h"

namespace quarnel::wire {

using common::JsonReader;
using common::JsonValueSource;
using common::ReadError;
using common::ReadResult;
using common::read_fail;

namespace {

constexpr std::array<std::string_view, 6> kCmds{"handshake", "status", "rules", "stats", "intel", "write"};
constexpr std::array<std::string_view, 4> kOps{"rule_add", "rule_update", "rule_delete", "rule_set_active"};
constexpr std::array<std::string_view, 4> kKinds{"handshake_ack", "write_handshake_ack", "ok", "err"};

ReadError error_at(const JsonReader& r, std::string message) { return common::to_read_error(r.error(std::move(message))); }

template <typename T>
ReadResult<T> typed(std::string_view value) {
  JsonReader r(value);
  return common::read_json_value<T>(r);
}

ReadResult<nlohmann::json> generic(std::string_view value) { return generic_json_from_text(value); }

using TagMatcher = ReadResult<std::size_t> (*)(std::string_view);

// One message in either form, its members (or elements) held as text until
// the variant is known.
struct Held {
  std::optional<std::size_t> tag;
  bool positional = false;
  std::vector<std::string_view> elements;  // after the tag
  std::vector<std::pair<std::string, std::string_view>> members;
  std::string_view type;  // for messages

  // The field at `pos` (array form) or named `name` (object form), present once.
  ReadResult<std::string_view> field(std::size_t pos, std::string_view name) const {
    if (positional) return elements.at(pos);  // arity was checked
    std::optional<std::string_view> found;
    for (const auto& [key, value] : members) {
      if (key != name) continue;
      if (found) return read_fail(ReadError(common::duplicate_field_message(name)));
      found = value;
    }
    if (!found) return read_fail(ReadError(common::missing_field_message(name)));
    return *found;
  }

  // The array form must hold exactly `count` fields after the tag.
  ReadResult<void> arity(std::size_t count, std::string_view variant) const {
    if (!positional || elements.size() == count) return {};
    return read_fail(ReadError(common::invalid_length_message(
        elements.size(), fmt::format("{} {} with {} element{}", type, variant, count, count == 1 ? "" : "s"))));
  }
};

// Reads a tagged message (tag_name set) or a plain record (tag_name empty).
ReadResult<Held> read_held(JsonReader& r, std::string_view tag_name, TagMatcher match, std::string_view type) {
  Held held;
  held.type = type;
  const auto c = r.peek_nonspace();
  if (c == '{') {
    if (auto st = r.begin_object(); !st) return common::json_read_fail(st.error());
    bool first = true;
    std::string key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return common::json_read_fail(more.error());
      if (!*more) break;
      const bool is_tag = !tag_name.empty() && key == tag_name;
      if (is_tag && held.tag) return read_fail(error_at(r, common::duplicate_field_message(key)));
      if (auto st = r.read_colon(); !st) return common::json_read_fail(st.error());
      auto value = hold_json_value(r);
      if (!value) return read_fail(std::move(value.error()));
      if (is_tag) {
        auto t = match(*value);
        if (!t) return read_fail(std::move(t.error()));
        held.tag = *t;
      } else {
        held.members.emplace_back(key, *value);
      }
    }
    if (auto st = r.end_object(); !st) return common::json_read_fail(st.error());
    if (!tag_name.empty() && !held.tag) return read_fail(error_at(r, common::missing_field_message(tag_name)));
    return held;
  }
  if (c == '[') {
    held.positional = true;
    if (auto st = r.begin_array(); !st) return common::json_read_fail(st.error());
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return common::json_read_fail(more.error());
      if (!*more) break;
      auto value = hold_json_value(r);
      if (!value) return read_fail(std::move(value.error()));
      held.elements.push_back(*value);
    }
    if (auto st = r.end_array(); !st) return common::json_read_fail(st.error());
    if (tag_name.empty()) return held;
    if (held.elements.empty())
      return read_fail(error_at(r, common::invalid_length_message(0, fmt::format("{} with a tag", type))));
    auto t = match(held.elements.front());
    if (!t) return read_fail(std::move(t.error()));
    held.tag = *t;
    held.elements.erase(held.elements.begin());
    return held;
  }
  JsonValueSource source(r);
  source.kind();  // a syntax fault here is the error given below
  const auto found = source.describe();
  return read_fail(source.error(common::invalid_type_message(found, type)));
}

// Variant name of a JSON string value.
ReadResult<std::size_t> match_name(std::string_view json_value, std::span<const std::string_view> names) {
  JsonReader r(json_value);
  JsonValueSource source(r);
  if (source.kind() != common::ValueKind::string)
    return read_fail(source.error(common::invalid_type_message(source.describe(), "variant identifier")));
  auto name = source.take_string();
  if (!name) return read_fail(std::move(name.error()));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return read_fail(ReadError(common::unknown_variant_message(*name, names)));
}

ReadResult<std::size_t> match_kind(std::string_view json_value) { return match_name(json_value, kKinds); }

#define TRY_ASSIGN(var, expr)                                   \
  auto var##_r = (expr);                                        \
  if (!var##_r) return read_fail(std::move(var##_r.error()));   \
  auto var = std::move(*var##_r)

ReadResult<WriteEnvelope> envelope_from(const Held& h, std::size_t first_pos) {
  if (auto st = h.arity(first_pos + 4, "write"); !st) return read_fail(std::move(st.error()));
  TRY_ASSIGN(auth_text, h.field(first_pos, "auth"));
  TRY_ASSIGN(seq_text, h.field(first_pos + 1, "seq"));
  TRY_ASSIGN(nonce_text, h.field(first_pos + 2, "nonce"));
  TRY_ASSIGN(op_text, h.field(first_pos + 3, "op"));
  TRY_ASSIGN(auth, generic(auth_text));
  TRY_ASSIGN(seq, typed<std::uint64_t>(seq_text));
  TRY_ASSIGN(nonce, typed<std::string>(nonce_text));
  TRY_ASSIGN(op, read_write_op(op_text));
  return WriteEnvelope{std::move(auth), seq, std::move(nonce), std::move(op)};
}

template <typename T>
ReadResult<T> finish(JsonReader& r, ReadResult<T> out) {
  if (!out) return out;
  if (auto st = r.finish(); !st) return common::json_read_fail(st.error());
  return out;
}

// ---- writing --------------------------------------------------------------

struct Out {
  std::string text;
  bool ok = true;

  void raw(std::string_view s) { text += s; }
  void str(std::string_view s) {
    if (!common::valid_utf8(s)) ok = false;
    common::append_json_string(text, s);
  }
  void num(std::uint64_t v) { text += std::to_string(v); }
  void boolean(bool v) { text += v ? "true" : "false"; }
  // JSON text a writer of ours made: only its bytes need checking.
  void written(std::string_view json) {
    if (!common::valid_utf8(json)) ok = false;
    text += json;
  }
  void value(const nlohmann::json& v) {
    try {
      text += v.dump();
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
  }
};

void put_op(Out& o, const WriteOp& op) {
  o.raw("{\"op\":");
  o.str(kOps[op.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RuleAdd>) {
          o.raw(",\"rule\":");
          if (v.written)
            o.written(*v.written);
          else
            o.value(v.rule);
        } else if constexpr (std::is_same_v<T, RuleUpdate>) {
          o.raw(",\"id\":");
          o.str(v.id);
          o.raw(",\"rule\":");
          o.value(v.rule);
        } else if constexpr (std::is_same_v<T, RuleDelete>) {
          o.raw(",\"id\":");
          o.str(v.id);
        } else {
          o.raw(",\"id\":");
          o.str(v.id);
          o.raw(",\"active\":");
          o.boolean(v.active);
        }
      },
      op);
  o.raw("}");
}

common::Result<std::string> done(Out& o) {
  if (!o.ok) return common::fail("message cannot be encoded as JSON");
  return std::move(o.text);
}

}  // namespace

ReadResult<std::size_t> match_client_msg_cmd(std::string_view json_value) { return match_name(json_value, kCmds); }

ReadResult<std::size_t> match_write_op_tag(std::string_view json_value) {
  JsonReader r(json_value);
  JsonValueSource source(r);
  if (source.kind() == common::ValueKind::integer) {
    auto n = source.take_integer();
    if (!n) return read_fail(std::move(n.error()));
    if (!n->negative && n->magnitude < kOps.size()) return static_cast<std::size_t>(n->magnitude);
    return read_fail(ReadError(common::invalid_value_message(common::describe_integer(*n), "variant index 0 <= i < 4")));
  }
  return match_name(json_value, kOps);
}

ReadResult<WriteOp> read_write_op(std::string_view text) {
  JsonReader r(text);
  TRY_ASSIGN(h, read_held(r, "op", &match_write_op_tag, "internally tagged enum WriteOp"));
  auto out = [&]() -> ReadResult<WriteOp> {
    switch (*h.tag) {
      case 0: {
        if (auto st = h.arity(1, "rule_add"); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(rule_text, h.field(0, "rule"));
        TRY_ASSIGN(rule, generic(rule_text));
        return RuleAdd{std::move(rule)};
      }
      case 1: {
        if (auto st = h.arity(2, "rule_update"); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(id_text, h.field(0, "id"));
        TRY_ASSIGN(rule_text, h.field(1, "rule"));
        TRY_ASSIGN(id, typed<std::string>(id_text));
        TRY_ASSIGN(rule, generic(rule_text));
        return RuleUpdate{std::move(id), std::move(rule)};
      }
      case 2: {
        if (auto st = h.arity(1, "rule_delete"); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(id_text, h.field(0, "id"));
        TRY_ASSIGN(id, typed<std::string>(id_text));
        return RuleDelete{std::move(id)};
      }
      default: {
        if (auto st = h.arity(2, "rule_set_active"); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(id_text, h.field(0, "id"));
        TRY_ASSIGN(active_text, h.field(1, "active"));
        TRY_ASSIGN(id, typed<std::string>(id_text));
        TRY_ASSIGN(active, typed<bool>(active_text));
        return RuleSetActive{std::move(id), active};
      }
    }
  }();
  return finish(r, std::move(out));
}

ReadResult<WriteEnvelope> decode_write_envelope(std::string_view text) {
  JsonReader r(text);
  TRY_ASSIGN(h, read_held(r, "", nullptr, "struct WriteEnvelope"));
  return finish(r, envelope_from(h, 0));
}

ReadResult<ClientMsg> decode_client_msg(std::string_view text) {
  JsonReader r(text);
  TRY_ASSIGN(h, read_held(r, "cmd", &match_client_msg_cmd, "internally tagged enum ClientMsg"));
  auto out = [&]() -> ReadResult<ClientMsg> {
    switch (*h.tag) {
      case 0: {
        if (auto st = h.arity(1, "handshake"); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(proto_text, h.field(0, "proto"));
        TRY_ASSIGN(proto, typed<std::uint32_t>(proto_text));
        return client::Handshake{proto};
      }
      case 5: {
        TRY_ASSIGN(envelope, envelope_from(h, 0));
        return client::Write{std::move(envelope)};
      }
      default: {
        if (auto st = h.arity(0, kCmds[*h.tag]); !st) return read_fail(std::move(st.error()));
        switch (*h.tag) {
          case 1: return client::Status{};
          case 2: return client::Rules{};
          case 3: return client::Stats{};
          default: return client::Intel{};
        }
      }
    }
  }();
  return finish(r, std::move(out));
}

ReadResult<ServerMsg> decode_server_msg(std::string_view text) {
  JsonReader r(text);
  TRY_ASSIGN(h, read_held(r, "kind", &match_kind, "internally tagged enum ServerMsg"));
  auto out = [&]() -> ReadResult<ServerMsg> {
    switch (*h.tag) {
      case 0:
      case 1: {
        const bool write = *h.tag == 1;
        if (auto st = h.arity(2, kKinds[*h.tag]); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(proto_text, h.field(0, "proto"));
        TRY_ASSIGN(second_text, h.field(1, write ? "session_token" : "app_version"));
        TRY_ASSIGN(proto, typed<std::uint32_t>(proto_text));
        TRY_ASSIGN(second, typed<std::string>(second_text));
        if (write) return server::WriteHandshakeAck{proto, std::move(second)};
        return server::HandshakeAck{proto, std::move(second)};
      }
      case 2: {
        if (auto st = h.arity(1, "ok"); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(data_text, h.field(0, "data"));
        TRY_ASSIGN(data, generic(data_text));
        return server::Ok{std::move(data)};
      }
      default: {
        if (auto st = h.arity(1, "err"); !st) return read_fail(std::move(st.error()));
        TRY_ASSIGN(message_text, h.field(0, "message"));
        TRY_ASSIGN(message, typed<std::string>(message_text));
        return server::Err{std::move(message)};
      }
    }
  }();
  return finish(r, std::move(out));
}

common::Result<std::string> encode_client_msg(const ClientMsg& msg) {
  Out o;
  o.raw("{\"cmd\":");
  o.str(kCmds[msg.index()]);
  if (const auto* h = std::get_if<client::Handshake>(&msg)) {
    o.raw(",\"proto\":");
    o.num(h->proto);
  } else if (const auto* w = std::get_if<client::Write>(&msg)) {
    o.raw(",\"auth\":");
    o.value(w->envelope.auth);
    o.raw(",\"seq\":");
    o.num(w->envelope.seq);
    o.raw(",\"nonce\":");
    o.str(w->envelope.nonce);
    o.raw(",\"op\":");
    put_op(o, w->envelope.op);
  }
  o.raw("}");
  return done(o);
}

common::Result<std::string> encode_server_msg(const ServerMsg& msg) {
  Out o;
  o.text.reserve(128);
  o.raw("{\"kind\":");
  o.str(kKinds[msg.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, server::HandshakeAck>) {
          o.raw(",\"proto\":");
          o.num(v.proto);
          o.raw(",\"app_version\":");
          o.str(v.app_version);
        } else if constexpr (std::is_same_v<T, server::WriteHandshakeAck>) {
          o.raw(",\"proto\":");
          o.num(v.proto);
          o.raw(",\"session_token\":");
          o.str(v.session_token);
        } else if constexpr (std::is_same_v<T, server::Ok>) {
          o.raw(",\"data\":");
          if (v.written)
            o.written(*v.written);
          else
            o.value(v.data);
        } else {
          o.raw(",\"message\":");
          o.str(v.message);
        }
      },
      msg);
  o.raw("}");
  return done(o);
}

}  // namespace quarnel::wire

// Test builds compile this file in one unit with its neighbours.
#undef TRY_ASSIGN
