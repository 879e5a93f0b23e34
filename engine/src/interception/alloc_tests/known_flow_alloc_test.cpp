// The pump's work on a packet of a flow it already knows allocates nothing:
// the packet arrives in a reused slot (the enforcing back end's hand-over,
// which keeps the payload and text buffers of earlier packets), is enriched
// (address and process tables that know nothing of it, the packet
// analysis), evaluated against the flow table's cached verdict and looked
// up in the shaping cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
#include "thread_alloc_hook.h"

namespace quarnel::interception {
namespace {

using namespace common::testing;

struct Pipeline {
  core::EnforcerState enforcer;
  PumpContext pump;
  PumpState state;
  ContextBuffers buffers;
  PumpPacket slot;

  Pipeline() {
    std::vector<config::UserRule> rules;
    for (int i = 0; i < 8; ++i) {
      config::UserRule r;
      r.id = r.name = "block-" + std::to_string(i);
      r.rule_type = config::RuleAction::Block;
      r.active = true;
      r.protocol = config::Protocol::Tcp;
      r.dst_port = config::PortRange{static_cast<std::uint16_t>(7000 + i), static_cast<std::uint16_t>(7000 + i)};
      rules.push_back(std::move(r));
    }
    config::UserRule payload;
    payload.id = payload.name = "payload";
    payload.rule_type = config::RuleAction::Block;
    payload.active = true;
    payload.payload_pattern = "x-exfil";
    rules.push_back(std::move(payload));
    auto list = std::make_shared<core::EngineRuleList>();
    list->store(std::move(rules));
    pump.engine = std::make_shared<core::PacketFilter>(4, list, std::nullopt, enforcer);

    auto sources = std::make_shared<EnrichmentSources>();
    sources->ra_store = std::make_shared<core::RaObservationStore>();
    sources->ip_domains = std::make_shared<core::IpDomainMap>();
    sources->pid_table = std::make_shared<PidTupleTable>();
    sources->provenance = std::make_shared<process::ProvenanceResolver>(
        std::make_shared<process::CodeSignatureChecker>(std::make_shared<os::SimulatedCodeTrust>()),
        std::make_shared<process::ProcessProvenance>(std::make_shared<os::FakeProcessTree>()));
    pump.enrichment = make_packet_enrichment(std::move(sources));
  }

