#include "interception/windivert_recv.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/packets.h"
#include "core/packet_key.h"
#include "interception/capture_state.h"
#include "interception/tests/divert_test_support.h"

namespace quarnel::interception::windivert_recv_test {
namespace {

using namespace common::testing;
using namespace std::chrono_literals;
using testing::DivertFixture;
using testing::eventually;

const V4 kHost{192, 168, 1, 5};
const V4 kRemote{93, 184, 216, 34};

PacketBytes hop_by_hop_claiming(std::uint8_t len_units) {
  PacketBytes ext(8, 0);
  ext[0] = 6;
  ext[1] = len_units;  // claims 8 + 8 * len bytes
  return ipv6(0, ext);
}

PacketBytes ipv6_fragment(std::uint16_t offset_units, std::uint8_t upper, const PacketBytes& rest) {
  PacketBytes frag(8, 0);
  frag[0] = upper;
  put_be16(&frag[2], static_cast<std::uint16_t>(offset_units << 3));
  frag.insert(frag.end(), rest.begin(), rest.end());
  return ipv6(44, frag);
}

TEST(WinDivertChainGuard, SettlesUnparseablePacketsPerTheirChain) {
  const PacketBytes tcp = tcp_segment(1234, 443, 1, 1, kTcpAck);
  struct Case {
    const char* name;
    PacketBytes packet;
    UnparsedFate fate;
  };
  const Case cases[] = {
      {"eight destination options then TCP", ipv6(60, dest_opts_chain(8, 6, tcp)), UnparsedFate::Drop},
      {"seven destination options then TCP", ipv6(60, dest_opts_chain(7, 6, tcp)), UnparsedFate::Other},
      {"hop-by-hop claiming more than the packet", hop_by_hop_claiming(5), UnparsedFate::Drop},
      {"hop-by-hop length byte outside the packet", ipv6(0, PacketBytes{6}), UnparsedFate::Drop},
      {"truncated authentication header", ipv6(51, PacketBytes{6}), UnparsedFate::Drop},
      {"truncated fragment header", ipv6(44, PacketBytes(7, 0)), UnparsedFate::Drop},
      {"non-first IPv6 fragment", ipv6_fragment(2, 6, PacketBytes(8, 0)), UnparsedFate::Fragment},
      {"first IPv6 fragment walked on to ESP", ipv6_fragment(0, 50, PacketBytes(8, 0)), UnparsedFate::Other},
      {"chain ending in ESP", ipv6(60, dest_opts_chain(1, 50, PacketBytes(4, 0))), UnparsedFate::Other},
      {"no next header", ipv6(59, {}), UnparsedFate::Other},
      {"IPv4 non-first fragment", ipv4(kHost, kRemote, 6, PacketBytes(8, 0), 0x0010), UnparsedFate::Fragment},
      {"IPv4 shorter than its header", PacketBytes{0x45, 0, 0, 10}, UnparsedFate::Other},
      {"IPv6 shorter than 40 bytes", PacketBytes(39, 0x60), UnparsedFate::Other},
      {"empty", PacketBytes{}, UnparsedFate::Other},
      {"unknown version", PacketBytes(40, 0x70), UnparsedFate::Other},
  };

  for (const auto& c : cases) EXPECT_EQ(classify_unparsed(c.packet), c.fate) << c.name;
}

TEST(WinDivertPrefill, ContextFromKeyAddressAndPayload) {
  const auto data = ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck | kTcpPsh, 3000);
  auto key = core::parse_packet_flow_key(data);
  ASSERT_TRUE(key);
  os::DivertAddress out;
  out.set(os::DivertAddress::kOutbound, true);
  const auto ctx = prefill_context(*key, data, out, true);
  EXPECT_EQ(ctx.src, key->src);
  EXPECT_EQ(ctx.dst, key->dst);
  EXPECT_EQ(ctx.protocol, config::Protocol::Tcp);
  EXPECT_EQ(ctx.direction, config::Direction::Outbound);
  ASSERT_TRUE(ctx.payload);
  EXPECT_EQ(ctx.payload->size(), 2'048u);
  EXPECT_EQ(ctx.payload_len, data.size());
  EXPECT_FALSE(ctx.pid);
  EXPECT_FALSE(ctx.process_path);
  EXPECT_FALSE(ctx.meta.l7_protocol);
  EXPECT_EQ(ctx.meta.l7_protocol_byte(), 107);
  EXPECT_EQ(ctx.l3_protocol, core::L3Protocol::Unknown);
  EXPECT_EQ(ctx.ip_version, 0);
  EXPECT_FALSE(ctx.src_is_bogon);

  // No payload: absent, and the length is the whole IP packet; inbound without the flag.
  const auto bare = ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck);
  const auto in = prefill_context(*core::parse_packet_flow_key(bare), bare, {}, true);
  EXPECT_FALSE(in.payload);
  EXPECT_EQ(in.payload_len, 40u);
  EXPECT_EQ(in.direction, config::Direction::Inbound);

