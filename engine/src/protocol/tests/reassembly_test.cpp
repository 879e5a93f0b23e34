#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/packets.h"
#include "protocol/cleartext_accumulation.h"
#include "protocol/classifier.h"
#include "protocol/ip_fragments.h"
#include "protocol/ip_header.h"
#include "protocol/tests/protocol_test_util.h"
#include "protocol/tls_reassembly.h"

namespace quarnel::protocol {
namespace {

using common::testing::ipv4;
using common::testing::PacketBytes;
using config::L7Protocol;
using core::PacketContext;
using test::Bytes;

// An IPv4 TCP packet 10.0.0.1:50000 -> 10.0.0.2:`dport` with sequence number `seq`.
PacketBytes segment(std::uint16_t dport, std::uint32_t seq, const Bytes& payload, std::uint16_t sport = 50000) {
  PacketBytes t(20, 0);
  common::testing::put_be16(&t[0], sport);
  common::testing::put_be16(&t[2], dport);
  common::testing::put_be32(&t[4], seq);
  t[12] = 0x50;
  t[13] = 0x18;
  t.insert(t.end(), payload.begin(), payload.end());
  return ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, t);
}

PacketContext context(std::uint16_t dport, L7Protocol l7, std::uint16_t sport = 50000) {
  PacketContext ctx;
  ctx.src.ip = config::IpAddress::v4(10, 0, 0, 1);
  ctx.src.port = sport;
  ctx.dst.ip = config::IpAddress::v4(10, 0, 0, 2);
  ctx.dst.port = dport;
  ctx.protocol = core::Protocol::Tcp;
  ctx.meta.l7_protocol = l7;
  return ctx;
}

Bytes big_hello(std::string_view sni) {
  test::ClientHello ch;
  ch.extensions = {test::Ext::sni(sni), test::Ext::raw(0x0015, Bytes(1800, 0))};  // padding makes it span segments
  return ch.record();
}

std::vector<Bytes> split(const Bytes& b, std::vector<std::size_t> cuts) {
  std::vector<Bytes> parts;
  std::size_t prev = 0;
  cuts.push_back(b.size());
  for (std::size_t c : cuts) {
    parts.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(prev), b.begin() + static_cast<std::ptrdiff_t>(c));
    prev = c;
  }
  return parts;
}

TEST(TlsReassembly, ClientHelloOverThreeSegmentsInAnyOrder) {
  const Bytes hello = big_hello("split.example");
  const auto parts = split(hello, {600, 1300});
  const std::uint32_t base = 1000;
  const std::vector<std::uint32_t> seqs = {base, base + 600, base + 1300};
  for (const std::vector<int>& order : std::vector<std::vector<int>>{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
    TlsHelloTable table;
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto ctx = context(443, L7Protocol::Https);
      table.reassemble(ctx, segment(443, seqs[order[i]], parts[order[i]]));
      if (i + 1 < order.size()) {
        EXPECT_FALSE(ctx.meta.tls_sni());
        EXPECT_EQ(table.size(), 1u);
      } else {
        EXPECT_EQ(ctx.meta.tls_sni(), std::optional<std::string_view>("split.example"));
        EXPECT_TRUE(ctx.meta.ja4());
        EXPECT_EQ(ctx.meta.ech_present, false);
        EXPECT_EQ(table.size(), 0u);
      }
    }
  }
}

