// Database and cache login extractors: MySQL, PostgreSQL, SQL Server,
// MongoDB, Oracle, Redis and memcached.
#include <array>

#include "protocol/bson.h"
#include "protocol/payload_text.h"
#include "protocol/session_extractors.h"

namespace quarnel::protocol {

std::optional<std::string> mysql_login_user(common::ByteView d) {
  if (d.size() < 36 || (d[5] & 0x02) == 0) return std::nullopt;
  for (std::size_t i = 13; i < 36; ++i) {
    if (d[i] != 0) return std::nullopt;
  }
  const auto rest = d.subspan(36);
  const std::size_t zero = find_any(rest, std::string_view("\0", 1));
  return printable_text(zero == kNotFound ? rest : rest.first(zero), 1, 64);
}

std::optional<std::string> postgres_startup_user(common::ByteView d) {
  if (d.size() < 8 || be32(d, 4) != 0x00030000) return std::nullopt;
  const auto window = d.first(std::min<std::size_t>(d.size(), 1032));
  const std::string_view zero("\0", 1);
  std::size_t pos = 8;
  while (pos < window.size()) {
    const std::size_t key_end = find_any(window, zero, pos);
    if (key_end == kNotFound || key_end == pos) break;
    const std::size_t value_end = find_any(window, zero, key_end + 1);
    if (value_end == kNotFound) break;
    if (as_text(window.subspan(pos, key_end - pos)) == "user") {
      return printable_text(window.subspan(key_end + 1, value_end - key_end - 1), 1, 64);
    }
    pos = value_end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> mssql_login_user(common::ByteView d) {
  if (d.size() < 52 || d[0] != 0x10) return std::nullopt;
  const std::size_t login_len = le32(d, 8);
  const std::size_t offset = le16(d, 48);
  const std::size_t count = le16(d, 50);
  if (login_len <= 93 || offset <= 93 || count < 1 || count > 128) return std::nullopt;
  if (!fits(login_len, offset, count * 2) || !fits(d.size(), 8 + offset, count * 2)) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t unit = le16(d, 8 + offset + 2 * i);
    if (unit < 0x20 || unit > 0x7E) return std::nullopt;
    name += static_cast<char>(unit);
  }
  const auto t = trim_ascii_space(name);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> mongodb_sasl_user(common::ByteView d) {
  if (d.size() <= 15) return std::nullopt;
  const std::size_t msg_len = le32(d, 0);
  if (msg_len < 26 || le32(d, 12) != 2013 || d.size() < 25 || d[20] != 0) return std::nullopt;
  const std::size_t doc_len = le32(d, 21);
  if (doc_len < 5 || doc_len > msg_len) return std::nullopt;
  bool sasl_start = false;
  std::optional<common::ByteView> payload;
  const bool ok = bson_walk(d, 21, doc_len, 64, [&](const BsonElement& e) {
    if (e.key == "saslStart") sasl_start = true;
    if (e.key == "payload" && e.type == 5) payload = e.value.subspan(5);
  });
  if (!ok || !sasl_start || !payload) return std::nullopt;
  // SCRAM client-first message without channel binding: n,,n=<user>,r=...
  if (!starts_with(*payload, "n,,n=")) return std::nullopt;
  const std::size_t comma = find_any(*payload, ",", 5);
  if (comma == kNotFound) return std::nullopt;
  return printable_text(payload->subspan(5, comma - 5), 1, 128);
}

std::optional<std::string> oracle_service_name(common::ByteView d) {
  if (d.size() <= 11 || d[4] != 1) return std::nullopt;
  const std::size_t packet_len = be16(d, 0);
  if (packet_len < 12 || packet_len > d.size()) return std::nullopt;
  for (std::string_view key : {std::string_view("(SERVICE_NAME="), std::string_view("(SID=")}) {
    const std::size_t at = find_bytes(d, key);
    if (at == kNotFound) continue;
    const auto rest = d.subspan(at + key.size());
    const std::size_t close = find_any(rest, ")");
    auto value = printable_text(close == kNotFound ? rest : rest.first(close), 1, 128);
    if (!value) continue;
    const auto t = trim_ascii_space(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

namespace {

// A RESP bulk string at `pos`: "$", 1 to 4 digits, CRLF, data, CRLF.
struct Bulk {
  common::ByteView data;
  std::size_t next = 0;
};
std::optional<Bulk> resp_bulk(common::ByteView d, std::size_t pos) {
  if (pos >= d.size() || d[pos] != '$') return std::nullopt;
  std::size_t i = pos + 1;
  std::size_t len = 0;
  while (i < d.size() && i - pos - 1 < 4 && d[i] >= '0' && d[i] <= '9') len = len * 10 + (d[i++] - '0');
  const std::size_t digits = i - pos - 1;
  if (digits < 1 || !fits(d.size(), i, 2) || d[i] != '\r' || d[i + 1] != '\n') return std::nullopt;
  const std::size_t data_at = i + 2;
  if (!fits(d.size(), data_at, len + 2) || d[data_at + len] != '\r' || d[data_at + len + 1] != '\n') {
    return std::nullopt;
  }
  return Bulk{d.subspan(data_at, len), data_at + len + 2};
}

}  // namespace

std::optional<std::string> redis_auth_user(common::ByteView d) {
  if (!starts_with(d, "*3\r\n")) return std::nullopt;
  auto command = resp_bulk(d, 4);
  if (!command || !equals_icase(command->data, "AUTH")) return std::nullopt;
  auto user = resp_bulk(d, command->next);
  if (!user) return std::nullopt;
  return visible_text(user->data, 1, 128);
}

std::optional<std::string> memcached_command(common::ByteView d) {
  static constexpr std::array<std::string_view, 15> kVerbs = {
      "get ", "gets ", "set ", "add ", "replace ", "append ", "prepend ", "cas ",
      "delete ", "incr ", "decr ", "touch ", "gat ", "gats ", "stats "};
  for (std::string_view verb : kVerbs) {
    if (!starts_with(d, verb)) continue;
    const auto rest = d.subspan(verb.size());
    const std::size_t end = find_any(rest, " \r\n");
    auto key = visible_text(end == kNotFound ? rest : rest.first(end), 1, 256);
    if (!key) return std::nullopt;
    verb.remove_suffix(1);
    return std::string(verb) + ":" + *key;
  }
  return std::nullopt;
}

}  // namespace quarnel::protocol
