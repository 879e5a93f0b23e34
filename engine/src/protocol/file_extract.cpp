// SMB2, TFTP, rsync and iSCSI extractors.
#include <array>

#include "protocol/payload_text.h"
#include "protocol/session_extractors.h"
#include "protocol/utf16.h"

namespace quarnel::protocol {

namespace {

// The SMB2 header of a request: at offset 0, or after a 4-byte NetBIOS
// session header. Responses (flags bit 0 set) give nothing.
std::optional<common::ByteView> smb2_request(common::ByteView d) {
  auto is_smb2 = [&](std::size_t at) {
    return fits(d.size(), at, 4) && d[at] == 0xFE && d[at + 1] == 'S' && d[at + 2] == 'M' && d[at + 3] == 'B';
  };
  common::ByteView h;
  if (is_smb2(0)) {
    h = d;
  } else if (is_smb2(4)) {
    h = d.subspan(4);
  } else {
    return std::nullopt;
  }
  if (h.size() < 20 || (h[16] & 0x01) != 0) return std::nullopt;
  return h;
}

constexpr std::array<std::string_view, 19> kSmb2Commands = {
    "negotiate", "session-setup", "logoff", "tree-connect", "tree-disconnect", "create", "close",
    "flush", "read", "write", "lock", "ioctl", "cancel", "echo", "query-directory", "change-notify",
    "query-info", "set-info", "oplock-break"};

}  // namespace

std::optional<std::string> smb_command_name(common::ByteView d) {
  auto h = smb2_request(d);
  if (!h) return std::nullopt;
  const std::uint16_t command = le16(*h, 12);
  if (command >= kSmb2Commands.size()) return std::nullopt;
  return std::string(kSmb2Commands[command]);
}

std::optional<std::string> smb_tree_connect_share(common::ByteView d) {
  auto h = smb2_request(d);
  if (!h || le16(*h, 12) != 3 || h->size() < 72 || le16(*h, 64) != 9) return std::nullopt;
  const std::size_t offset = le16(*h, 68);
  const std::size_t length = le16(*h, 70);
  if (length < 1 || length > 512 || length % 2 != 0 || !fits(h->size(), offset, length)) return std::nullopt;
  auto path = utf16le_to_utf8(h->subspan(offset, length));
  if (!path) return std::nullopt;
  const auto t = common::trim_unicode_space(*path);
  if (t.empty()) return std::nullopt;
  // Control characters are U+0000 to U+001F (one byte) and U+007F to U+009F
  // (0x7F, or 0xC2 followed by 0x80 to 0x9F).
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c <= 0x1F || c == 0x7F) return std::nullopt;
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> tftp_request_file(common::ByteView d) {
  if (d.size() < 2) return std::nullopt;
  const std::uint16_t opcode = be16(d, 0);
  if (opcode != 1 && opcode != 2) return std::nullopt;
  const std::size_t zero = find_any(d, std::string_view("\0", 1), 2);
  if (zero == kNotFound) return std::nullopt;
  auto name = printable_text(d.subspan(2, zero - 2), 1, 256);
  if (!name) return std::nullopt;
  return std::string(opcode == 1 ? "read:" : "write:") + *name;
}

std::optional<std::string> rsync_module_name(common::ByteView d) {
  if (!starts_with(d, "@RSYNCD:")) return std::nullopt;
  const std::size_t lf = find_any(d, "\n");
  if (lf == kNotFound) return std::nullopt;
  const auto rest = d.subspan(lf + 1);
  const auto line = first_line_crlf(rest);
  if (!line.empty() && line[0] == '@') return std::nullopt;
  return visible_text(line, 1, 256);
}

std::optional<std::string> iscsi_initiator_name(common::ByteView d) {
  if (d.size() <= 47 || (d[0] & 0x3F) != 3) return std::nullopt;
  const std::size_t data_at = 48 + std::size_t{d[4]} * 4;
  if (data_at > d.size()) return std::nullopt;
  const auto data = d.subspan(data_at);
  constexpr std::string_view kKey = "InitiatorName=";
  const std::size_t at = find_bytes(data, kKey);
  if (at == kNotFound || at + kKey.size() >= data.size()) return std::nullopt;
  const auto value = data.subspan(at + kKey.size());
  const std::size_t end = find_any(value, std::string_view("\0 \t\r\n", 5));
  return visible_text(end == kNotFound ? value : value.first(end), 1, 256);
}

}  // namespace quarnel::protocol
