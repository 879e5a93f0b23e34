// DHCP and DHCPv6 client-name extractors.
#include "common/utf8.h"
#include "protocol/dns_name.h"
#include "protocol/naming_extractors.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

std::optional<std::string> dhcp_host_name(common::ByteView d) {
  if (d.size() <= 240 || d[0] != 1) return std::nullopt;
  if (d[236] != 0x63 || d[237] != 0x82 || d[238] != 0x53 || d[239] != 0x63) return std::nullopt;
  std::size_t pos = 240;
  while (pos < d.size()) {
    const std::uint8_t code = d[pos];
    if (code == 0) {
      ++pos;
      continue;
    }
    if (code == 255 || pos + 1 >= d.size()) break;
    const std::size_t len = d[pos + 1];
    if (!fits(d.size(), pos + 2, len)) break;
    if (code == 12) return visible_text(d.subspan(pos + 2, len), 1, 64);
    pos += 2 + len;
  }
  return std::nullopt;
}

namespace {

constexpr bool is_dhcpv6_client_message(std::uint8_t type) {
  switch (type) {
    case 1: case 3: case 4: case 5: case 6: case 8: case 9: case 11: return true;
    default: return false;
  }
}

// The domain name of a Client FQDN option: DNS labels when it starts like
// them, else plain text.
std::optional<std::string> fqdn_text(common::ByteView name) {
  std::string text;
  if (!name.empty() && name[0] >= 1 && name[0] <= 63) {
    // A partial name (RFC 4704) has no terminating zero byte; the end of the
    // option ends it.
    auto labels = read_dns_labels(name, 0, DnsLabelRules{.max_labels = 127, .end_terminates = true, .label_ok = all_visible});
    if (labels && !labels->name.empty()) text = std::move(labels->name);
  }
  if (text.empty()) {
    text = common::utf8_lossy(as_text(name));
    while (!text.empty() && text.back() == '\0') text.pop_back();
  }
  while (!text.empty() && text.back() == '.') text.pop_back();
  return printable_text(common::as_bytes(text), 1, 255);
}

}  // namespace

std::optional<std::string> dhcpv6_client_fqdn(common::ByteView d) {
  if (d.empty() || !is_dhcpv6_client_message(d[0])) return std::nullopt;
  std::size_t pos = 4;
  for (int i = 0; i < 64; ++i) {
    if (!fits(d.size(), pos, 4)) break;
    const std::uint16_t code = be16(d, pos);
    const std::size_t len = be16(d, pos + 2);
    if (!fits(d.size(), pos + 4, len)) break;
    if (code == 39 && len > 1) return fqdn_text(d.subspan(pos + 5, len - 1));
    pos += 4 + len;
  }
  return std::nullopt;
}

}  // namespace quarnel::protocol
