#include "protocol/classifier.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/testing/packets.h"
#include "protocol/ip_header.h"
#include "protocol/tests/protocol_test_util.h"

namespace quarnel::protocol {
namespace {

using common::testing::ipv4;
using common::testing::PacketBytes;
using config::L7Protocol;
using core::PacketContext;
using test::Bytes;
using namespace std::literals;

Bytes tcp_with(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, const Bytes& payload,
               const Bytes& options = {}) {
  Bytes t(20, 0);
  test::Bytes hdr;
  t[0] = static_cast<std::uint8_t>(sport >> 8);
  t[1] = static_cast<std::uint8_t>(sport);
  t[2] = static_cast<std::uint8_t>(dport >> 8);
  t[3] = static_cast<std::uint8_t>(dport);
  t[7] = 1;
  t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  t.insert(t.end(), options.begin(), options.end());
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}

Bytes udp_with(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes u(8, 0);
  u[0] = static_cast<std::uint8_t>(sport >> 8);
  u[1] = static_cast<std::uint8_t>(sport);
  u[2] = static_cast<std::uint8_t>(dport >> 8);
  u[3] = static_cast<std::uint8_t>(dport);
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

PacketContext ctx_ports(std::uint16_t sport, std::uint16_t dport) {
  PacketContext ctx;
  ctx.src.port = sport;
  ctx.dst.port = dport;
  return ctx;
}

TEST(TcpOptionsFingerprint, Table) {
  struct Case {
    const char* hex;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"020405b4010303080101040 2", "1460:8:2-1-3-1-1-4"},
      {"010100", "-:-:1-1"},
      {"", std::nullopt},
      {"00", std::nullopt},
      {"010108", std::nullopt},            // lone kind byte at the end
      {"0101080a0000", "-:-:1-1"},        // timestamp option running past the end is not recorded
      {"02040101", "257:-:2"},
      {"020301", "-:-:2"},                // MSS of the wrong length: kind only
      {"030301", "-:1:3"},
      {"0201", std::nullopt},                    // length below 2 ends the walk: nothing recorded
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    EXPECT_EQ(tcp_options_fingerprint(test::from_hex(hex)), c.want) << c.hex;
  }
  // At most 41 kinds are recorded.
  const Bytes nops(60, 1);
  auto fp = tcp_options_fingerprint(nops);
  ASSERT_TRUE(fp);
  EXPECT_EQ(std::count(fp->begin(), fp->end(), '1'), 41);
}

TEST(TcpOptionsFingerprint, LengthBelowTwoEndsWithoutRecord) {
  EXPECT_EQ(tcp_options_fingerprint(test::from_hex("01050100")), std::optional<std::string>("-:-:1"));
}

TEST(Classifier, TcpFlagsScanMarks) {
  struct Case {
    std::uint8_t flags;
    std::optional<L7Protocol> want;
  };
  const std::vector<Case> cases = {
      {0x00, L7Protocol::NullScan}, {0x29, L7Protocol::XmasScan}, {0x01, L7Protocol::FinScan},
      {0x09, L7Protocol::FinScan},  {0x11, L7Protocol::Https},    {0x02, L7Protocol::Https},
  };
  for (const auto& c : cases) {
    auto ctx = ctx_ports(50000, 443);
    classify_payload(ctx, 6, tcp_with(50000, 443, c.flags, {}, test::from_hex("020405b4")));
    EXPECT_EQ(ctx.meta.l7_protocol, c.want) << int(c.flags);
    EXPECT_EQ(ctx.meta.tcp_flags, c.flags);
    const bool scan = c.want != L7Protocol::Https;
    EXPECT_EQ(ctx.meta.tcp_opts_fp().has_value(), !scan) << int(c.flags);
    EXPECT_FALSE(ctx.meta.port_l7_mismatch.has_value());
  }
}

TEST(Classifier, PortAndSignatureDecisions) {
  const Bytes ssh = test::bytes("SSH-2.0-OpenSSH_9.2\r\n");
  const Bytes get = test::bytes("GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n");
  const Bytes hello = test::ClientHello{.extensions = {test::Ext::sni("a.example")}}.record();
  struct Case {
    std::uint16_t dport;
    Bytes payload;
    L7Protocol want;
    std::optional<bool> mismatch;
  };
  const std::vector<Case> cases = {
      {80, ssh, L7Protocol::Ssh, true},
      {3306, ssh, L7Protocol::Mysql, true},
      {119, get, L7Protocol::Unknown, true},
      {443, get, L7Protocol::Http, false},
      {8443, hello, L7Protocol::Https, false},
      {993, hello, L7Protocol::Imaps, false},
      {40000, get, L7Protocol::Http, std::nullopt},
      {40000, test::bytes("zzzzzz"), L7Protocol::Unknown, std::nullopt},
      {53, test::bytes("\x00\x10whatever"sv), L7Protocol::Dns, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ctx = ctx_ports(50000, c.dport);
    classify_payload(ctx, 6, tcp_with(50000, c.dport, 0x18, c.payload));
    EXPECT_EQ(ctx.meta.l7_protocol, c.want) << c.dport;
    EXPECT_EQ(ctx.meta.port_l7_mismatch, c.mismatch) << c.dport;
  }
}

TEST(Classifier, ExtractsFieldsOfDecidedProtocol) {
  auto ctx = ctx_ports(50000, 80);
  classify_payload(ctx, 6, tcp_with(50000, 80, 0x18, test::bytes("SSH-2.0-OpenSSH_9.2\r\n")));
  EXPECT_EQ(ctx.meta.ssh_banner(), std::optional<std::string_view>("SSH-2.0-OpenSSH_9.2"));

  auto tls = ctx_ports(50000, 443);
  classify_payload(tls, 6, tcp_with(50000, 443, 0x18, test::ClientHello{.extensions = {test::Ext::sni("a.example")}}.record()));
  EXPECT_EQ(tls.meta.tls_sni(), std::optional<std::string_view>("a.example"));
  EXPECT_TRUE(tls.meta.ja4());
  EXPECT_TRUE(tls.meta.ja3());
  EXPECT_TRUE(tls.meta.payload_preview());

  auto http = ctx_ports(50000, 8080);
  classify_payload(http, 6, tcp_with(50000, 8080, 0x18, test::bytes("GET /x HTTP/1.1\r\nHost: h.example\r\nUser-Agent: test-agent/1.0\r\nAccept: */*\r\n\r\n")));
  EXPECT_EQ(http.meta.http_host(), std::optional<std::string_view>("h.example"));
  EXPECT_EQ(http.meta.http_method(), std::optional<std::string_view>("GET"));
  EXPECT_EQ(http.meta.http_path(), std::optional<std::string_view>("/x"));
  EXPECT_TRUE(http.meta.ja4h());
  EXPECT_EQ(http.meta.content_class(), std::optional<std::string_view>("cleartext"));
}

TEST(Classifier, WebSocketUpgradeWithin2048Bytes) {
  const std::string head = "GET /chat HTTP/1.1\r\nHost: w\r\nSec-WebSocket-Key: abc\r\n";
  auto ctx = ctx_ports(50000, 80);
  classify_payload(ctx, 6, tcp_with(50000, 80, 0x18, test::bytes(head + "Upgrade: WebSocket\r\n\r\n")));
  EXPECT_EQ(ctx.meta.l7_protocol, L7Protocol::WebSocket);

  auto far = ctx_ports(50000, 80);
  classify_payload(far, 6, tcp_with(50000, 80, 0x18,
                                    test::bytes(head + "X-Pad: " + std::string(2100, 'a') + "\r\nUpgrade: websocket\r\n\r\n")));
  EXPECT_EQ(far.meta.l7_protocol, L7Protocol::Http);
}

TEST(Classifier, TcpSignatureTable) {
  struct Case {
    Bytes p;
    std::optional<L7Protocol> want;
  };
  const std::vector<Case> cases = {
      {test::from_hex("16030100"), L7Protocol::Https},
      {test::bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), L7Protocol::Http2},
      {test::from_hex("00000054ff534d42"), L7Protocol::Smb},
      {test::from_hex("fe534d4240"), L7Protocol::Smb},
      {test::bytes("\x10\x0c\x00\x04MQTT"sv), L7Protocol::Mqtt},
      {test::bytes("INVITE sip:x"), L7Protocol::Sip},
      {test::bytes("RTSP/1.0 200"), L7Protocol::Rtsp},
      {test::from_hex("fffb1800"), L7Protocol::Telnet},
      {test::from_hex("fffc1800"), std::nullopt},
      {test::bytes("220 ftp ready"), L7Protocol::Ftp},
      {test::bytes("AMQP\x00\x00\x09\x01"sv), L7Protocol::Amqp},
      {test::bytes("STOMP\naccept"), L7Protocol::Stomp},
      {test::bytes("<stream:stream to"), L7Protocol::Xmpp},
      {test::from_hex("03000016"), L7Protocol::S7comm},
      {test::from_hex("680e0000"), L7Protocol::Iec104},
      {test::bytes("HELF\x38\x00\x00\x00"sv), std::nullopt},
      {test::bytes("HEL OPCF"), L7Protocol::OpcUa},
      {test::bytes("@RSYNCD: 31.0"), L7Protocol::Rsync},
      {test::bytes("GNUTELLA/0.6 200"), L7Protocol::Gnutella},
      {test::bytes("\x13" "BitTorrent protocol"), L7Protocol::BitTorrent},
      {test::bytes("GET"), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tcp_payload_signature(cases[i].p), cases[i].want) << i;
  }
}

TEST(Classifier, UdpDecisions) {
  Bytes wg(148, 0);
  wg[0] = 1;
  Bytes wg149(149, 0);
  wg149[0] = 1;
  struct Case {
    std::uint16_t dport;
    Bytes q;
    L7Protocol want;
  };
  const std::vector<Case> cases = {
      {51001, wg, L7Protocol::Wireguard},
      {51001, wg149, L7Protocol::Unknown},
      {51001, test::bytes("abc"), L7Protocol::Unknown},
      {51001, test::bytes("M-SEARCH * HTTP/1.1"), L7Protocol::Ssdp},
      {51001, test::from_hex("c1000000010800"), L7Protocol::Quic},
      {51001, test::from_hex("000100002112a442"), L7Protocol::Stun},
      {51001, test::from_hex("0800000000000100"), L7Protocol::Vxlan},
      {51001, test::bytes("\x00\x01" "file\x00octet\x00"sv), L7Protocol::Tftp},
      // "d" (0x64) has CoAP's version bits, but "1" is no CoAP code class.
      {51001, test::bytes("d1:ad2:id20:"), L7Protocol::BitTorrentDht},
      {6881, test::bytes("d1:ad2:id20:"), L7Protocol::BitTorrentDht},
      {123, test::bytes("abcdefgh"), L7Protocol::Ntp},
      {51001, test::from_hex("123401000001000000000000"), L7Protocol::Dns},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto ctx = ctx_ports(51000, cases[i].dport);
    classify_payload(ctx, 17, udp_with(51000, cases[i].dport, cases[i].q));
    EXPECT_EQ(ctx.meta.l7_protocol, cases[i].want) << i;
    EXPECT_FALSE(ctx.meta.port_l7_mismatch.has_value());
  }
}

std::string hex_of(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Classifier, CoapIsRecognisedByItsWholeMessage) {
  struct Case {
    const char* what;
    std::string hex;
    bool coap;
  };
  const std::vector<Case> cases = {
      // CON GET, token abcd, Uri-Path "sensor" / "temp".
      {"GET with path", "42011234abcd" "b6" + hex_of("sensor") + "04" + hex_of("temp"), true},
      // ACK 2.05 Content, Content-Format 0, payload "22.5".
      {"response with payload", "6245beefabcd" "c100" "ff" + hex_of("22.5"), true},
      {"empty ACK", "60001234", true},
      {"NON POST without options", "51020001aa", true},
      // Uri-Path then Proxy-Uri (35): a delta of 24 in one extension byte.
      {"extended delta", "40010001" "b3" + hex_of("abc") + "d30b" + hex_of("xyz"), true},
      // A 300-byte Uri-Query (15): a two-byte length extension.
      {"extended length", "40010001" "de02001f" + std::string(600, '6'), true},
      {"5.03 with payload only", "60a30001" "ff00", true},
      {"version 2", "82011234abcd", false},
      {"token of 9 bytes", "4901123401020304050607080900", false},
      {"code class 1", "40211234", false},
      {"code class 3", "40611234", false},
      {"code class 7 (signalling, not UDP)", "40e11234", false},
      {"empty message with a token", "610012340a", false},
      {"empty message with bytes after it", "6000123401", false},
      {"token past the end", "48011234abcd", false},
      {"marker without payload", "40010001ff", false},
      {"delta nibble 15", "40010001f100", false},
      {"length nibble 15", "400100011f00", false},
      {"option past the end", "40010001b6" + hex_of("sens"), false},
      {"length extension past the end", "40010001" "0e00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udp_payload_signature(test::from_hex(c.hex)) == L7Protocol::Coap, c.coap) << c.what;
  }
  // A real request is classified and its path read.
  auto ctx = ctx_ports(51000, 51001);
  classify_payload(ctx, 17, udp_with(51000, 51001, test::from_hex(cases[0].hex)));
  EXPECT_EQ(ctx.meta.l7_protocol, L7Protocol::Coap);
  EXPECT_EQ(ctx.meta.coap_uri(), std::optional<std::string_view>("/sensor/temp"));
}

TEST(Classifier, RandomUdpIsRarelyCoap) {
  // Datagrams of random bytes, 20 to 900 long, as the noise flows of a mixed
  // capture: the version bits alone would call a quarter of them CoAP.
  std::mt19937 rng(7);
  int coap = 0;
  const int total = 20'000;
  for (int i = 0; i < total; ++i) {
    Bytes q(std::uniform_int_distribution<std::size_t>(20, 900)(rng));
    for (auto& b : q) b = static_cast<std::uint8_t>(rng());
    coap += udp_payload_signature(q) == L7Protocol::Coap ? 1 : 0;
  }
  EXPECT_LT(coap, total / 100) << coap << " of " << total;
  RecordProperty("random_datagrams_taken_for_coap", coap);
}

TEST(Classifier, IcmpAndOtherProtocols) {
  PacketContext ctx;
  classify_payload(ctx, 1, test::from_hex("0800"));
  EXPECT_EQ(ctx.meta.icmp_type, 8);
  EXPECT_EQ(ctx.meta.icmp_code, 0);
  EXPECT_EQ(ctx.icmp_code, 0);
  EXPECT_EQ(ctx.meta.l7_protocol, L7Protocol::Unknown);

  PacketContext other;
  classify_payload(other, 250, test::from_hex("00112233"));
  EXPECT_FALSE(other.meta.l7_protocol);
}

TEST(Classifier, GreTunnelGivesInnerTlsFacts) {
  const Bytes hello = test::ClientHello{.extensions = {test::Ext::sni("inner.example")}}.record();
  const PacketBytes inner = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, tcp_with(50000, 443, 0x18, hello));
  Bytes gre = {0x20, 0x00, 0x08, 0x00, 0, 0, 0, 7};  // key flag set, 4-byte key
  gre.insert(gre.end(), inner.begin(), inner.end());
  PacketContext ctx;
  classify_payload(ctx, 47, gre);
  EXPECT_EQ(ctx.meta.tls_sni(), std::optional<std::string_view>("inner.example"));
  EXPECT_TRUE(ctx.meta.ja4());
  EXPECT_FALSE(ctx.meta.l7_protocol);
}

TEST(Classifier, TcpSegmentAndEthernet) {
  const PacketBytes p = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, tcp_with(1, 2, 0x18, test::bytes("hey")));
  auto seg = tcp_segment_of_packet(p);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->seq, 1u);
  EXPECT_EQ(Bytes(seg->payload.begin(), seg->payload.end()), test::bytes("hey"));
  EXPECT_FALSE(tcp_segment_of_packet(Bytes(p.begin(), p.begin() + 30)));

