#include "core/router_advert.h"

#include <gtest/gtest.h>

#include "common/testing/packets.h"

namespace quarnel::core {
namespace {

using common::testing::PacketBytes;
using common::testing::put_be16;

config::IpAddress ip6(const char* text) { return *config::parse_ip_address(text); }

void append(PacketBytes& out, const PacketBytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void append_ip6(PacketBytes& out, const char* text) {
  const auto a = ip6(text);
  out.insert(out.end(), a.bytes.begin(), a.bytes.end());
}

// Router Advertisement message: type 134, code 0, checksum 0, hop limit 64,
// flags, lifetime, reachable time, retransmission timer.
PacketBytes ra_message(std::uint8_t flags, std::uint16_t lifetime) {
  PacketBytes m = {134, 0, 0, 0, 64, flags, 0, 0, 0, 0, 0x75, 0x30, 0, 0, 0x03, 0xe8};
  put_be16(&m[6], lifetime);
  return m;
}

PacketBytes slla_option(const MacAddress& mac) {
  PacketBytes o = {1, 1};
  o.insert(o.end(), mac.begin(), mac.end());
  return o;
}

PacketBytes prefix_option(const char* prefix, std::uint8_t len, std::uint8_t units = 4) {
  PacketBytes o(units * 8, 0);
  o[0] = 3;
  o[1] = units;
  o[2] = len;
  o[3] = 0xC0;  // on-link, autonomous
  if (units >= 4) {
    const auto a = ip6(prefix);
    std::copy(a.bytes.begin(), a.bytes.end(), o.begin() + 16);
  }
  return o;
}

PacketBytes rdnss_option(std::vector<const char*> servers, std::optional<std::uint8_t> units = std::nullopt) {
  PacketBytes o = {25, 0, 0, 0, 0, 0, 0x0e, 0x10};  // lifetime 3600
  for (auto s : servers) append_ip6(o, s);
  o[1] = units ? *units : static_cast<std::uint8_t>(o.size() / 8);
  return o;
}

// An IPv6 packet from fe80::1 to ff02::1 carrying `icmp`, optionally behind
// a hop-by-hop header.
PacketBytes packet(const PacketBytes& icmp, bool hop_by_hop = false) {
  PacketBytes rest;
  if (hop_by_hop) append(rest, PacketBytes{58, 0, 5, 2, 0, 0, 1, 0});  // router alert
  append(rest, icmp);
  PacketBytes p = common::testing::ipv6(hop_by_hop ? 0 : 58, rest);
  const auto src = ip6("fe80::1");
  const auto dst = ip6("ff02::1");
  std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
  std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 24);
  return p;
}

const MacAddress kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

PacketBytes full_ra() {
  PacketBytes m = ra_message(0xC0, 1800);
  append(m, slla_option(kMac));
  append(m, prefix_option("2001:db8:1::", 64));
  append(m, rdnss_option({"2001:db8::53", "2001:db8::54"}));
  append(m, prefix_option("2001:db8:2::", 56));
  return packet(m);
}

TEST(RouterAdvertParse, AllOptions) {
  auto ra = parse_router_advertisement(full_ra(), 1234);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->source, ip6("fe80::1"));
  EXPECT_EQ(ra->seen_ms, 1234u);
  EXPECT_EQ(ra->router_lifetime, 1800);
  EXPECT_TRUE(ra->managed);
  EXPECT_TRUE(ra->other_config);
  EXPECT_EQ(ra->source_link_layer, kMac);
  EXPECT_EQ(ra->prefixes, (std::vector<RaPrefix>{{ip6("2001:db8:1::"), 64}, {ip6("2001:db8:2::"), 56}}));
  EXPECT_EQ(ra->rdnss, (std::vector<config::IpAddress>{ip6("2001:db8::53"), ip6("2001:db8::54")}));
}

TEST(RouterAdvertParse, FlagsAndBareMessage) {
  auto ra = parse_router_advertisement(packet(ra_message(0x40, 0)), 1);
  ASSERT_TRUE(ra);  // exactly 16 bytes: no options
  EXPECT_FALSE(ra->managed);
  EXPECT_TRUE(ra->other_config);
  EXPECT_EQ(ra->router_lifetime, 0);
  EXPECT_TRUE(ra->rdnss.empty());
  EXPECT_TRUE(ra->prefixes.empty());
  EXPECT_EQ(ra->source_link_layer, std::nullopt);
}

TEST(RouterAdvertParse, NotAnAdvertisement) {
  PacketBytes solicitation = ra_message(0, 0);
  solicitation[0] = 133;
  PacketBytes short_msg = ra_message(0, 0);
  short_msg.resize(15);
  const PacketBytes v4 = common::testing::ipv4_udp({10, 0, 0, 1}, 1, {10, 0, 0, 2}, 2);
  PacketBytes udp6 = full_ra();
  udp6[6] = 17;
  PacketBytes v4_marked = full_ra();
  v4_marked[0] = 0x45;
  for (const auto& p : {packet(solicitation), packet(short_msg), v4, udp6, v4_marked, PacketBytes(39, 0x60),
                        PacketBytes{}, common::testing::ipv6(58, {})})
    EXPECT_EQ(parse_router_advertisement(p, 0), std::nullopt);
}

TEST(RouterAdvertParse, BehindAHopByHopHeader) {
  PacketBytes m = ra_message(0, 600);
  append(m, rdnss_option({"2001:db8::53"}));
  auto ra = parse_router_advertisement(packet(m, /*hop_by_hop=*/true), 0);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->rdnss, std::vector<config::IpAddress>{ip6("2001:db8::53")});
}