  // One packet through the slot and the pump, as the back end and the pump
  // loop do it; the verdict.
  core::Verdict run(const PacketBytes& packet) {
    slot.data.assign(packet.begin(), packet.end());
    os::DivertAddress address;
    address.set(os::DivertAddress::kOutbound, true);
    const auto key = core::parse_packet_flow_key(slot.data);
    EXPECT_TRUE(key);
    buffers.hand_over(slot.ctx, prefill_context(*key, slot.data, address, false), slot.data);
    return pump_process_packet(pump, state, slot).verdict;
  }
};

struct Flow {
  const char* name;
  std::vector<PacketBytes> warm_up;  // the flow's first packets
  PacketBytes later;                  // a packet of the known flow, sent again and again
};

std::vector<Flow> flows() {
  const V4 host{192, 168, 1, 5};
  const V4 web{93, 184, 216, 34};
  return {
      {"tcp data",
       {ipv4_tcp(host, 40000, web, 443, 1, 0, kTcpSyn), ipv4_tcp(host, 40000, web, 443, 2, 1, kTcpAck | kTcpPsh, 300)},
       ipv4_tcp(host, 40000, web, 443, 302, 1, kTcpAck | kTcpPsh, 300)},
      {"tcp acks", {ipv4_tcp(host, 40001, web, 8443, 1, 0, kTcpSyn)}, ipv4_tcp(host, 40001, web, 8443, 2, 1, kTcpAck)},
      {"udp datagrams", {ipv4_udp(host, 50000, web, 40000, 200)}, ipv4_udp(host, 50000, web, 40000, 200)},
  };
}

TEST(KnownFlowAllocations, KnownFlowPacketsAllocateNothing) {
  for (const Flow& f : flows()) {
    SCOPED_TRACE(f.name);
    Pipeline p;
    // The counter counts: a new flow's entry is allocated.
    const std::uint64_t before_first = testing::this_thread_allocations();
    EXPECT_EQ(p.run(f.warm_up.front()), core::Verdict::Accept);
    EXPECT_GT(testing::this_thread_allocations(), before_first);
    for (std::size_t i = 1; i < f.warm_up.size(); ++i) p.run(f.warm_up[i]);
    // Buffers reach their working size.
    for (int i = 0; i < 4; ++i) p.run(f.later);

    const std::uint64_t before = testing::this_thread_allocations();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(p.run(f.later), core::Verdict::Accept);
    EXPECT_EQ(testing::this_thread_allocations() - before, 0u);
  }
}

// A ClientHello's fingerprints build their lists and texts in buffers the
// thread keeps: after the first hello, each fingerprint allocates only the
// text it returns.
TEST(KnownFlowAllocations, HelloFingerprintsAllocateOnlyTheirResult) {
  protocol::test::ClientHello ch;
  ch.ciphers.clear();
  for (std::uint16_t c = 0xc000; c < 0xc020; ++c) ch.ciphers.push_back(c);
  using protocol::test::Ext;
  ch.extensions = {Ext::sni("alloc.example"), Ext::groups({0x001D, 0x0017, 0x0018, 0x0019}), Ext::point_formats({0}),
                   Ext::sigalgs({0x0804, 0x0403, 0x0503, 0x0603}), Ext::versions({0x0304, 0x0303}),
                   Ext::alpn({"h2", "http/1.1"})};
  const auto record = ch.record();
  const auto ja3 = protocol::tls_record_ja3(record);
  const auto ja4 = protocol::tls_record_ja4(record);
  ASSERT_TRUE(ja3 && ja4);
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t before = testing::this_thread_allocations();
    const auto again3 = protocol::tls_record_ja3(record);
    EXPECT_EQ(testing::this_thread_allocations() - before, 1u);
    EXPECT_EQ(again3, ja3);
    const std::uint64_t before4 = testing::this_thread_allocations();
    const auto again4 = protocol::tls_record_ja4(record);
    EXPECT_EQ(testing::this_thread_allocations() - before4, 1u);
    EXPECT_EQ(again4, ja4);
  }
}

// Each packet in the reused slot is judged on its own payload, never on a
// buffer an earlier packet left there.
TEST(KnownFlowAllocations, ReusedSlotCarriesEachPacketsOwnPayload) {
  Pipeline p;
  const V4 host{192, 168, 1, 5};
  const V4 web{93, 184, 216, 34};
  auto with_text = [&](std::uint16_t sport, const std::string& text) {
    PacketBytes pkt = ipv4_tcp(host, sport, web, 80, 1, 1, kTcpAck | kTcpPsh, text.size());
    std::copy(text.begin(), text.end(), pkt.end() - static_cast<std::ptrdiff_t>(text.size()));
    return pkt;
  };
  EXPECT_EQ(p.run(with_text(41000, "GET / HTTP/1.1\r\n\r\n")), core::Verdict::Accept);
  EXPECT_EQ(p.run(with_text(41001, "POST /x-exfil HTTP/1.1\r\n\r\n")), core::Verdict::Block);
  EXPECT_EQ(p.run(ipv4_tcp(host, 41002, web, 80, 1, 0, kTcpSyn)), core::Verdict::Accept);
  EXPECT_FALSE(p.slot.ctx.payload);
  EXPECT_EQ(p.run(with_text(41003, "GET /ok HTTP/1.1\r\n\r\n")), core::Verdict::Accept);
  ASSERT_TRUE(p.slot.ctx.payload);
  EXPECT_EQ(std::string(p.slot.ctx.payload->begin(), p.slot.ctx.payload->end()), "GET /ok HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace quarnel::interception