  Bytes frame(12, 0);
  frame.push_back(0x81);
  frame.push_back(0x00);
  frame.insert(frame.end(), {0, 1, 0x08, 0x00});
  frame.insert(frame.end(), p.begin(), p.end());
  auto ip = ethernet_ip_payload(frame);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->size(), p.size());
  EXPECT_FALSE(ethernet_ip_payload(Bytes(13, 0)));
}

TEST(IpHeaderFields, Ipv4Facts) {
  PacketBytes p = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, tcp_with(50000, 443, 0x02, {}));
  p[1] = 0xB8;
  PacketContext ctx;
  parse_ip_header_fields(ctx, p);
  EXPECT_EQ(ctx.ip_version, 4);
  EXPECT_EQ(ctx.meta.ip_dscp, 46);
  EXPECT_EQ(ctx.meta.ip_ttl, 64);
  EXPECT_EQ(ctx.meta.ip_fragmented, false);
  EXPECT_EQ(ctx.l3_protocol, config::L3Protocol::Tcp);
  EXPECT_EQ(ctx.meta.tcp_flags, 0x02);

  struct Frag {
    std::uint16_t word;
    std::size_t payload;
    bool fragmented;
    std::optional<bool> tiny;
    bool classified;
  };
  for (const Frag& f : std::vector<Frag>{{0x2000, 8, true, true, true},
                                          {0x2000, 16, true, std::nullopt, true},
                                          {0x0010, 24, true, std::nullopt, false}}) {
    PacketBytes q = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 17, Bytes(f.payload, 0), f.word);
    PacketContext c;
    parse_ip_header_fields(c, q);
    EXPECT_EQ(c.meta.ip_fragmented, f.fragmented);
    EXPECT_EQ(c.meta.tiny_fragment, f.tiny);
    EXPECT_EQ(c.meta.l7_protocol.has_value(), f.classified);
  }
}