TEST(TlsReassembly, LimitsAndAdmission) {
  TlsHelloTable table;
  // Not a TLS flow: never entered.
  auto http = context(80, L7Protocol::Http);
  table.reassemble(http, segment(80, 1, Bytes{22, 3, 1, 0x10, 0}));
  EXPECT_EQ(table.size(), 0u);
  // Second byte not 3: given up.
  auto bad = context(443, L7Protocol::Https);
  table.reassemble(bad, segment(443, 1, Bytes{22, 2, 1, 0x10, 0}));
  EXPECT_EQ(table.size(), 0u);
  // Retransmission does not count twice; the 33rd segment gives up.
  const Bytes head = {22, 3, 1, 0x3F, 0xFF, 1, 2, 3};
  auto ctx = context(443, L7Protocol::Https);
  table.reassemble(ctx, segment(443, 100, head));
  table.reassemble(ctx, segment(443, 100, head));
  EXPECT_EQ(table.size(), 1u);
  for (std::uint32_t i = 1; i < 32; ++i) table.reassemble(ctx, segment(443, 100 + 8 * i, Bytes(8, 1)));
  EXPECT_EQ(table.size(), 1u);
  table.reassemble(ctx, segment(443, 100 + 8 * 32, Bytes(8, 1)));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(ctx.meta.tls_sni());
  // Past 16,384 bytes: given up.
  table.reassemble(ctx, segment(443, 5000, Bytes{22, 3, 1, 0x3F, 0xFF}));
  table.reassemble(ctx, segment(443, 5005, Bytes(16380, 1)));
  EXPECT_EQ(table.size(), 0u);
  // A context with a JA4 keeps it; its server name is replaced.
  auto known = context(443, L7Protocol::Https);
  known.meta.set_ja4("kept");
  const auto parts = split(big_hello("new.example"), {700});
  table.reassemble(known, segment(443, 1, parts[0]));
  table.reassemble(known, segment(443, 701, parts[1]));
  EXPECT_EQ(known.meta.ja4(), std::optional<std::string_view>("kept"));
  EXPECT_EQ(known.meta.tls_sni(), std::optional<std::string_view>("new.example"));
}

TEST(TlsReassembly, TableResetsAt1024UnlessKeyPresent) {
  TlsHelloTable table;
  const Bytes head = {22, 3, 1, 0x10, 0};
  for (std::uint16_t i = 0; i < 1024; ++i) {
    auto ctx = context(443, L7Protocol::Https, static_cast<std::uint16_t>(10000 + i));
    table.reassemble(ctx, segment(443, 1, head, static_cast<std::uint16_t>(10000 + i)));
  }
  EXPECT_EQ(table.size(), 1024u);
  auto old = context(443, L7Protocol::Https, 10000);
  table.reassemble(old, segment(443, 6, Bytes{1}, 10000));
  EXPECT_EQ(table.size(), 1024u);
  auto fresh = context(443, L7Protocol::Https, 9000);
  table.reassemble(fresh, segment(443, 1, head, 9000));
  EXPECT_EQ(table.size(), 1u);
}

// After a connection's ClientHello completed, its data segments are not
// held (they could never begin a hello), but a segment that opens a new
// handshake record on the same addresses and ports is, and so is every
// segment of another connection whose first segment came out of order.
TEST(TlsReassembly, DataAfterACompletedHelloIsNotHeld) {
  TlsHelloTable table;
  const auto parts = split(big_hello("done.example"), {700});
  auto first = context(443, L7Protocol::Https);
  table.reassemble(first, segment(443, 1, parts[0]));
  table.reassemble(first, segment(443, 701, parts[1]));
  ASSERT_EQ(first.meta.tls_sni(), std::optional<std::string_view>("done.example"));
  ASSERT_EQ(table.size(), 0u);

  const std::uint32_t after = 701 + static_cast<std::uint32_t>(parts[1].size());
  for (std::uint32_t i = 0; i < 40; ++i) {
    auto data = context(443, L7Protocol::Https);
    table.reassemble(data, segment(443, after + 100 * i, Bytes(100, 23)));
    EXPECT_EQ(table.size(), 0u) << "data segment " << i;
  }

  // A new hello on the same addresses and ports, its first segment first.
  const auto again = split(big_hello("again.example"), {900});
  auto reused = context(443, L7Protocol::Https);
  table.reassemble(reused, segment(443, 50000, again[0]));
  EXPECT_EQ(table.size(), 1u);
  table.reassemble(reused, segment(443, 50900, again[1]));
  EXPECT_EQ(reused.meta.tls_sni(), std::optional<std::string_view>("again.example"));

  // Another connection: its second segment arrives first and is held.
  auto other = context(443, L7Protocol::Https, 50001);
  table.reassemble(other, segment(443, 701, parts[1], 50001));
  EXPECT_EQ(table.size(), 1u);
  table.reassemble(other, segment(443, 1, parts[0], 50001));
  EXPECT_EQ(other.meta.tls_sni(), std::optional<std::string_view>("done.example"));
  EXPECT_EQ(table.size(), 0u);
}

