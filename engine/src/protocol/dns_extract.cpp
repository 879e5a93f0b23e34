// DNS question and answer extractors.
#include <algorithm>
#include <array>

#include "config/ip_address.h"
#include "protocol/dns_name.h"
#include "protocol/naming_extractors.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

namespace {
bool label_is_utf8(common::ByteView label) { return valid_utf8(label); }
}  // namespace

bool dns_query_name_into(common::ByteView d, std::string& name, std::uint16_t& qtype) {
  name.clear();
  if (d.size() < 12 || be16(d, 4) == 0) return false;
  const auto end = read_dns_labels_into(
      d, 12, DnsLabelRules{.max_labels = 127, .end_terminates = false, .label_ok = label_is_utf8}, name);
  if (!end || name.empty() || !fits(d.size(), *end, 2)) {
    name.clear();
    return false;
  }
  common::ascii_lowercase_in_place(name);
  qtype = be16(d, *end);
  return true;
}

std::optional<DnsQuestion> dns_query_name(common::ByteView d) {
  DnsQuestion q;
  if (!dns_query_name_into(d, q.name, q.qtype)) return std::nullopt;
  return q;
}

std::optional<std::string> dns_answer_addresses(common::ByteView d) {
  if (d.size() <= 11 || (d[2] & 0x80) == 0) return std::nullopt;
  const std::size_t answers = be16(d, 6);
  if (answers == 0) return std::nullopt;
  const std::size_t questions = std::min<std::size_t>(be16(d, 4), 64);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    auto after = skip_dns_name(d, pos);
    if (!after) return std::nullopt;
    pos = *after + 4;
  }
  std::string out;
  std::size_t found = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(answers, 64) && found < 16; ++i) {
    auto after = skip_dns_name(d, pos);
    if (!after || !fits(d.size(), *after, 10)) break;
    const std::uint16_t type = be16(d, *after);
    const std::size_t rdlen = be16(d, *after + 8);
    const std::size_t rdata = *after + 10;
    if (!fits(d.size(), rdata, rdlen)) break;
    std::optional<config::IpAddress> addr;
    if (type == 1 && rdlen == 4) {
      addr = config::IpAddress::v4(d[rdata], d[rdata + 1], d[rdata + 2], d[rdata + 3]);
    } else if (type == 28 && rdlen == 16) {
      std::array<std::uint8_t, 16> octets{};
      std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(rdata), 16, octets.begin());
      addr = config::IpAddress::v6(octets);
    }
    if (addr) {
      if (found > 0) out += ", ";
      out += config::format_ip_address(*addr);
      ++found;
    }
    pos = rdata + rdlen;
  }
  if (found == 0) return std::nullopt;
  return out;
}

}  // namespace quarnel::protocol