TEST(IpHeaderFields, Ipv4OptionNames) {
  struct Case {
    const char* opts;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"0194040000000000", "router-alert"},
      {"0703048303040000", "loose-source-route"},
      {"9404000007030400", "router-alert"},
      {"0101010100000000", std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes o = test::from_hex(c.opts);
    PacketBytes p = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 17, udp_with(1, 2, {}));
    p[0] = static_cast<std::uint8_t>(0x40 | ((20 + o.size()) / 4));
    p.insert(p.begin() + 20, o.begin(), o.end());
    PacketContext ctx;
    ctx.meta.set_ip_options("stale");
    parse_ip_header_fields(ctx, p);
    EXPECT_EQ(ctx.meta.ip_options(), c.want ? std::optional<std::string_view>(*c.want) : std::nullopt) << c.opts;
  }
}

TEST(IpHeaderFields, Ipv6FragmentAndUnknownProtocol) {
  // Hop-by-hop, then a fragment header with offset 0 and M set, then UDP.
  Bytes rest = {44, 0, 0, 0, 0, 0, 0, 0};            // hop-by-hop naming the fragment header
  rest.insert(rest.end(), {17, 0, 0x00, 0x01, 0, 0, 0, 9});  // fragment: offset 0, M
  const Bytes udp = udp_with(1, 53, test::from_hex("123401000001000000000000"));
  rest.insert(rest.end(), udp.begin(), udp.end());
  PacketBytes p = common::testing::ipv6(0, rest);
  PacketContext ctx;
  parse_ip_header_fields(ctx, p);
  EXPECT_EQ(ctx.ip_version, 6);
  EXPECT_EQ(ctx.meta.ip_fragmented, true);
  auto fh = ipv6_fragment_header(p);
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->offset, 48u);
  EXPECT_EQ(fh->next_header_at, 40u);

  PacketBytes q = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 250, Bytes(8, 1));
  PacketContext c;
  parse_ip_header_fields(c, q);
  EXPECT_EQ(c.l3_protocol, config::L3Protocol::Unknown);
  EXPECT_EQ(c.meta.ip_protocol, 250);
  EXPECT_FALSE(c.meta.l7_protocol);
}

}  // namespace
}  // namespace quarnel::protocol
