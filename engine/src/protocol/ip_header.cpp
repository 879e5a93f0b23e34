#include "protocol/ip_header.h"

#include <string_view>

#include "common/byte_order.h"
#include "core/packet_key.h"
#include "protocol/classifier.h"

namespace quarnel::protocol {

using common::ByteView;
using common::be16;

config::L3Protocol ip_protocol_to_l3(std::uint8_t number) noexcept { return config::l3_protocol_from_number(number); }

std::optional<Ipv6FragmentHeader> ipv6_fragment_header(ByteView p) noexcept {
  const std::size_t n = p.size();
  if (n < 40 || (p[0] >> 4) != 6) return std::nullopt;
  std::uint8_t next = p[6];
  std::size_t names_at = 6;
  std::size_t off = 40;
  for (int i = 0; i < 8; ++i) {
    switch (next) {
      case 0:
      case 43:
      case 60:
      case 135:
      case 51: {
        if (!common::fits(n, off, 2)) return std::nullopt;
        const std::size_t len = next == 51 ? (static_cast<std::size_t>(p[off + 1]) + 2) * 4
                                           : (static_cast<std::size_t>(p[off + 1]) + 1) * 8;
        names_at = off;
        next = p[off];
        off += len;
        break;
      }
      case 44:
        if (!common::fits(n, off, 8)) return std::nullopt;
        return Ipv6FragmentHeader{off, names_at};
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

std::optional<std::string_view> ipv4_option_name(std::uint8_t type) noexcept {
  switch (type) {
    case 7: return "record-route";
    case 68: return "timestamp";
    case 130: return "security";
    case 131: return "loose-source-route";
    case 137: return "strict-source-route";
    case 148: return "router-alert";
    default: return "opt-unknown";
  }
}

void parse_ipv6(core::PacketContext& ctx, ByteView p) {
  auto& meta = ctx.meta;
  const std::size_t n = p.size();
  ctx.ip_version = 6;
  meta.ip_ttl = p[7];
  meta.ip_dscp = static_cast<std::uint8_t>(((p[0] & 0x0F) << 2) | (p[1] >> 6));
  const auto upper = core::walk_ipv6_extension_headers(p[6], p.subspan(40));
  if (auto frag = ipv6_fragment_header(p)) {
    const std::uint16_t w = be16(p, frag->offset + 2);
    meta.ip_fragmented = (w >> 3) != 0 || (w & 1) != 0;
  } else if (upper) {
    meta.ip_fragmented = false;
  }
  if (!upper) {
    ctx.l3_protocol = config::L3Protocol::Unknown;
    return;
  }
  ctx.l3_protocol = ip_protocol_to_l3(upper->protocol);
  meta.ip_protocol = upper->protocol;
  if (40 + upper->offset <= n) classify_payload(ctx, upper->protocol, p.subspan(40 + upper->offset));
}

void parse_ipv4(core::PacketContext& ctx, ByteView p) {
  auto& meta = ctx.meta;
  const std::size_t n = p.size();
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (n < 20 || n < h) return;
  ctx.ip_version = 4;
  meta.ip_ttl = p[8];
  meta.ip_protocol = p[9];
  ctx.l3_protocol = ip_protocol_to_l3(p[9]);
  meta.ip_dscp = static_cast<std::uint8_t>(p[1] >> 2);
  const std::uint16_t w = be16(p, 6);
  meta.ip_fragmented = (w & 0x3FFF) != 0;
  if (h > 20) {
    std::optional<std::string_view> kept;
    std::size_t i = 20;
    for (int entries = 0; entries < 40 && i < h; ++entries) {
      const std::uint8_t type = p[i];
      if (type == 0) break;
      if (type == 1) {
        ++i;
        continue;
      }
      if (i + 1 >= h) break;
      const std::size_t len = p[i + 1];
      if (len < 2) break;
      if (type == 131 || type == 137) {
        kept = ipv4_option_name(type);
        break;
      }
      if (!kept) kept = ipv4_option_name(type);
      i += len;
    }
    if (kept) {
      meta.set_ip_options(*kept);
    } else {
      meta.texts.clear(core::MetaText::ip_options);
    }
  }
  if ((w & 0x3FFF) == 0x2000 && n - h < 16) meta.tiny_fragment = true;
  if ((w & 0x1FFF) == 0) classify_payload(ctx, p[9], p.subspan(h));
}

}  // namespace

void parse_ip_header_fields(core::PacketContext& ctx, ByteView packet) {
  if (packet.empty()) return;
  const std::uint8_t version = packet[0] >> 4;
  if (version == 6) {
    if (packet.size() >= 40) parse_ipv6(ctx, packet);
  } else if (version == 4) {
    parse_ipv4(ctx, packet);
  }
}

}  // namespace quarnel::protocol
