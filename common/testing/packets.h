// Raw IP packets for tests and benchmarks of the capture path.
//
// Header-only. Checksums are left zero unless the caller fills them; lengths
// in the IP headers are set from what follows them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quarnel::common::testing {

using PacketBytes = std::vector<std::uint8_t>;
using V4 = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;

inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A 20-byte TCP header followed by `payload_len` bytes of 'x'.
inline PacketBytes tcp_segment(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                               std::uint8_t flags, std::size_t payload_len = 0) {
  PacketBytes t(20 + payload_len, 'x');
  put_be16(&t[0], sport);
  put_be16(&t[2], dport);
  put_be32(&t[4], seq);
  put_be32(&t[8], ack);
  t[12] = 0x50;
  t[13] = flags;
  put_be16(&t[14], 0xffff);
  t[16] = t[17] = t[18] = t[19] = 0;
  return t;
}

// An 8-byte UDP header followed by `payload_len` bytes of 'u'.
inline PacketBytes udp_datagram(std::uint16_t sport, std::uint16_t dport, std::size_t payload_len = 0) {
  PacketBytes u(8 + payload_len, 'u');
  put_be16(&u[0], sport);
  put_be16(&u[2], dport);
  put_be16(&u[4], static_cast<std::uint16_t>(8 + payload_len));
  u[6] = u[7] = 0;
  return u;
}

// IPv4 header (DF, TTL 64) in front of `transport`.
inline PacketBytes ipv4(V4 src, V4 dst, std::uint8_t proto, const PacketBytes& transport,
                        std::uint16_t frag_field = 0x4000) {
  PacketBytes p(20, 0);
  p[0] = 0x45;
  put_be16(&p[2], static_cast<std::uint16_t>(20 + transport.size()));
  put_be16(&p[6], frag_field);
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) p[12 + i] = src[i], p[16 + i] = dst[i];
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

inline PacketBytes ipv4_tcp(V4 src, std::uint16_t sport, V4 dst, std::uint16_t dport, std::uint32_t seq,
                            std::uint32_t ack, std::uint8_t flags, std::size_t payload_len = 0) {
  return ipv4(src, dst, 6, tcp_segment(sport, dport, seq, ack, flags, payload_len));
}

inline PacketBytes ipv4_udp(V4 src, std::uint16_t sport, V4 dst, std::uint16_t dport, std::size_t payload_len = 0) {
  return ipv4(src, dst, 17, udp_datagram(sport, dport, payload_len));
}

// IPv6 fixed header (2001:db8::1 -> 2001:db8::2, hop limit 64) in front of
// `rest`, which starts with the header `next_header` names.
inline PacketBytes ipv6(std::uint8_t next_header, const PacketBytes& rest) {
  PacketBytes p(40, 0);
  p[0] = 0x60;
  put_be16(&p[4], static_cast<std::uint16_t>(rest.size()));
  p[6] = next_header;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// `count` 8-byte Destination Options headers, the last pointing at `upper`,
// followed by `upper_bytes`.
inline PacketBytes dest_opts_chain(int count, std::uint8_t upper, const PacketBytes& upper_bytes) {
  PacketBytes out;
  for (int i = 0; i < count; ++i) {
    PacketBytes h(8, 0);
    h[0] = i + 1 == count ? upper : 60;
    out.insert(out.end(), h.begin(), h.end());
  }
  out.insert(out.end(), upper_bytes.begin(), upper_bytes.end());
  return out;
}

}  // namespace quarnel::common::testing
