// New flows cost the pump no allocation once its tables have held flows
// like them. The pump owns the flow table, as it does while its loop runs;
// a flow's first packets are enriched, analysed (its ClientHello's name and
// fingerprints read, its cleartext stitched, its connection entered in the
// scan tracker), evaluated into a new entry and given a shaping decision.
// After a warm-up round of such flows has ended (pruned as idle), a second
// round of new flows with new addresses and ports, whose hellos repeat the
// warm-up's lists under other names, is counted: the entries take the
// blocks and text buffers the ended flows left, the fingerprints come from
// the thread's digests, the analysis tables reuse their entries.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/testing/packets.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "core/packet_key.h"
#include "interception/packet_enrichment.h"
#include "interception/packet_pump.h"
#include "interception/windivert_recv.h"
#include "os/code_trust.h"
#include "os/process_tree.h"
#include "protocol/tests/protocol_test_util.h"
#include "protocol/tls_fingerprint.h"
#include "pump_slot.h"
#include "thread_alloc_hook.h"

namespace quarnel::interception {
namespace {

using namespace common::testing;
using namespace std::chrono_literals;

constexpr std::array<const char*, 3> kNames = {"www.example-shop.com", "static.cdn-provider.net",
                                               "login.accounts.example.org"};

// The pump's work with the flow table owned by the calling thread.
struct OwnedPipeline {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  core::EnforcerState enforcer;
  PumpContext pump;
  PumpState state;
  PumpPacket slot;
  std::optional<core::FlowTableOwner> owner;

  OwnedPipeline() {
    std::vector<config::UserRule> rules;
    auto add = [&](const std::string& id, auto&& fill) {
      config::UserRule r;
      r.id = r.name = id;
      r.rule_type = config::RuleAction::Block;
      r.active = true;
      fill(r);
      rules.push_back(std::move(r));
    };
    for (int i = 0; i < 4; ++i)
      add("port-" + std::to_string(i), [&](auto& r) {
        r.protocol = config::Protocol::Tcp;
        r.dst_port = config::PortRange{static_cast<std::uint16_t>(7000 + i), static_cast<std::uint16_t>(7000 + i)};
      });
    add("sni", [](auto& r) { r.tls_sni = "*.blocked.example"; });
    add("payload", [](auto& r) {
      r.payload_pattern = "x-exfil";
      r.dst_port = config::PortRange{80, 80};
    });
    auto list = std::make_shared<core::EngineRuleList>();
    list->store(std::move(rules));
    pump.engine = std::make_shared<core::PacketFilter>(4, list, std::nullopt, enforcer, clock);

    pump.enrichment = make_packet_enrichment(alloc_testing::empty_enrichment_sources());
    owner.emplace(*pump.engine, [] {});
  }

  core::Verdict run(const PacketBytes& packet) {
    return alloc_testing::run_through_pump(pump, state, slot, packet);
  }