  const auto udp = ipv6(60, dest_opts_chain(1, 17, udp_datagram(5353, 53, 12)));
  ASSERT_TRUE(transport_payload_prefix(udp));
  EXPECT_EQ(transport_payload_prefix(udp)->size(), 12u);
  EXPECT_FALSE(transport_payload_prefix(ipv4(kHost, kRemote, 1, PacketBytes(8, 0))));  // ICMP
}
// The packets the payload's offsets and the in-place hand-over are checked
// on: payloads of several sizes (one over the 2,048-byte prefix), none, IPv6
// past extension headers, a header that runs past the packet, no transport.
struct PayloadCase {
  const char* name;
  PacketBytes packet;
};
std::vector<PayloadCase> payload_cases() {
  auto cut_tcp = ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck | kTcpPsh, 10);
  cut_tcp[32] = 0xf0;  // data offset 60 bytes: the header runs past the packet
  return {
      {"tcp with payload", ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck | kTcpPsh, 64)},
      {"tcp with a long payload", ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck | kTcpPsh, 3000)},
      {"tcp without payload", ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck)},
      {"udp over IPv6 past two headers", ipv6(60, dest_opts_chain(2, 17, udp_datagram(5353, 53, 12)))},
      {"tcp header past the packet", cut_tcp},
      {"icmp", ipv4(kHost, kRemote, 1, PacketBytes(8, 0))},
  };
}

