#include "core/packet_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarnel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddress::v4(a, b, c, d); }

IpAddress v6_last(std::uint8_t last) {
  std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
  b[15] = last;
  return IpAddress::v6(b);
}

Bytes ports(std::uint16_t s, std::uint16_t d) {
  return {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(d >> 8),
          static_cast<std::uint8_t>(d)};
}

// IPv4 header (20 bytes unless ihl says otherwise) followed by `transport`.
Bytes ipv4(std::uint8_t proto, const Bytes& transport, std::uint16_t frag_field = 0, std::uint8_t ihl = 5) {
  Bytes p(20, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[6] = static_cast<std::uint8_t>(frag_field >> 8);
  p[7] = static_cast<std::uint8_t>(frag_field);
  p[8] = 64;
  p[9] = proto;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 1;
  p[16] = 93, p[17] = 184, p[18] = 216, p[19] = 34;
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// IPv6 fixed header (2001:db8::1 -> 2001:db8::2) followed by `rest`.
Bytes ipv6(std::uint8_t next_header, const Bytes& rest) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = next_header;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// `count` Destination Options headers of 8 bytes each, the last pointing at `upper`.
Bytes dest_opts_chain(int count, std::uint8_t upper) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes h(8, 0);
    h[0] = i + 1 == count ? upper : 60;
    h[1] = 0;
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

Bytes truncated(Bytes p, std::size_t n) {
  p.resize(n);
  return p;
}

struct KeyCase {
  const char* name;
  Bytes packet;
  bool has_key;
  Protocol protocol;
  std::uint16_t sport;
  std::uint16_t dport;
};

TEST(PacketKey, ParsesOrRefusesPerTable) {
  Bytes tcp = ports(12345, 443);
  tcp.resize(20, 0);
  const std::vector<KeyCase> cases = {
      {"empty", {}, false, Protocol::Unknown, 0, 0},
      {"ipv4 of 19 bytes", truncated(ipv4(6, {}), 19), false, Protocol::Unknown, 0, 0},
      {"ipv6 of 39 bytes", truncated(ipv6(6, {}), 39), false, Protocol::Unknown, 0, 0},
      {"version 5", [] { Bytes p(40, 0); p[0] = 0x50; return p; }(), false, Protocol::Unknown, 0, 0},
      {"ipv4 tcp", ipv4(6, tcp), true, Protocol::Tcp, 12345, 443},
      {"ipv4 udp", ipv4(17, ports(5353, 53)), true, Protocol::Udp, 5353, 53},
      {"ipv4 icmp has no ports", ipv4(1, ports(0x0800, 0x1234)), true, Protocol::Icmp, 0, 0},
      {"tcp with 3 transport bytes", ipv4(6, {1, 2, 3}), true, Protocol::Unknown, 0, 0},
      {"udp with 3 transport bytes", ipv4(17, {1, 2, 3}), true, Protocol::Unknown, 0, 0},
      {"sctp keeps ports", ipv4(132, ports(2905, 2906)), true, Protocol::Unknown, 2905, 2906},
      {"dccp keeps ports", ipv4(33, ports(5004, 5005)), true, Protocol::Unknown, 5004, 5005},
      {"udp-lite keeps ports", ipv4(136, ports(7, 8)), true, Protocol::Unknown, 7, 8},
      {"gre has no ports", ipv4(47, ports(1, 2)), true, Protocol::Unknown, 0, 0},
      {"first fragment with MF", ipv4(17, ports(1000, 2000), 0x2000), true, Protocol::Udp, 1000, 2000},
      {"second fragment", ipv4(17, ports(1000, 2000), 0x2000 | 185), false, Protocol::Unknown, 0, 0},
      {"ihl beyond packet", ipv4(6, {}, 0, 15), false, Protocol::Unknown, 0, 0},
      // An IHL below 5 would put the "transport header" inside the IP header.
      {"ihl 0 (first byte 0x40)", ipv4(17, ports(1, 2), 0, 0), false, Protocol::Unknown, 0, 0},
      {"ihl 1", ipv4(17, ports(1, 2), 0, 1), false, Protocol::Unknown, 0, 0},
      {"ihl 4", ipv4(17, ports(1, 2), 0, 4), false, Protocol::Unknown, 0, 0},
      {"ihl 4 tcp", ipv4(6, tcp, 0, 4), false, Protocol::Unknown, 0, 0},
      {"ihl 6 with options", ipv4(17, Bytes{0, 0, 0, 0, 0x13, 0x88, 0, 53}, 0, 6), true, Protocol::Udp, 5000, 53},
      {"ipv6 tcp", ipv6(6, tcp), true, Protocol::Tcp, 12345, 443},
      {"ipv6 icmpv6", ipv6(58, {128, 0, 0, 0}), true, Protocol::Icmp, 0, 0},
      {"ipv6 no next header", ipv6(59, ports(1, 2)), true, Protocol::Unknown, 0, 0},
      {"seven destination options", ipv6(60, [&] { auto c = dest_opts_chain(7, 6); c.insert(c.end(), tcp.begin(), tcp.end()); return c; }()), true, Protocol::Tcp, 12345, 443},
      {"eight destination options", ipv6(60, [&] { auto c = dest_opts_chain(8, 6); c.insert(c.end(), tcp.begin(), tcp.end()); return c; }()), false, Protocol::Unknown, 0, 0},
      {"fragment offset 0 continues", ipv6(44, [&] { Bytes f{17, 0, 0x00, 0x01, 0, 0, 0, 1}; auto u = ports(53, 5353); f.insert(f.end(), u.begin(), u.end()); return f; }()), true, Protocol::Udp, 53, 5353},
      {"fragment offset non-zero", ipv6(44, [&] { Bytes f{17, 0, 0x00, 0x08, 0, 0, 0, 1}; auto u = ports(53, 5353); f.insert(f.end(), u.begin(), u.end()); return f; }()), false, Protocol::Unknown, 0, 0},
      {"truncated fragment header", ipv6(44, {17, 0, 0, 0, 0, 0, 0}), false, Protocol::Unknown, 0, 0},
      {"hop-by-hop with one byte left", ipv6(0, {6}), false, Protocol::Unknown, 0, 0},
      {"auth header length (len+2)*4", ipv6(51, [&] { Bytes a(12, 0); a[0] = 17; a[1] = 1; auto u = ports(500, 4500); a.insert(a.end(), u.begin(), u.end()); return a; }()), true, Protocol::Udp, 500, 4500},
      {"header pointing past the end", ipv6(60, {6, 4}), false, Protocol::Unknown, 0, 0},
      {"header ending at the packet end", ipv6(60, {6, 0, 0, 0, 0, 0, 0, 0}), true, Protocol::Unknown, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_packet_flow_key(c.packet);
    ASSERT_EQ(key.has_value(), c.has_key);
    if (!key) continue;
    EXPECT_EQ(key->protocol, c.protocol);
    EXPECT_EQ(key->src.port, c.sport);
    EXPECT_EQ(key->dst.port, c.dport);
  }
}

// The reported input: version 4, IHL 0, Total Length 40. Read at its word the
// header's first bytes became the ports 16384 -> 40.
TEST(PacketKey, Ipv4WithIhlZeroIsRefused) {
  Bytes p(40, 0);
  p[0] = 0x40;
  p[3] = 40;
  p[8] = 64;
  p[9] = 17;
  EXPECT_FALSE(parse_packet_flow_key(p).has_value());
  p[0] = 0x45;  // the same packet with a sound IHL is read
  ASSERT_TRUE(parse_packet_flow_key(p).has_value());
  EXPECT_EQ(parse_packet_flow_key(p)->protocol, Protocol::Udp);
}

TEST(PacketKey, AddressesComeFromTheHeader) {
  auto k4 = parse_packet_flow_key(ipv4(17, ports(1, 2)));
  ASSERT_TRUE(k4);
  EXPECT_EQ(k4->src.ip, v4(10, 0, 0, 1));
  EXPECT_EQ(k4->dst.ip, v4(93, 184, 216, 34));
  auto k6 = parse_packet_flow_key(ipv6(17, ports(1, 2)));
  ASSERT_TRUE(k6);
  EXPECT_EQ(k6->src.ip, v6_last(1));
  EXPECT_EQ(k6->dst.ip, v6_last(2));
  EXPECT_EQ(k6->src.flowinfo, 0u);
  EXPECT_EQ(k6->src.scope_id, 0u);
}

TEST(PacketKey, ExtensionWalkReportsOffsetAndBudget) {
  EXPECT_EQ(walk_ipv6_extension_headers(6, {}), (Ipv6UpperLayer{6, 0}));
  auto seven = dest_opts_chain(7, 17);
  EXPECT_EQ(walk_ipv6_extension_headers(60, seven), (Ipv6UpperLayer{17, 56}));
  EXPECT_EQ(walk_ipv6_extension_headers(60, dest_opts_chain(8, 17)), std::nullopt);
  // Hdr Ext Len 1 makes a 16-byte header.
  Bytes hbh(16, 0);
  hbh[0] = 50;
  hbh[1] = 1;
  EXPECT_EQ(walk_ipv6_extension_headers(0, hbh), (Ipv6UpperLayer{50, 16}));
}

TEST(PacketKey, FnvHashOfKnownKeys) {
  // 10.0.0.1:12345 -> 93.184.216.34:443 TCP hashes the bytes
  // 0a 00 00 01 5d b8 d8 22 39 30 bb 01 00.
  FlowKey k;
  k.src = {v4(10, 0, 0, 1), 12345};
  k.dst = {v4(93, 184, 216, 34), 443};
  k.protocol = Protocol::Tcp;
  const std::uint8_t bytes[] = {0x0a, 0, 0, 1, 0x5d, 0xb8, 0xd8, 0x22, 0x39, 0x30, 0xbb, 0x01, 0x00};
  std::uint64_t by_hand = 0xcbf29ce484222325ULL;
  for (auto b : bytes) by_hand = (by_hand ^ b) * 0x100000001b3ULL;
  EXPECT_EQ(by_hand, 0x0fa2383a0f17764aULL);
  EXPECT_EQ(flow_key_hash(k), 0x0fa2383a0f17764aULL);

  FlowKey k6;
  k6.src = {v6_last(1), 53};
  k6.dst = {v6_last(2), 1000};
  k6.protocol = Protocol::Udp;
  EXPECT_EQ(flow_key_hash(k6), 0x70e76834b37c719bULL);
  // Flow information and scope id are not hashed but do make a different key.
  FlowKey scoped = k6;
  scoped.src.scope_id = 3;
  EXPECT_EQ(flow_key_hash(scoped), flow_key_hash(k6));
  EXPECT_NE(scoped, k6);
  EXPECT_NE(flow_key_hash(k6.reversed()), flow_key_hash(k6));
}

// A thread remembers the last two keys it hashed: keys hashed in turn (a key
// and its reverse alternating, a third one pushing out the older), and keys
// that differ only in the family or a port, each get their own hash.
TEST(PacketKey, HashOfEachKeyInAnyOrder) {
  auto by_hand = [](const FlowKey& k) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto put = [&](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; };
    for (std::size_t i = 0; i < (k.src.ip.is_v4() ? 4u : 16u); ++i) put(k.src.ip.bytes[i]);
    for (std::size_t i = 0; i < (k.dst.ip.is_v4() ? 4u : 16u); ++i) put(k.dst.ip.bytes[i]);
    put(static_cast<std::uint8_t>(k.src.port & 0xff));
    put(static_cast<std::uint8_t>(k.src.port >> 8));
    put(static_cast<std::uint8_t>(k.dst.port & 0xff));
    put(static_cast<std::uint8_t>(k.dst.port >> 8));
    put(static_cast<std::uint8_t>(k.protocol));
    return h;
  };
  FlowKey a;
  a.src = {v4(10, 0, 0, 1), 12345};
  a.dst = {v4(10, 0, 0, 2), 443};
  a.protocol = Protocol::Tcp;
  FlowKey same_bytes_v6 = a;  // the v4 bytes, read as IPv6 addresses
  same_bytes_v6.src.ip.family = IpAddress::Family::V6;
  same_bytes_v6.dst.ip.family = IpAddress::Family::V6;
  FlowKey other_port = a;
  other_port.dst.port = 444;
  FlowKey udp = a;
  udp.protocol = Protocol::Udp;
  const std::vector<FlowKey> order = {a, a, same_bytes_v6, a, other_port, other_port, udp, a.reversed(), a,
                                      a.reversed(), a, udp, a.reversed(), udp.reversed(), a, same_bytes_v6, a};
  std::vector<std::uint64_t> seen;
  for (const FlowKey& k : order) {
    seen.push_back(flow_key_hash(k));
    EXPECT_EQ(seen.back(), by_hand(k));
  }
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_NE(seen[0], seen[4]);
  EXPECT_NE(seen[0], seen[6]);
}

}  // namespace
}  // namespace quarnel::core