// A hello that fits one packet is read by the classifier, which sets the
// name and JA4 itself; the connection counts as complete all the same, so
// its data segments are not held either. A connection that never showed a
// hello still has its segments held (its hello may come out of order).
TEST(TlsReassembly, DataAfterAHelloReadWholeIsNotHeld) {
  TlsHelloTable table;
  test::ClientHello ch;
  ch.extensions = {test::Ext::sni("whole.example")};
  const Bytes hello = ch.record();
  const PacketBytes packet = segment(443, 1, hello);
  auto first = context(443, L7Protocol::Https);
  classify_payload(first, 6, common::ByteView(packet).subspan(20));  // after the IPv4 header
  ASSERT_EQ(first.meta.tls_sni(), std::optional<std::string_view>("whole.example"));
  ASSERT_TRUE(first.meta.ja4());
  table.reassemble(first, packet);
  EXPECT_EQ(table.size(), 0u);

  const std::uint32_t after = 1 + static_cast<std::uint32_t>(hello.size());
  for (std::uint32_t i = 0; i < 40; ++i) {
    auto data = context(443, L7Protocol::Https);
    table.reassemble(data, segment(443, after + 100 * i, Bytes(100, 23)));
    EXPECT_EQ(table.size(), 0u) << "data segment " << i;
  }

  auto unseen = context(443, L7Protocol::Https, 50001);
  table.reassemble(unseen, segment(443, 900, Bytes(100, 23), 50001));
  EXPECT_EQ(table.size(), 1u);
}

// Entries and segments reused after connections leave keep their old bytes
// out of the next connection's stitching.
TEST(TlsReassembly, ReusedEntriesStartEmpty) {
  TlsHelloTable table;
  for (std::uint16_t port = 40000; port < 40100; ++port) {
    const std::string name = "host" + std::to_string(port) + ".example";
    const auto parts = split(big_hello(name), {300, 1000});
    auto ctx = context(443, L7Protocol::Https, port);
    table.reassemble(ctx, segment(443, 7, parts[0], port));
    table.reassemble(ctx, segment(443, 1007, parts[2], port));
    table.reassemble(ctx, segment(443, 307, parts[1], port));
    ASSERT_EQ(ctx.meta.tls_sni(), std::optional<std::string_view>(name));
  }
  // A connection given up (33 segments) leaves nothing behind for the next.
  auto ctx = context(443, L7Protocol::Https, 41000);
  for (std::uint32_t i = 0; i <= TlsHelloTable::kMaxSegments; ++i)
    table.reassemble(ctx, segment(443, 100 + 8 * i, Bytes(8, 1), 41000));
  EXPECT_EQ(table.size(), 0u);
  const auto parts = split(big_hello("after.example"), {500});
  auto next = context(443, L7Protocol::Https, 41000);
  table.reassemble(next, segment(443, 5000, parts[0], 41000));
  table.reassemble(next, segment(443, 5500, parts[1], 41000));
  EXPECT_EQ(next.meta.tls_sni(), std::optional<std::string_view>("after.example"));
}

TEST(Cleartext, HttpRequestSplitMidHeader) {
  CleartextTable table;
  const std::string req = "GET /a HTTP/1.1\r\nUser-Agent: t\r\nHo";
  const std::string rest = "st: split.example\r\n\r\n";
  auto first = context(80, L7Protocol::Http);
  table.accumulate(first, segment(80, 1, test::bytes(req)));
  EXPECT_FALSE(first.meta.http_host());
  EXPECT_EQ(table.size(), 1u);

  auto second = context(80, L7Protocol::Http);
  table.accumulate(second, segment(80, 1 + static_cast<std::uint32_t>(req.size()), test::bytes(rest)));
  EXPECT_EQ(second.meta.http_host(), std::optional<std::string_view>("split.example"));
  EXPECT_EQ(second.meta.http_method(), std::optional<std::string_view>("GET"));
  EXPECT_EQ(table.size(), 0u);  // target known: the entry is gone
}

