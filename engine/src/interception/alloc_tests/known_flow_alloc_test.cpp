// The pump's work on a packet of a flow it already knows allocates nothing:
// the packet arrives in a reused slot (the enforcing back end's hand-over,
// which keeps the payload and text buffers of earlier packets), is enriched
// (the address, process and provenance tables, the packet analysis),
// evaluated against the flow table's cached verdict and looked up in the
// shaping cache. That holds for a flow the tables know nothing of and for
// one whose process, user, domain and provenance they all know.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/testing/packets.h"
#include "common/testing/scratch.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "core/packet_key.h"
#include "interception/packet_enrichment.h"
#include "interception/packet_pump.h"
#include "interception/windivert_recv.h"
#include "os/code_trust.h"
#include "os/conn_table.h"
#include "os/process_tree.h"
#include "protocol/tests/protocol_test_util.h"
#include "protocol/tls_fingerprint.h"
#include "pump_slot.h"
#include "thread_alloc_hook.h"

namespace quarnel::interception {
namespace {

using namespace common::testing;

struct Pipeline {
  core::EnforcerState enforcer;
  PumpContext pump;
  PumpState state;
  PumpPacket slot;

  // `sources` absent: tables that know nothing of any flow.
  explicit Pipeline(std::shared_ptr<EnrichmentSources> sources = nullptr) {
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

    config::UserRule by_process;  // decides the attributed flow: its entry keeps the rule's id
    by_process.id = by_process.name = "browser";
    by_process.rule_type = config::RuleAction::Allow;
    by_process.active = true;
    by_process.process_path = "*browser.exe";
    rules.push_back(std::move(by_process));
    auto list = std::make_shared<core::EngineRuleList>();
    list->store(std::move(rules));
    pump.engine = std::make_shared<core::PacketFilter>(4, list, std::nullopt, enforcer);

    if (!sources) sources = alloc_testing::empty_enrichment_sources();
    pump.enrichment = make_packet_enrichment(std::move(sources));
  }