// The offsets found on the receive side give the same view as the search the
// back end made, in the bytes they were found in and in a copy of them; a
// span that does not fit the bytes it is applied to gives none.
TEST(WinDivertPayloadSpan, SameViewAsTheSearchInTheBytesOrACopy) {
  for (const auto& c : payload_cases()) {
    const auto range = transport_payload_range(c.packet);
    const PayloadSpan span = PayloadSpan::of(c.packet);
    const auto view = span.in(c.packet);
    ASSERT_EQ(view.has_value(), range.has_value()) << c.name;
    if (!range) {
      EXPECT_EQ(span.len, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(view->data(), range->data()) << c.name;
    EXPECT_EQ(view->size(), range->size()) << c.name;
    const PacketBytes copy = c.packet;
    const auto in_copy = span.in(copy);
    ASSERT_TRUE(in_copy) << c.name;
    EXPECT_EQ(in_copy->data(), copy.data() + (range->data() - c.packet.data())) << c.name;
    EXPECT_TRUE(std::equal(in_copy->begin(), in_copy->end(), range->begin(), range->end())) << c.name;
    EXPECT_FALSE(span.in(std::span(copy).first(span.at + span.len - 1u))) << c.name;
  }
}

// A pump slot's context after the in-place hand-over is the one a prefilled
// context handed over gives, whatever the slot's earlier packet left in it:
// nothing of that packet (texts, process, flags, its owned payload) reaches
// the next one.
TEST(WinDivertPayloadSpan, InPlaceHandOverLeavesNothingOfTheSlotsEarlierPacket) {
  const auto dirty = [] {
    core::PacketContext ctx;
    ctx.process_path = "/usr/bin/app";
    ctx.user_name = "user";
    ctx.domain = "example.org";
    ctx.meta.set_tls_sni("example.org");
    ctx.meta.set_http_host("example.org");
    ctx.meta.tls_version = 0x0303;
    ctx.meta.dns_qtype = 1;
    ctx.meta.tcp_flags = 0x18;
    ctx.meta.icmp_type = 3;
    ctx.meta.icmp_code = 1;
    ctx.meta.ip_dscp = 4;
    ctx.meta.ip_ttl = 64;
    ctx.meta.ip_protocol = 6;
    ctx.meta.from_internet = true;
    ctx.meta.unusual_location = true;
    ctx.meta.suspicious_lineage = true;
    ctx.meta.code_signed = false;
    ctx.meta.containerized_unattributed = true;
    ctx.meta.ip_fragmented = true;
    ctx.meta.tiny_fragment = true;
    ctx.meta.tcp_urgent = true;
    ctx.meta.ech_present = true;
    ctx.meta.overlap_seen = true;
    ctx.meta.port_l7_mismatch = true;
    ctx.meta.l7_protocol = core::L7Protocol::Unknown;
    ctx.payload = std::vector<std::uint8_t>{1, 2, 3};
    ctx.pid = 42;
    ctx.payload_len = 9;
    ctx.icmp_code = 2;
    ctx.src_is_bogon = ctx.dst_is_bogon = true;
    ctx.l3_protocol = core::L3Protocol::Icmp;
    ctx.ip_version = 4;
    return ctx;
  };
  for (const bool outbound : {true, false}) {
    for (const auto& c : payload_cases()) {
      const auto key = core::parse_packet_flow_key(c.packet);
      if (!key) continue;
      os::DivertAddress address;
      address.set(os::DivertAddress::kOutbound, outbound);
      ContextBuffers buffers;
      core::PacketContext want = dirty();
      buffers.hand_over(want, prefill_context(*key, c.packet, address, false), c.packet);
      core::PacketContext got = dirty();
      buffers.hand_over(got, *key, outbound, c.packet, PayloadSpan::of(c.packet));
      const std::string name = std::string(c.name) + (outbound ? ", outbound" : ", inbound");
      EXPECT_FALSE(got.process_path) << name;
      EXPECT_FALSE(got.user_name) << name;
      EXPECT_FALSE(got.domain) << name;
      EXPECT_TRUE(got.meta == want.meta) << name;
      EXPECT_TRUE(got.meta.texts.empty()) << name;
      EXPECT_EQ(got.meta.l7_protocol_byte(), 107) << name;
      ASSERT_EQ(got.payload.has_value(), want.payload.has_value()) << name;
      if (want.payload) {
        EXPECT_TRUE(got.payload.borrowed()) << name;
        EXPECT_EQ(got.payload->data(), want.payload->data()) << name;
        EXPECT_EQ(got.payload->size(), want.payload->size()) << name;
      }
      EXPECT_EQ(got.pid, want.pid) << name;
      EXPECT_EQ(got.src, want.src) << name;
      EXPECT_EQ(got.dst, want.dst) << name;
      EXPECT_EQ(got.payload_len, want.payload_len) << name;
      EXPECT_EQ(got.icmp_code, want.icmp_code) << name;
      EXPECT_EQ(got.src_is_bogon, want.src_is_bogon) << name;
      EXPECT_EQ(got.dst_is_bogon, want.dst_is_bogon) << name;
      EXPECT_EQ(got.direction, want.direction) << name;
      EXPECT_EQ(got.direction, outbound ? config::Direction::Outbound : config::Direction::Inbound) << name;
      EXPECT_EQ(got.protocol, want.protocol) << name;
      EXPECT_EQ(got.l3_protocol, want.l3_protocol) << name;
      EXPECT_EQ(got.ip_version, want.ip_version) << name;
    }
  }
}

// A packet whose back end left its context to the pump gets, from
// complete_context, the context the back end would have made, its payload a
// view into the packet's own buffer, and its facts are used up; a packet
// whose back end made the context keeps it as it is.
TEST(WinDivertPayloadSpan, ThePumpMakesALeftContextFromTheFacts) {
  const auto bytes = ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck | kTcpPsh, 64);
  const auto key = core::parse_packet_flow_key(bytes);
  ASSERT_TRUE(key);
  PumpPacket p;
  p.ctx.process_path = "/usr/bin/earlier";
  p.ctx.pid = 7;
  p.data.assign(bytes.begin(), bytes.end());
  p.facts.emplace(CaptureFacts{*key, PayloadSpan::of(bytes), false});
  complete_context(p);
  EXPECT_FALSE(p.facts);
  EXPECT_FALSE(p.ctx.process_path);
  EXPECT_FALSE(p.ctx.pid);
  EXPECT_EQ(p.ctx.src, key->src);
  EXPECT_EQ(p.ctx.dst, key->dst);
  EXPECT_EQ(p.ctx.protocol, config::Protocol::Tcp);
  EXPECT_EQ(p.ctx.direction, config::Direction::Inbound);
  EXPECT_EQ(p.ctx.payload_len, bytes.size());
  ASSERT_TRUE(p.ctx.payload);
  EXPECT_TRUE(p.ctx.payload.borrowed());
  EXPECT_EQ(p.ctx.payload->data(), p.data.data() + 40);
  EXPECT_EQ(p.ctx.payload->size(), 64u);

  PumpPacket made;
  made.data.assign(bytes.begin(), bytes.end());
  made.ctx.process_path = "/usr/bin/app";
  made.ctx.direction = config::Direction::Outbound;
  complete_context(made);
  ASSERT_TRUE(made.ctx.process_path);
  EXPECT_EQ(*made.ctx.process_path, "/usr/bin/app");
  EXPECT_EQ(made.ctx.direction, config::Direction::Outbound);
  EXPECT_FALSE(made.ctx.payload);
}

// The receive loop on a handle of the simulated device, collecting what it
// queues; with the library's batch receive (parameter true) and with single
// receives only.
struct RecvLoopFixture : DivertFixture, ::testing::WithParamInterface<bool> {
  std::shared_ptr<const WinDivertLibrary> lib;
  void* handle = nullptr;
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
  CaptureMetrics& metrics = state->metrics;
  RecvCounters& counters = state->counters;
  common::RingReceiver<CapturedPacket> rx;
  std::thread thread;

  void SetUp() override {
    DivertFixture::SetUp();
    auto loaded = load_windivert_dll(testing::standin()).value();
    ASSERT_NE(loaded->recv_ex, nullptr);
    if (GetParam()) {
      lib = loaded;
    } else {
      auto single = std::make_shared<WinDivertLibrary>(*loaded);
      single->recv_ex = nullptr;
      lib = single;
    }
    handle = lib->open("true", 0, 1000, 0);
    ASSERT_NE(handle, nullptr);
    auto [tx, r] = common::make_ring_channel<CapturedPacket>(kCaptureChannelCapacity);
    rx = std::move(r);
    thread = std::thread(windivert_recv_loop, RecvLoopArgs{lib, std::move(tx), handle, 1000, state, nullptr});
  }
  void TearDown() override {
    lib->close(handle);
    if (thread.joinable()) thread.join();
    DivertFixture::TearDown();
  }
  void inject(PacketBytes p, bool impostor = false, bool outbound = true) {
    os::DivertAddress a;
    a.set(os::DivertAddress::kImpostor, impostor);
    a.set(os::DivertAddress::kOutbound, outbound);
    dev.inject(std::move(p), a);
  }
  bool delivered(std::uint64_t n) {
    return dev.wait_until([n](const os::DivertCounters& c) { return c.delivered >= n; }, common::testing::kHangGuard);
  }
};

TEST_P(RecvLoopFixture, QueuesEvaluablePacketsAndSettlesTheRest) {
  common::testing::LogCapture logs;
  inject(ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck, 10));
  inject(ipv6(60, dest_opts_chain(8, 6, tcp_segment(1, 2, 0, 0, kTcpAck))));  // dropped
  inject(ipv4(kHost, kRemote, 6, PacketBytes(8, 0), 0x0010));                 // fragment
  inject(PacketBytes{0x45, 0, 0});                                           // other
  dev.inject_oversized({});
  inject(ipv4_udp(kHost, 5353, kRemote, 53, 4), false, false);
  ASSERT_TRUE(delivered(5));

  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet_id, 0u);
  EXPECT_EQ(first->data.size(), 50u);
  EXPECT_TRUE(first->address.outbound());
  auto second = rx.recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packet_id, 1u);
  EXPECT_EQ(second->key.protocol, config::Protocol::Udp);
  EXPECT_EQ(second->key.dst.port, 53);
  EXPECT_FALSE(second->address.outbound());
  EXPECT_EQ(prefill_context(second->key, second->data, second->address, false).direction,
            config::Direction::Inbound);

  const auto m = metrics.snapshot();
  EXPECT_EQ(m.received, 2u);
  EXPECT_EQ(m.ext_header_dropped, 1u);
  EXPECT_EQ(m.fragments_forwarded, 1u);
  EXPECT_EQ(m.passed_unevaluated, 1u);
  EXPECT_EQ(m.oversized_skipped, 1u);
  // The fragment and the unparseable packet went back on the wire; the IPv6 one did not.
  ASSERT_TRUE(eventually([&] { return dev.counters().sent == 2; }));
  EXPECT_EQ(dev.dropped().size(), 3u);  // the IPv6 packet and the two still with the engine
  EXPECT_EQ(logs.count("[quarnel_engine::interception::windivert] warn: WinDivert: recv packet exceeds capture "
                       "buffer (LSO/GSO) — skipping; capture continues os_error=122 buf_size=65536"),
            1u);
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::windivert] warn: WinDivert: DROPPED an IPv6 packet").size(),
            1u);
}