  // The flows idle for longer than the time-out leave the table.
  std::size_t end_flows() {
    clock->advance(120s);
    return core::prune_filter_shards(*pump.engine, 60);
  }
};

PacketBytes with_payload(PacketBytes pkt, const std::vector<std::uint8_t>& payload) {
  std::copy(payload.begin(), payload.end(), pkt.end() - static_cast<std::ptrdiff_t>(payload.size()));
  return pkt;
}

// A hello with the lists every flow here shares and the server name `name`.
std::vector<std::uint8_t> hello(const char* name) {
  protocol::test::ClientHello ch;
  ch.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030};
  using protocol::test::Ext;
  ch.extensions = {Ext::sni(name), Ext::groups({0x001D, 0x0017, 0x0018}), Ext::point_formats({0}),
                   Ext::sigalgs({0x0403, 0x0804, 0x0401}), Ext::versions({0x0304, 0x0303}),
                   Ext::alpn({"h2", "http/1.1"})};
  return ch.record();
}

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// MD5 in hexadecimal, straight from OpenSSL.
std::string md5_of(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The packets of one round: per flow number `i`, a TLS connection (SYN,
// hello, application data), an HTTP request and a UDP exchange, each from
// its own port of a host of the round.
struct Round {
  std::vector<PacketBytes> packets;
  std::vector<std::size_t> hello_at;  // indices of the hello packets
};

Round make_round(std::uint8_t round, int flows) {
  Round r;
  const V4 host{10, 1, round, 5};
  const V4 web{93, 184, 216, 34};
  const std::vector<std::uint8_t> data(400, 0x5a);
  for (int i = 0; i < flows; ++i) {
    const auto port = static_cast<std::uint16_t>(40000 + i);
    const auto h = hello(kNames[static_cast<std::size_t>(i) % kNames.size()]);
    r.packets.push_back(ipv4_tcp(host, port, web, 443, 1, 0, kTcpSyn));
    r.hello_at.push_back(r.packets.size());
    r.packets.push_back(with_payload(ipv4_tcp(host, port, web, 443, 2, 1, kTcpAck | kTcpPsh, h.size()), h));
    auto app = data;
    app[0] = 0x17;
    app[1] = 0x03;
    app[2] = 0x03;
    r.packets.push_back(with_payload(
        ipv4_tcp(host, port, web, 443, 2 + static_cast<std::uint32_t>(h.size()), 1, kTcpAck | kTcpPsh, app.size()),
        app));
    const auto get = text_bytes("GET /index.html HTTP/1.1\r\nHost: www.example-shop.com\r\nUser-Agent: test\r\n\r\n");
    r.packets.push_back(
        with_payload(ipv4_tcp(host, static_cast<std::uint16_t>(port + 2000), web, 80, 1, 1, kTcpAck | kTcpPsh, get.size()),
                     get));
    r.packets.push_back(ipv4_udp(host, static_cast<std::uint16_t>(port + 4000), web, 40000, 200));
  }
  return r;
}

TEST(NewFlowAllocations, NewFlowsAllocateNothingOnceTheTablesHeldFlowsLikeThem) {
  constexpr int kFlows = 48;
  OwnedPipeline p;
  const Round warm = make_round(1, kFlows);
  const Round counted = make_round(2, kFlows);
  const auto ja3 = protocol::tls_record_ja3(hello(kNames[0]));
  const auto ja4 = protocol::tls_record_ja4(hello(kNames[0]));
  ASSERT_TRUE(ja3 && ja4);

  // The counter counts: the warm-up's new flows allocate.
  const std::uint64_t before_warm = testing::this_thread_allocations();
  for (const auto& packet : warm.packets) ASSERT_EQ(p.run(packet), core::Verdict::Accept);
  EXPECT_GT(testing::this_thread_allocations(), before_warm);
  ASSERT_EQ(p.pump.engine->flow_count(), 3u * kFlows);
  ASSERT_EQ(p.end_flows(), 3u * kFlows);
  ASSERT_EQ(p.pump.engine->flow_count(), 0u);

  // What each hello of the counted round gave, checked after counting.
  std::vector<char> named(kFlows, 0), fingerprinted(kFlows, 0);
  std::size_t next_hello = 0;
  const std::uint64_t before = testing::this_thread_allocations();
  for (std::size_t i = 0; i < counted.packets.size(); ++i) {
    ASSERT_EQ(p.run(counted.packets[i]), core::Verdict::Accept);
    if (next_hello < counted.hello_at.size() && counted.hello_at[next_hello] == i) {
      const auto& meta = p.slot.ctx.meta;
      named[next_hello] = meta.tls_sni() == kNames[next_hello % kNames.size()];
      fingerprinted[next_hello] = meta.ja3() == *ja3 && meta.ja4() == *ja4;
      ++next_hello;
    }
  }
  EXPECT_EQ(testing::this_thread_allocations() - before, 0u);
  EXPECT_EQ(p.pump.engine->flow_count(), 3u * kFlows);
  for (int i = 0; i < kFlows; ++i) {
    EXPECT_TRUE(named[static_cast<std::size_t>(i)]) << "flow " << i;
    EXPECT_TRUE(fingerprinted[static_cast<std::size_t>(i)]) << "flow " << i;
  }
}

// A hello whose lists the thread has not fingerprinted before still gets
// its own fingerprints, not those of the hellos before it.
TEST(NewFlowAllocations, HellosWithOtherListsGetTheirOwnFingerprints) {
  OwnedPipeline p;
  const V4 host{10, 1, 3, 5};
  const V4 web{93, 184, 216, 34};
  for (std::uint16_t n = 1; n <= 40; ++n) {
    protocol::test::ClientHello ch;
    ch.ciphers.clear();
    for (std::uint16_t c = 0; c < n; ++c) ch.ciphers.push_back(static_cast<std::uint16_t>(0xc000 + c));
    using protocol::test::Ext;
    ch.extensions = {Ext::sni("other.example"), Ext::groups({0x001D}), Ext::versions({0x0304})};
    const auto record = ch.record();
    const auto port = static_cast<std::uint16_t>(30000 + n);
    p.run(ipv4_tcp(host, port, web, 443, 1, 0, kTcpSyn));
    p.run(with_payload(ipv4_tcp(host, port, web, 443, 2, 1, kTcpAck | kTcpPsh, record.size()), record));
    // Worked out here: the list text and its digest.
    std::string text = "771,";
    for (std::uint16_t c = 0; c < n; ++c) text += (c ? "-" : "") + std::to_string(0xc000 + c);
    text += ",0-10-43,29,";
    EXPECT_EQ(p.slot.ctx.meta.ja3(), md5_of(text)) << n;
    // The cipher count is the third and fourth characters after "t13d".
    const auto ja4 = p.slot.ctx.meta.ja4();
    ASSERT_TRUE(ja4) << n;
    EXPECT_EQ(ja4->substr(4, 2), fmt::format("{:02}", n)) << n;
  }
}

}  // namespace
}  // namespace quarnel::interception