TEST(Cleartext, HttpStatusFromStitchedResponse) {
  CleartextTable table;
  auto a = context(50000, L7Protocol::Http, 80);
  table.accumulate(a, segment(50000, 7, test::bytes("HTTP/1.1 404 Not Found\r\n"), 80));
  EXPECT_FALSE(a.meta.http_status());
  auto b = context(50000, L7Protocol::Http, 80);
  table.accumulate(b, segment(50000, 7 + 24, test::bytes("Content-Length: 0\r\n\r\n"), 80));
  EXPECT_EQ(b.meta.http_status(), std::optional<std::string_view>("404"));
}

TEST(Cleartext, OverlapAndRetransmission) {
  CleartextTable table;
  auto a = context(25, L7Protocol::Smtp);
  table.accumulate(a, segment(25, 100, test::bytes("EHLO a.example\r\n")));
  table.accumulate(a, segment(25, 100, test::bytes("EHLO a.example\r\n")));
  EXPECT_FALSE(a.meta.overlap_seen);
  auto b = context(25, L7Protocol::Smtp);
  table.accumulate(b, segment(25, 105, test::bytes("b.example")));
  EXPECT_EQ(b.meta.overlap_seen, true);
  // The held bytes stay: same sequence number, different bytes.
  auto c = context(25, L7Protocol::Smtp);
  table.accumulate(c, segment(25, 100, test::bytes("XXXX")));
  EXPECT_EQ(c.meta.overlap_seen, true);
}

TEST(Cleartext, AdmissionRules) {
  CleartextTable table;
  auto ssh = context(22, L7Protocol::Ssh);
  table.accumulate(ssh, segment(22, 1, test::bytes("SSH-2.0-x\r\n")));
  auto https = context(443, L7Protocol::Https);
  table.accumulate(https, segment(443, 1, Bytes{23, 3, 3, 0, 1, 0}));
  auto krb = context(88, L7Protocol::Kerberos);
  krb.meta.set_kerberos_realm("R");
  table.accumulate(krb, segment(88, 1, Bytes{1, 2, 3}));
  EXPECT_EQ(table.size(), 0u);
  auto many = context(6379, L7Protocol::Redis);
  for (std::uint32_t i = 0; i < 32; ++i) table.accumulate(many, segment(6379, 1 + 2 * i, test::bytes("zz")));
  EXPECT_EQ(table.size(), 1u);
  table.accumulate(many, segment(6379, 1 + 64, test::bytes("zz")));
  EXPECT_EQ(table.size(), 0u);
}

TEST(Cleartext, TlsHandshakeComplete) {
  Bytes flight;
  for (int i = 0; i < 3; ++i) test::append(flight, Bytes{22, 3, 3, 0, 2, 0xAA, 0xBB});
  EXPECT_FALSE(tls_handshake_complete(flight));
  Bytes with_ccs = flight;
  test::append(with_ccs, Bytes{20, 3, 3, 0, 1, 1});
  EXPECT_TRUE(tls_handshake_complete(with_ccs));
  EXPECT_TRUE(tls_handshake_complete(Bytes{23, 3, 3}));
  EXPECT_FALSE(tls_handshake_complete(Bytes{22, 3, 3}));
}

Bytes v4_fragment(std::uint16_t id, std::uint8_t proto, std::size_t offset, bool more, const Bytes& payload) {
  Bytes p = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, proto, payload,
                 static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  common::testing::put_be16(&p[4], id);
  return p;
}