TEST_P(RecvLoopFixture, ExtensionChainWarningThinnedToEvery256th) {
  common::testing::LogCapture logs;
  const auto bad = ipv6(60, dest_opts_chain(9, 6, tcp_segment(1, 2, 0, 0, kTcpAck)));
  for (int i = 0; i < 514; ++i) inject(bad);
  ASSERT_TRUE(delivered(514));
  ASSERT_TRUE(eventually([&] { return metrics.snapshot().ext_header_dropped == 514; }));
  const auto lines =
      logs.matching("[quarnel_engine::interception::windivert] warn: WinDivert: DROPPED an IPv6 packet");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("ext_header_dropped_total=1"));
  EXPECT_TRUE(lines[1].ends_with("ext_header_dropped_total=257"));
  EXPECT_TRUE(lines[2].ends_with("ext_header_dropped_total=513"));
}

TEST_P(RecvLoopFixture, OversizedPacketsCountedAndTheirWarningThinned) {
  common::testing::LogCapture logs;
  for (int i = 0; i < 257; ++i) dev.inject_oversized({});
  inject(ipv4_udp(kHost, 1, kRemote, 53));
  ASSERT_TRUE(rx.recv());  // capture goes on behind them
  EXPECT_EQ(metrics.snapshot().oversized_skipped, 257u);
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::windivert] warn: WinDivert: recv packet exceeds").size(), 2u);
}

