// SSH, RDP and server-greeting extractors.
#include "protocol/payload_text.h"
#include "protocol/session_extractors.h"

namespace quarnel::protocol {

namespace {
// Valid UTF-8, trimmed, non-empty, as a view into `b`.
std::optional<std::string_view> trimmed_utf8_view(common::ByteView b) {
  if (!valid_utf8(b)) return std::nullopt;
  const auto t = common::trim_unicode_space(as_text(b));
  if (t.empty()) return std::nullopt;
  return t;
}
std::optional<std::string> trimmed_utf8(common::ByteView b) {
  const auto t = trimmed_utf8_view(b);
  if (!t) return std::nullopt;
  return std::string(*t);
}
}  // namespace

bool ssh_banner_line_into(common::ByteView d, std::string& out) {
  out.clear();
  if (!starts_with(d, "SSH-")) return false;
  const auto line = first_line_crlf(d);
  const auto banner = trimmed_utf8_view(line.first(std::min<std::size_t>(line.size(), 255)));
  if (!banner) return false;
  out.assign(*banner);
  return true;
}

std::optional<std::string> ssh_banner_line(common::ByteView d) {
  std::string out;
  if (!ssh_banner_line_into(d, out)) return std::nullopt;
  return out;
}

std::optional<std::string> rdp_cookie_value(common::ByteView d) {
  if (d.size() <= 10 || d[0] != 0x03 || d[1] != 0x00 || d[5] != 0xE0) return std::nullopt;
  constexpr std::string_view kCookie = "Cookie: mstshash=";
  const std::size_t at = find_bytes(d, kCookie);
  if (at == kNotFound) return std::nullopt;
  const auto value = d.subspan(at + kCookie.size());
  const std::size_t end = find_any(value.first(std::min<std::size_t>(value.size(), 256)), "\r\n");
  if (end == kNotFound) return std::nullopt;
  return trimmed_utf8(value.first(end));
}

std::optional<std::string> service_greeting_banner(common::ByteView d, config::L7Protocol protocol) {
  using config::L7Protocol;
  const auto line = first_line_crlf(d);
  if (line.empty() || line.size() > 200) return std::nullopt;
  for (std::uint8_t b : line) {
    if (!is_printable_byte(b) && b != '\t') return std::nullopt;
  }
  const auto t = trim_ascii_space(as_text(line));
  bool greets = false;
  switch (protocol) {
    case L7Protocol::Smtp:
    case L7Protocol::Ftp: greets = t.starts_with("220 ") || t.starts_with("220-"); break;
    case L7Protocol::Imap: greets = t.starts_with("* OK") || t.starts_with("* PREAUTH"); break;
    case L7Protocol::Pop3: greets = t.starts_with("+OK"); break;
    default: break;
  }
  if (!greets) return std::nullopt;
  return std::string(t);
}

}  // namespace quarnel::protocol