  core::Verdict run(const PacketBytes& packet) {
    return alloc_testing::run_through_pump(pump, state, slot, packet);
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

// The sources of a machine where a signed browser (process 400, user
// "alice") holds the connection 192.168.1.5:40000 -> 93.184.216.34:443, the
// address was answered for "www.example-shop.com", and the provenance of the
// process and its executable can be looked up: everything the enrichment
// can learn of the flow.
struct AttributedMachine {
  common::testing::ScratchDir dir;
  const std::string browser = (dir / "browser.exe").string();
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<os::FakeConnectionTables> tables = std::make_shared<os::FakeConnectionTables>();
  std::shared_ptr<os::FakeProcessTree> tree = std::make_shared<os::FakeProcessTree>();
  std::shared_ptr<os::SimulatedCodeTrust> trust = std::make_shared<os::SimulatedCodeTrust>();
  std::shared_ptr<process::ProvenanceResolver> resolver = std::make_shared<process::ProvenanceResolver>(
      std::make_shared<process::CodeSignatureChecker>(trust), std::make_shared<process::ProcessProvenance>(tree),
      clock);
  std::shared_ptr<EnrichmentSources> sources = std::make_shared<EnrichmentSources>();

  AttributedMachine() {
    common::testing::write_text_file(browser, "MZ");
    tree->add(400, 4, browser);
    trust->set_embedded(browser, os::kTrustSuccess);
    os::ConnTableSnapshot snap;
    os::TcpTableRow row;
    row.state = os::TcpState::Established;
    row.local = endpoint({192, 168, 1, 5}, 40000);
    row.remote = endpoint({93, 184, 216, 34}, 443);
    row.pid = 400;
    snap.tcp4 = std::vector<os::TcpTableRow>{row};
    tables->set_snapshot(std::move(snap));
    tables->set_process(400, browser, "alice");

    sources->ra_store = std::make_shared<core::RaObservationStore>();
    auto domains = std::make_shared<core::IpDomainMap>(clock, 2);
    domains->insert(config::IpAddress::v4(93, 184, 216, 34), common::SharedText("www.example-shop.com"), 400);
    sources->ip_domains = domains;
    auto pid_table = std::make_shared<PidTupleTable>();
    pid_tuple_poll_once(*pid_table, *tables, clock->mono_ns(), {}, provenance_prefetch_observer(resolver));
    sources->pid_table = pid_table;
    sources->provenance = resolver;
    sources->clock = clock;
    sources->own_exe = std::nullopt;
    sources->analysis = std::make_shared<protocol::PacketAnalysis>(clock);
  }

  static os::TableEndpoint endpoint(V4 a, std::uint16_t port) {
    os::TableEndpoint e;
    e.family = os::AddrFamily::V4;
    std::copy(a.begin(), a.end(), e.addr.begin());
    e.port = port;
    return e;
  }
};

// A TCP segment of the attributed connection carrying `payload`.
PacketBytes browser_segment(std::uint32_t seq, const std::vector<std::uint8_t>& payload) {
  PacketBytes pkt = ipv4_tcp({192, 168, 1, 5}, 40000, {93, 184, 216, 34}, 443, seq, 1, kTcpAck | kTcpPsh, payload.size());
  std::copy(payload.begin(), payload.end(), pkt.end() - static_cast<std::ptrdiff_t>(payload.size()));
  return pkt;
}

// A TLS application-data record of 600 bytes that look like ciphertext.
std::vector<std::uint8_t> application_data() {
  std::vector<std::uint8_t> rec = {0x17, 0x03, 0x03, 0x02, 0x53};
  std::uint32_t x = 0x9e3779b9u;
  while (rec.size() < 600) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rec.push_back(static_cast<std::uint8_t>(x));
  }
  return rec;
}

TEST(KnownFlowAllocations, AttributedFlowWithDomainAllocatesNothing) {
  AttributedMachine machine;
  // The provenance worker's answers, as its thread would have written them
  // before the packets came.
  machine.resolver->run_pending();
  Pipeline p(machine.sources);

  protocol::test::ClientHello ch;
  using protocol::test::Ext;
  ch.extensions = {Ext::sni("www.example-shop.com"), Ext::groups({0x001D, 0x0017}), Ext::sigalgs({0x0804, 0x0403}),
                   Ext::versions({0x0304, 0x0303}), Ext::alpn({"h2", "http/1.1"})};
  const auto hello = ch.record();
  EXPECT_EQ(p.run(ipv4_tcp({192, 168, 1, 5}, 40000, {93, 184, 216, 34}, 443, 1, 0, kTcpSyn)), core::Verdict::Accept);
  EXPECT_EQ(p.run(browser_segment(2, {hello.begin(), hello.end()})), core::Verdict::Accept);
  ASSERT_EQ(p.slot.ctx.meta.tls_sni(), "www.example-shop.com");
  machine.resolver->run_pending();  // the executable's facts, asked for by the first packets

  const auto data = application_data();
  std::uint32_t seq = 2 + static_cast<std::uint32_t>(hello.size());
  for (int i = 0; i < 4; ++i, seq += static_cast<std::uint32_t>(data.size())) p.run(browser_segment(seq, data));

  // Everything is known of the flow: each packet's context is attributed,
  // named and carries its provenance.
  const core::PacketContext& ctx = p.slot.ctx;
  EXPECT_EQ(ctx.pid, 400u);
  EXPECT_EQ(ctx.process_path, machine.browser);
  EXPECT_EQ(ctx.user_name, "alice");
  EXPECT_EQ(ctx.domain, "www.example-shop.com");
  EXPECT_EQ(ctx.meta.code_signed, true);
  EXPECT_EQ(ctx.meta.suspicious_lineage, false);
  // Decided by the rule on the first packet, again when the hello brought
  // the name and the protocol; from here on, answered from the flow's entry.
  const std::uint64_t decided = p.pump.engine->hit_count("browser");
  EXPECT_GE(decided, 1u);

  std::vector<PacketBytes> later;  // made before counting
  for (int i = 0; i < 200; ++i, seq += static_cast<std::uint32_t>(data.size())) later.push_back(browser_segment(seq, data));
  const std::uint64_t before = testing::this_thread_allocations();
  for (const auto& packet : later) ASSERT_EQ(p.run(packet), core::Verdict::Accept);
  EXPECT_EQ(testing::this_thread_allocations() - before, 0u);
  EXPECT_EQ(p.pump.engine->hit_count("browser"), decided);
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