TEST_P(RecvLoopFixture, ImpostorWarningOnTheFifthOfAHundred) {
  common::testing::LogCapture logs;
  const std::string prefix =
      "[quarnel_engine::interception::windivert] warn: WinDivert conflict detected: a significant fraction of "
      "received packets carry the Impostor flag, indicating another WinDivert enforcement handle is active at a "
      "LOWER priority (Quarnel = 1000).";
  for (int i = 0; i < 100; ++i) inject(ipv4_udp(kHost, static_cast<std::uint16_t>(1000 + i), kRemote, 53));
  ASSERT_TRUE(delivered(100));
  for (int i = 0; i < 4; ++i) inject(ipv4_udp(kHost, 7, kRemote, 53), true);
  ASSERT_TRUE(delivered(104));
  ASSERT_TRUE(eventually([&] { return dev.counters().sent == 4; }));  // impostors go straight back
  EXPECT_TRUE(logs.matching(prefix).empty());
  inject(ipv4_udp(kHost, 7, kRemote, 53), true);
  ASSERT_TRUE(eventually([&] { return dev.counters().sent == 5; }));
  auto lines = logs.matching(prefix);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" impostor_count=5 total_count=100 impostor_pct=5")) << lines[0];
  for (int i = 0; i < 50; ++i) inject(ipv4_udp(kHost, 7, kRemote, 53), true);
  ASSERT_TRUE(eventually([&] { return dev.counters().sent == 55; }));
  EXPECT_EQ(logs.matching(prefix).size(), 1u);  // once per process
  EXPECT_EQ(metrics.snapshot().received, 100u);
  EXPECT_EQ(counters.impostor_count.load(), 55u);
  EXPECT_EQ(counters.evaluable_total.load(), 100u);
}

