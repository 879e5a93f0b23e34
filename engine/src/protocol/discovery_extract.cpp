// NetBIOS, RADIUS, syslog, SSDP, STUN and IPMI extractors.
#include "protocol/naming_extractors.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

std::optional<std::string> netbios_called_name(common::ByteView d) {
  if (d.size() <= 36 || d[0] != 0x81 || d[4] != 0x20) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t hi = d[5 + 2 * i];
    const std::uint8_t lo = d[6 + 2 * i];
    if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P') return std::nullopt;
    name += static_cast<char>((hi - 'A') * 16 + (lo - 'A'));
  }
  name.resize(15);  // the 16th character is the service suffix
  if (!all_printable(common::as_bytes(name))) return std::nullopt;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> radius_user_name(common::ByteView d) {
  if (d.size() < 4 || d[0] != 1) return std::nullopt;
  const std::size_t length = be16(d, 2);
  if (length < 20 || length > d.size()) return std::nullopt;
  const auto packet = d.first(length);
  std::size_t pos = 20;
  while (pos + 2 <= packet.size()) {
    const std::uint8_t type = packet[pos];
    const std::size_t len = packet[pos + 1];
    if (len < 2 || !fits(packet.size(), pos, len)) break;
    if (type == 1) return printable_text(packet.subspan(pos + 2, len - 2), 1, 128);
    pos += len;
  }
  return std::nullopt;
}

std::optional<std::string> syslog_host_name(common::ByteView d) {
  if (d.empty() || d[0] != '<') return std::nullopt;
  std::size_t gt = 1;
  while (gt < d.size() && gt <= 5 && d[gt] >= '0' && d[gt] <= '9') ++gt;
  if (gt < 2 || gt > 5 || gt >= d.size() || d[gt] != '>') return std::nullopt;
  if (!fits(d.size(), gt + 1, 2) || d[gt + 1] != '1' || d[gt + 2] != ' ') return std::nullopt;
  const auto rest = d.subspan(gt + 3);
  const std::size_t ts_end = find_any(rest, " ");
  if (ts_end == kNotFound) return std::nullopt;
  const auto after = rest.subspan(ts_end + 1);
  const std::size_t host_end = find_any(after, " ");
  const auto host = host_end == kNotFound ? after : after.first(host_end);
  if (as_text(host) == "-") return std::nullopt;
  return visible_text(host, 1, 255);
}

namespace {

// The first value of header `needle` ("\nST:") that is 1 to 256 printable
// bytes after trimming; a value that is not UTF-8 stops the search.
struct HeaderSearch {
  std::optional<std::string> value;
  bool refused = false;
};
HeaderSearch ssdp_header(common::ByteView window, std::string_view needle) {
  HeaderSearch out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = find_bytes_icase(window, needle, from);
    if (at == kNotFound) return out;
    const std::size_t start = at + needle.size();
    const std::size_t end = find_any(window, "\r\n", start);
    const auto raw = window.subspan(start, (end == kNotFound ? window.size() : end) - start);
    if (!valid_utf8(raw)) {
      out.refused = true;
      return out;
    }
    const auto trimmed = common::trim_unicode_space(as_text(raw));
    if (auto v = printable_text(common::as_bytes(trimmed), 1, 256)) {
      out.value = std::move(v);
      return out;
    }
    from = start;
  }
}

}  // namespace

std::optional<std::string> ssdp_search_target(common::ByteView d) {
  if (!starts_with(d, "M-SEARCH") && !starts_with(d, "NOTIFY")) return std::nullopt;
  const auto window = d.first(std::min<std::size_t>(d.size(), 2048));
  auto st = ssdp_header(window, "\nST:");
  if (st.value || st.refused) return st.value;
  return ssdp_header(window, "\nNT:").value;
}

std::optional<std::string> stun_user_name(common::ByteView d) {
  if (d.size() <= 7 || be32(d, 4) != 0x2112A442) return std::nullopt;
  std::size_t pos = 20;
  for (int i = 0; i < 32; ++i) {
    if (!fits(d.size(), pos, 4)) break;
    const std::uint16_t type = be16(d, pos);
    const std::size_t len = be16(d, pos + 2);
    if (!fits(d.size(), pos + 4, len)) break;
    if (type == 0x0006) return printable_text(d.subspan(pos + 4, len), 1, 128);
    pos += 4 + ((len + 3) & ~std::size_t{3});
  }
  return std::nullopt;
}

std::optional<std::string> ipmi_rakp_user(common::ByteView d) {
  if (d.size() <= 43 || d[0] != 6 || d[3] != 7 || d[4] != 6 || (d[5] & 0x3F) != 0x12) return std::nullopt;
  const std::size_t len = d[43];
  if (len < 1 || len > 16 || !fits(d.size(), 44, len)) return std::nullopt;
  return visible_text(d.subspan(44, len), 1, 16);
}

}  // namespace quarnel::protocol