TEST(RouterAdvertParse, OptionWalkLimits) {
  {  // a zero length stops the walk
    PacketBytes m = ra_message(0, 600);
    append(m, PacketBytes{24, 0, 0, 0, 0, 0, 0, 0});
    append(m, slla_option(kMac));
    auto ra = parse_router_advertisement(packet(m), 0);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->source_link_layer, std::nullopt);
  }
  {  // short options add nothing; RDNSS of five units adds two servers
    PacketBytes m = ra_message(0, 600);
    append(m, prefix_option("2001:db8:9::", 64, 3));
    append(m, rdnss_option({"2001:db8::1"}));  // three units: one server
    PacketBytes two_units = {25, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    append(m, two_units);
    append(m, rdnss_option({"2001:db8::2", "2001:db8::3"}));
    auto ra = parse_router_advertisement(packet(m), 0);
    ASSERT_TRUE(ra);
    EXPECT_TRUE(ra->prefixes.empty());
    EXPECT_EQ(ra->rdnss, (std::vector<config::IpAddress>{ip6("2001:db8::1"), ip6("2001:db8::2"), ip6("2001:db8::3")}));
  }
  {  // an RDNSS option of four units holds one whole address
    PacketBytes m = ra_message(0, 600);
    PacketBytes o = rdnss_option({"2001:db8::7"});
    o.resize(32, 0xEE);
    o[1] = 4;
    append(m, o);
    auto ra = parse_router_advertisement(packet(m), 0);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->rdnss, std::vector<config::IpAddress>{ip6("2001:db8::7")});
  }
  {  // an option running past the end stops the walk; so does a lone byte
    PacketBytes m = ra_message(0, 600);
    append(m, slla_option(kMac));
    append(m, PacketBytes{3, 4, 64, 0, 0, 0, 0, 0});  // claims 32 bytes, has 8
    auto ra = parse_router_advertisement(packet(m), 0);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->source_link_layer, kMac);
    EXPECT_TRUE(ra->prefixes.empty());
    PacketBytes lone = ra_message(0, 600);
    lone.push_back(1);
    EXPECT_TRUE(parse_router_advertisement(packet(lone), 0));
  }
  {  // 33 options: the 33rd is ignored; a later link-layer option replaces an earlier one
    PacketBytes m = ra_message(0, 600);
    append(m, slla_option(kMac));
    for (int i = 0; i < 30; ++i) append(m, PacketBytes{200, 1, 0, 0, 0, 0, 0, 0});
    const MacAddress second = {2, 2, 2, 2, 2, 2};
    append(m, slla_option(second));  // the 32nd
    append(m, slla_option({3, 3, 3, 3, 3, 3}));
    auto ra = parse_router_advertisement(packet(m), 0);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->source_link_layer, second);
  }
}

TEST(RouterAdvertStore, RingsAndTotal) {
  RaObservationStore store;
  record_router_advertisement(store, common::testing::ipv4_udp({10, 0, 0, 1}, 1, {10, 0, 0, 2}, 2), 1);
  EXPECT_EQ(store.total, 0u);
  for (std::uint64_t i = 1; i <= 513; ++i) record_router_advertisement(store, full_ra(), i);
  EXPECT_EQ(store.total, 513u);
  ASSERT_EQ(store.observations.size(), 128u);
  EXPECT_EQ(store.observations.front().seen_ms, 513u - 127u);
  EXPECT_EQ(store.observations.back().seen_ms, 513u);
  ASSERT_EQ(store.arrivals.size(), 512u);
  EXPECT_EQ(store.arrivals.front(), 2u);
  EXPECT_EQ(store.arrivals.back(), 513u);
}

TEST(RouterAdvertDiff, AgainstABaseline) {
  const RouterAdvertisement ra = *parse_router_advertisement(full_ra(), 1);
  RaBaseline base;
  base.routers = {ip6("fe80::9")};
  base.rdnss = {ip6("2001:db8::53")};
  base.prefixes = {{ip6("2001:db8:1::"), 64}, {ip6("2001:db8:2::"), 64}};
  EXPECT_TRUE(ra_baseline_diff(ra, base).empty());  // not seeded
  base.seeded = true;
  const std::vector<RaDiffItem> expected = {
      RaNewRouter{ip6("fe80::1"), kMac},
      RaNewRdnss{ip6("2001:db8::54")},
      RaNewPrefix{{ip6("2001:db8:2::"), 56}},  // known with another length
  };
  EXPECT_EQ(ra_baseline_diff(ra, base), expected);

  base.routers.insert(ip6("fe80::1"));
  base.rdnss.insert(ip6("2001:db8::54"));
  base.prefixes.insert({ip6("2001:db8:2::"), 56});
  EXPECT_TRUE(ra_baseline_diff(ra, base).empty());

  // A router with lifetime 0 is never a new default router.
  RouterAdvertisement not_default = ra;
  not_default.source = ip6("fe80::66");
  not_default.router_lifetime = 0;
  EXPECT_TRUE(ra_baseline_diff(not_default, base).empty());
  not_default.router_lifetime = 1;
  EXPECT_EQ(ra_baseline_diff(not_default, base).size(), 1u);
  EXPECT_EQ(ra_baseline_diff(not_default, base)[0].index(), 0u);
}

}  // namespace
}  // namespace quarnel::core