TEST_P(RecvLoopFixture, NinetyNineEvaluablePacketsNeverWarn) {
  common::testing::LogCapture logs;
  for (int i = 0; i < 99; ++i) inject(ipv4_udp(kHost, static_cast<std::uint16_t>(1000 + i), kRemote, 53));
  for (int i = 0; i < 60; ++i) inject(ipv4_udp(kHost, 7, kRemote, 53), true);
  ASSERT_TRUE(eventually([&] { return dev.counters().sent == 60; }));
  EXPECT_TRUE(logs.matching("[quarnel_engine::interception::windivert] warn: WinDivert conflict").empty());
}

TEST_P(RecvLoopFixture, UnexpectedReceiveErrorEndsTheThread) {
  common::testing::LogCapture logs;
  dev.inject_recv_failure(31);
  thread.join();
  EXPECT_EQ(logs.count("[quarnel_engine::interception::windivert] error: WinDivert: recv unexpected failure — "
                       "exiting recv thread os_error=31"),
            1u);
  EXPECT_FALSE(rx.recv());  // the sender went with the thread
}

TEST_P(RecvLoopFixture, ClosingTheHandleEndsTheThreadQuietly) {
  common::testing::LogCapture logs;
  lib->close(handle);
  thread.join();
  EXPECT_EQ(logs.count("[quarnel_engine::interception::windivert] debug: WinDivert: recv handle closed (NO_DATA) — "
                       "exiting recv thread"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(Receive, RecvLoopFixture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Batch" : "Single"; });

// A batch's bytes are cut by each packet's IP length; the last packet, and
// one whose length cannot be read or runs past the bytes, takes the rest.
TEST(WinDivertBatchSplit, CutsByIpLengthsAndNeverReadsPastTheBytes) {
  const PacketBytes v4 = ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck, 10);  // 50 bytes
  const PacketBytes v6 = ipv6(6, tcp_segment(1, 2, 0, 0, kTcpAck));
  const PacketBytes junk = {0x00, 0x01, 0x02};
  auto cat = [](std::initializer_list<const PacketBytes*> parts) {
    PacketBytes out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  PacketBytes long_claim = v4;
  put_be16(&long_claim[2], 0xffff);  // claims more than the batch holds
  struct Case {
    const char* name;
    PacketBytes bytes;
    std::size_t count;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one record takes everything", cat({&v4, &v6}), 1, {v4.size() + v6.size()}},
      {"IPv4 then IPv6", cat({&v4, &v6}), 2, {v4.size(), v6.size()}},
      {"three, junk last", cat({&v6, &v4, &junk}), 3, {v6.size(), v4.size(), junk.size()}},
      {"unreadable length ends the split", cat({&junk, &v4}), 2, {junk.size() + v4.size()}},
      {"length past the end ends the split", cat({&long_claim, &v4}), 2, {long_claim.size() + v4.size()}},
      {"more records than packets", v4, 3, {v4.size()}},
      {"no records", v4, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::span<const std::uint8_t>, 4> out{};
    const std::size_t n = split_received_batch(c.bytes, c.count, out);
    ASSERT_EQ(n, c.sizes.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].data(), c.bytes.data() + at);
      EXPECT_EQ(out[i].size(), c.sizes[i]);
      at += out[i].size();
    }
  }
}

}  // namespace
}  // namespace quarnel::interception::windivert_recv_test
