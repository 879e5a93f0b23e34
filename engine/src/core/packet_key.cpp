#include "core/packet_key.h"

#include <array>

#include "common/byte_order.h"
#include "common/fnv1a.h"

namespace quarnel::core {

using common::be16;

namespace {

// Extension headers followed before the walk gives up.
constexpr int kExtensionBudget = 8;

inline std::uint64_t fnv_byte(std::uint64_t h, std::uint8_t b) noexcept { return (h ^ b) * common::kFnv1aPrime; }

template <std::size_t N>
IpAddress addr_at(ByteSpan b, std::size_t at) noexcept {
  IpAddress a;
  a.family = N == 4 ? IpAddress::Family::V4 : IpAddress::Family::V6;
  for (std::size_t i = 0; i < N; ++i) a.bytes[i] = b[at + i];
  return a;
}

// The address bytes a key hashes: 4 for IPv4, 16 for IPv6.
ByteSpan addr_bytes(const IpAddress& a) noexcept { return ByteSpan(a.bytes.data(), a.is_v4() ? 4 : 16); }

}  // namespace

FlowKey build_flow_key(std::uint8_t ip_protocol, ByteSpan transport, const IpAddress& src,
                       const IpAddress& dst) noexcept {
  FlowKey key;
  key.src.ip = src;
  key.dst.ip = dst;
  const bool has_ports = transport.size() >= 4;
  switch (ip_protocol) {
    case 1:
    case 58:
      key.protocol = Protocol::Icmp;
      return key;
    case 6:
      key.protocol = has_ports ? Protocol::Tcp : Protocol::Unknown;
      break;
    case 17:
      key.protocol = has_ports ? Protocol::Udp : Protocol::Unknown;
      break;
    case 33:
    case 132:
    case 136:
      key.protocol = Protocol::Unknown;
      break;
    default:
      key.protocol = Protocol::Unknown;
      return key;
  }
  if (has_ports) {
    key.src.port = be16(transport, 0);
    key.dst.port = be16(transport, 2);
  }
  return key;
}

std::optional<Ipv6UpperLayer> walk_ipv6_extension_headers(std::uint8_t next_header, ByteSpan rest) noexcept {
  int budget = kExtensionBudget;
  std::size_t pos = 0;
  std::uint8_t nh = next_header;
  for (;;) {
    std::size_t len = 0;
    switch (nh) {
      case 0:    // Hop-by-Hop Options
      case 43:   // Routing
      case 60:   // Destination Options
      case 135:  // Mobility
        if (rest.size() < 2 || pos > rest.size() - 2) return std::nullopt;
        len = 8 + 8 * static_cast<std::size_t>(rest[pos + 1]);
        break;
      case 51:  // Authentication Header
        if (rest.size() < 2 || pos > rest.size() - 2) return std::nullopt;
        len = (static_cast<std::size_t>(rest[pos + 1]) + 2) * 4;
        break;
      case 44:  // Fragment: only the first fragment holds the transport header
        if (rest.size() < 8 || pos > rest.size() - 8) return std::nullopt;
        if (be16(rest, pos + 2) >= 8) return std::nullopt;
        len = 8;
        break;
      default:
        return Ipv6UpperLayer{nh, pos};
    }
    if (pos + len < pos) return std::nullopt;
    nh = rest[pos];
    if (budget == 1) return std::nullopt;
    --budget;
    pos += len;
  }
}

std::optional<FlowKey> parse_packet_flow_key(ByteSpan packet) noexcept {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4: {
      if (packet.size() < 20) return std::nullopt;
      if ((be16(packet, 6) & 0x1fff) != 0) return std::nullopt;
      // An IHL below 5 cannot hold the fixed header: taking it at its word
      // would read the header's own bytes as the transport ports.
      const std::size_t header_len = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
      if (header_len < 20 || packet.size() < header_len) return std::nullopt;
      return build_flow_key(packet[9], packet.subspan(header_len), addr_at<4>(packet, 12), addr_at<4>(packet, 16));
    }
    case 6: {
      if (packet.size() < 40) return std::nullopt;
      auto upper = walk_ipv6_extension_headers(packet[6], packet.subspan(40));
      if (!upper) return std::nullopt;
      if (upper->offset > packet.size() - 40) return std::nullopt;
      return build_flow_key(upper->protocol, packet.subspan(40 + upper->offset), addr_at<16>(packet, 8),
                            addr_at<16>(packet, 24));
    }
    default:
      return std::nullopt;
  }
}

namespace {

std::uint64_t fnv_flow_key(const FlowKey& key) noexcept {
  std::uint64_t h = common::kFnv1aOffset;
  for (std::uint8_t b : addr_bytes(key.src.ip)) h = fnv_byte(h, b);
  for (std::uint8_t b : addr_bytes(key.dst.ip)) h = fnv_byte(h, b);
  h = fnv_byte(h, static_cast<std::uint8_t>(key.src.port & 0xff));
  h = fnv_byte(h, static_cast<std::uint8_t>(key.src.port >> 8));
  h = fnv_byte(h, static_cast<std::uint8_t>(key.dst.port & 0xff));
  h = fnv_byte(h, static_cast<std::uint8_t>(key.dst.port >> 8));
  return fnv_byte(h, static_cast<std::uint8_t>(key.protocol));
}

// The last two keys this thread hashed. A packet's key is hashed by every
// table it passes (flow table shard, ClientHello and cleartext reassembly,
// scan tracking), several times in some, and the flow table looks for the
// reversed key too when a reply comes: remembering two keys keeps both
// directions of the packet at hand. FNV-1a takes one dependent multiply per
// byte (37 for IPv6), while comparing the key with a remembered one is a few
// wide compares. Equal keys hash equally, so a remembered hash is exact.
struct LastHashed {
  std::array<FlowKey, 2> key{};
  std::array<std::uint64_t, 2> hash{};
  std::array<bool, 2> valid{};
  unsigned next = 0;  // the entry the next new key replaces
};
constinit thread_local LastHashed t_last_hashed;

}  // namespace

std::uint64_t flow_key_hash(const FlowKey& key) noexcept {
  LastHashed& last = t_last_hashed;
  if (last.valid[0] && last.key[0] == key) return last.hash[0];
  if (last.valid[1] && last.key[1] == key) return last.hash[1];
  const unsigned at = last.next;
  last.next = at ^ 1u;
  last.key[at] = key;
  last.hash[at] = fnv_flow_key(key);
  last.valid[at] = true;
  return last.hash[at];
}

}  // namespace quarnel::core
