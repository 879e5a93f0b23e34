// STOMP, AMQP, MQTT, CoAP and RTSP extractors.
#include <array>

#include "protocol/messaging_extractors.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

std::optional<std::string> stomp_login_header(common::ByteView d) {
  LineReader lines(d.first(std::min<std::size_t>(d.size(), 1024)));
  auto first = lines.next();
  if (!first || (as_text(*first) != "STOMP" && as_text(*first) != "CONNECT")) return std::nullopt;
  for (int i = 0; i < 32; ++i) {
    auto line = lines.next();
    if (!line || line->empty()) break;
    if (line->size() >= 6 && starts_with(*line, "login:")) return printable_text(line->subspan(6), 1, 128);
  }
  return std::nullopt;
}

std::optional<std::string> amqp_plain_login(common::ByteView d) {
  if (d.size() <= 14 || d[0] != 1 || be16(d, 7) != 10 || be16(d, 9) != 11) return std::nullopt;
  const std::size_t table_len = be32(d, 11);
  if (!fits(d.size(), 15, table_len)) return std::nullopt;
  std::size_t pos = 15 + table_len;
  if (pos >= d.size()) return std::nullopt;
  const std::size_t mech_len = d[pos];
  if (!fits(d.size(), pos + 1, mech_len) || as_text(d.subspan(pos + 1, mech_len)) != "PLAIN") return std::nullopt;
  pos += 1 + mech_len;
  if (!fits(d.size(), pos, 4)) return std::nullopt;
  const std::size_t response_len = be32(d, pos);
  if (!fits(d.size(), pos + 4, response_len)) return std::nullopt;
  return sasl_plain_authcid(d.subspan(pos + 4, response_len), 128);
}

namespace {

// An MQTT variable byte integer of at most four bytes at `pos`.
struct VarInt {
  std::size_t value = 0;
  std::size_t next = 0;
};
std::optional<VarInt> mqtt_varint(common::ByteView d, std::size_t pos) {
  VarInt v;
  for (int i = 0; i < 4; ++i) {
    if (pos >= d.size()) return std::nullopt;
    const std::uint8_t b = d[pos++];
    v.value |= std::size_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      v.next = pos;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mqtt_client_id(common::ByteView d) {
  if (d.empty() || d[0] != 0x10) return std::nullopt;
  auto remaining = mqtt_varint(d, 1);
  if (!remaining) return std::nullopt;
  std::size_t pos = remaining->next;
  if (!fits(d.size(), pos, 10)) return std::nullopt;
  if (as_text(d.subspan(pos, 6)) != std::string_view("\0\4MQTT", 6)) return std::nullopt;
  const std::uint8_t level = d[pos + 6];
  pos += 10;
  if (level >= 5) {
    auto props = mqtt_varint(d, pos);
    if (!props || !fits(d.size(), props->next, props->value)) return std::nullopt;
    pos = props->next + props->value;
  }
  if (!fits(d.size(), pos, 2)) return std::nullopt;
  const std::size_t len = be16(d, pos);
  if (len < 1 || len > 128 || !fits(d.size(), pos + 2, len)) return std::nullopt;
  return printable_text(d.subspan(pos + 2, len), 1, 128);
}

std::optional<std::string> coap_uri_path(common::ByteView d) {
  if (d.empty() || (d[0] >> 6) != 1 || (d[0] & 0x0F) > 8) return std::nullopt;
  std::size_t pos = 4 + (d[0] & 0x0F);
  std::size_t number = 0;
  std::string path;
  // Reads an extended delta or length nibble; nothing for nibble 15 or a
  // missing extension byte.
  auto extend = [&](std::size_t nibble) -> std::optional<std::size_t> {
    if (nibble < 13) return nibble;
    if (nibble == 13) {
      if (pos >= d.size()) return std::nullopt;
      return 13 + std::size_t{d[pos++]};
    }
    if (nibble == 14) {
      if (!fits(d.size(), pos, 2)) return std::nullopt;
      const std::size_t v = 269 + std::size_t{be16(d, pos)};
      pos += 2;
      return v;
    }
    return std::nullopt;
  };
  for (int i = 0; i < 64 && pos < d.size() && d[pos] != 0xFF; ++i) {
    const std::uint8_t head = d[pos++];
    auto delta = extend(head >> 4);
    if (!delta) return std::nullopt;
    auto len = extend(head & 0x0F);
    if (!len || !fits(d.size(), pos, *len)) return std::nullopt;
    number += *delta;
    if (number == 11) {
      const auto segment = d.subspan(pos, *len);
      if (!all_printable(segment)) return std::nullopt;
      path += '/';
      path.append(as_text(segment));
      if (path.size() > 256) return std::nullopt;
    }
    pos += *len;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> rtsp_request_url(common::ByteView d) {
  static constexpr std::array<std::string_view, 11> kMethods = {
      "DESCRIBE ", "ANNOUNCE ", "GET_PARAMETER ", "OPTIONS ", "PAUSE ", "PLAY ",
      "RECORD ", "SETUP ", "SET_PARAMETER ", "TEARDOWN ", "REDIRECT "};
  auto line_bytes = first_line_crlf(d);
  const auto line = as_text(line_bytes.first(std::min<std::size_t>(line_bytes.size(), 544)));
  for (std::string_view method : kMethods) {
    if (!line.starts_with(method)) continue;
    if (!line.ends_with(" RTSP/1.0") && line.find(" RTSP/") == std::string_view::npos) return std::nullopt;
    auto url = line.substr(method.size());
    url = url.substr(0, url.find(' '));
    if (url.size() < 7 || url.size() > 512 || !url.starts_with("rtsp://")) return std::nullopt;
    return visible_text(common::as_bytes(url), 7, 512);
  }
  return std::nullopt;
}

}  // namespace quarnel::protocol
