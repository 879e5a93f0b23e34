#include "protocol/dns_name.h"

#include "protocol/payload_text.h"

namespace quarnel::protocol {

std::optional<std::size_t> skip_dns_name(common::ByteView msg, std::size_t at) {
  std::size_t pos = at;
  for (int step = 0; step < 128; ++step) {
    if (pos >= msg.size()) return std::nullopt;
    const std::uint8_t len = msg[pos];
    if (len == 0) return pos + 1;
    if (len >= 0xC0) {
      if (!fits(msg.size(), pos, 2)) return std::nullopt;
      return pos + 2;
    }
    if (len >= 64) return std::nullopt;
    if (!fits(msg.size(), pos + 1, len)) return std::nullopt;
    pos += 1 + len;
  }
  return std::nullopt;
}

std::optional<std::size_t> read_dns_labels_into(common::ByteView msg, std::size_t at, const DnsLabelRules& rules,
                                                std::string& name) {
  name.clear();
  std::size_t pos = at;
  std::size_t labels = 0;
  while (true) {
    if (pos >= msg.size()) {
      if (!rules.end_terminates) return std::nullopt;
      return pos;
    }
    const std::uint8_t len = msg[pos];
    if (len == 0) return pos + 1;
    if (len >= 64 || !fits(msg.size(), pos + 1, len)) return std::nullopt;
    if (++labels > rules.max_labels) return std::nullopt;
    const auto label = msg.subspan(pos + 1, len);
    if (rules.label_ok && !rules.label_ok(label)) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(as_text(label));
    pos += 1 + len;
  }
}

std::optional<DnsLabels> read_dns_labels(common::ByteView msg, std::size_t at, const DnsLabelRules& rules) {
  DnsLabels out;
  const auto end = read_dns_labels_into(msg, at, rules, out.name);
  if (!end) return std::nullopt;
  out.end = *end;
  return out;
}

}  // namespace quarnel::protocol