TEST(IpFragments, Ipv4InOrderOutOfOrderAndOverlap) {
  Bytes payload(24);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const Bytes a(payload.begin(), payload.begin() + 16);
  const Bytes b(payload.begin() + 16, payload.end());
  for (bool last_first : {false, true}) {
    FragmentTables t;
    PacketContext ctx;
    std::optional<Bytes> out;
    if (last_first) {
      EXPECT_FALSE(t.reassemble(ctx, v4_fragment(7, 17, 16, false, b)));
      out = t.reassemble(ctx, v4_fragment(7, 17, 0, true, a));
    } else {
      EXPECT_FALSE(t.reassemble(ctx, v4_fragment(7, 17, 0, true, a)));
      out = t.reassemble(ctx, v4_fragment(7, 17, 16, false, b));
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 44u);
    EXPECT_EQ((*out)[2], 0);
    EXPECT_EQ((*out)[3], 44);
    EXPECT_EQ((*out)[6], 0);
    EXPECT_EQ((*out)[7], 0);
    EXPECT_EQ(Bytes(out->begin() + 20, out->end()), payload);
    EXPECT_FALSE(ctx.meta.overlap_seen);
    EXPECT_EQ(t.v4_size(), 0u);
  }
  // Overlap with different bytes: flagged, the first bytes win.
  FragmentTables t;
  PacketContext ctx;
  t.reassemble(ctx, v4_fragment(9, 17, 0, true, a));
  Bytes evil(8, 0xEE);
  t.reassemble(ctx, v4_fragment(9, 17, 8, true, evil));
  EXPECT_EQ(ctx.meta.overlap_seen, true);
  auto out = t.reassemble(ctx, v4_fragment(9, 17, 16, false, b));
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin() + 20, out->end()), payload);
  // Different protocol bytes are different datagrams; unfragmented packets create nothing.
  FragmentTables u;
  PacketContext c2;
  u.reassemble(c2, v4_fragment(3, 17, 0, true, a));
  u.reassemble(c2, v4_fragment(3, 6, 0, true, a));
  EXPECT_EQ(u.v4_size(), 2u);
  EXPECT_FALSE(u.reassemble(c2, v4_fragment(4, 17, 0, false, a)));
  EXPECT_EQ(u.v4_size(), 2u);
}

TEST(IpFragments, LimitsGiveUp) {
  FragmentSet set;
  Bytes out;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(add_fragment(set, 8 + 8 * static_cast<std::size_t>(i), true, {}, Bytes(8, 1), out),
              FragmentOutcome::Incomplete);
  }
  EXPECT_EQ(add_fragment(set, 1000, true, {}, Bytes(8, 1), out), FragmentOutcome::GivenUp);
  FragmentSet end;
  EXPECT_EQ(add_fragment(end, 65528, false, {}, Bytes(8, 1), out), FragmentOutcome::GivenUp);
}

TEST(IpFragments, Ipv6WithDestinationOptionsKept) {
  const Bytes udp = {0, 1, 0, 53, 0, 24, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto frag = [&](std::size_t offset, bool more, const Bytes& data) {
    Bytes rest = {44, 0, 1, 4, 0, 0, 0, 0};  // destination options naming the fragment header
    Bytes fh = {17, 0, static_cast<std::uint8_t>((offset / 8) >> 5), static_cast<std::uint8_t>(((offset / 8) << 3) | (more ? 1 : 0)), 0, 0, 0, 42};
    test::append(rest, fh);
    test::append(rest, data);
    return common::testing::ipv6(60, rest);
  };
  FragmentTables t;
  PacketContext ctx;
  EXPECT_FALSE(t.reassemble(ctx, frag(8, false, Bytes(udp.begin() + 8, udp.end()))));
  auto out = t.reassemble(ctx, frag(0, true, Bytes(udp.begin(), udp.begin() + 8)));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 40u + 8 + 24);
  EXPECT_EQ((*out)[6], 60);
  EXPECT_EQ((*out)[40], 17);  // destination options now name UDP
  EXPECT_EQ((*out)[5], 32);   // payload length
  EXPECT_EQ(Bytes(out->begin() + 48, out->end()), udp);
  PacketContext c;
  parse_ip_header_fields(c, *out);
  EXPECT_EQ(c.l3_protocol, config::L3Protocol::Udp);
  // An atomic fragment creates nothing.
  EXPECT_FALSE(t.reassemble(ctx, frag(0, false, udp)));
  EXPECT_EQ(t.v6_size(), 0u);
}

}  // namespace
}  // namespace quarnel::protocol
