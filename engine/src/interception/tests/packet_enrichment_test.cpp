#include "interception/packet_enrichment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "common/file_read.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/packets.h"
#include "common/testing/project_file.h"
#include "common/testing/scratch.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "core/packet_key.h"
#include "interception/tests/test_support.h"
#include "interception/windivert_recv.h"

namespace quarnel::interception {
namespace {

using namespace std::chrono_literals;
using common::testing::PacketBytes;
using common::testing::ScratchDir;
using common::testing::write_text_file;
using config::Direction;
using config::Protocol;
using testing::ctx_of;
using testing::ip;

PacketBytes tcp_payload(common::testing::V4 src, std::uint16_t sport, common::testing::V4 dst, std::uint16_t dport,
                        std::string_view payload, std::uint8_t flags = common::testing::kTcpPsh | common::testing::kTcpAck) {
  PacketBytes t = common::testing::tcp_segment(sport, dport, 1000, 1, flags);
  t.insert(t.end(), payload.begin(), payload.end());
  return common::testing::ipv4(src, dst, 6, t);
}

PacketBytes udp_payload(common::testing::V4 src, std::uint16_t sport, common::testing::V4 dst, std::uint16_t dport,
                        const PacketBytes& payload) {
  PacketBytes u = common::testing::udp_datagram(sport, dport);
  u.insert(u.end(), payload.begin(), payload.end());
  common::testing::put_be16(&u[4], static_cast<std::uint16_t>(u.size()));
  return common::testing::ipv4(src, dst, 17, u);
}

// A DNS query for example.com, type A.
PacketBytes dns_query() {
  PacketBytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"example", "com"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// A Router Advertisement from fe80::1 with one RDNSS server.
PacketBytes router_advertisement() {
  PacketBytes m = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 25, 3, 0, 0, 0, 0, 0x0e, 0x10};
  const auto dns = ip("2001:db8::53");
  m.insert(m.end(), dns.bytes.begin(), dns.bytes.end());
  PacketBytes p = common::testing::ipv6(58, m);
  const auto src = ip("fe80::1");
  std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
  return p;
}

// One UDP datagram of 64 payload bytes in two IPv4 fragments.
std::pair<PacketBytes, PacketBytes> fragmented_udp(common::testing::V4 src, common::testing::V4 dst) {
  PacketBytes whole = common::testing::udp_datagram(40100, 5000, 64);
  PacketBytes first(whole.begin(), whole.begin() + 40);
  PacketBytes second(whole.begin() + 40, whole.end());
  PacketBytes a = common::testing::ipv4(src, dst, 17, first, 0x2000);  // MF, offset 0
  PacketBytes b = common::testing::ipv4(src, dst, 17, second, 0x0005);  // offset 40
  a[4] = b[4] = 0x77;  // same identification
  return {a, b};
}

os::TableEndpoint endpoint(std::string_view addr, std::uint16_t port) {
  const auto a = ip(addr);
  os::TableEndpoint e;
  e.family = a.is_v4() ? os::AddrFamily::V4 : os::AddrFamily::V6;
  std::copy(a.bytes.begin(), a.bytes.end(), e.addr.begin());
  e.port = port;
  return e;
}

// The platform as the fakes answer it: connection tables naming three
// processes, a process tree (winword.exe -> cmd.exe -> x.exe), a code-trust
// simulation, download marks beside the executables, and domain maps.
struct EnrichmentFixture : ::testing::Test {
  ScratchDir dir;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<os::FakeConnectionTables> tables = std::make_shared<os::FakeConnectionTables>();
  std::shared_ptr<os::FakeProcessTree> tree = std::make_shared<os::FakeProcessTree>();
  std::shared_ptr<os::SimulatedCodeTrust> trust = std::make_shared<os::SimulatedCodeTrust>();
  std::shared_ptr<process::ProvenanceResolver> resolver = std::make_shared<process::ProvenanceResolver>(
      std::make_shared<process::CodeSignatureChecker>(trust, 2), std::make_shared<process::ProcessProvenance>(tree, 2),
      clock);
  std::shared_ptr<EnrichmentSources> sources = std::make_shared<EnrichmentSources>();
  std::shared_ptr<core::IpDomainMap> ip_domains = std::make_shared<core::IpDomainMap>(clock, 2);
  std::shared_ptr<core::PidDomainMap> pid_domains = std::make_shared<core::PidDomainMap>(2);
  std::shared_ptr<PidTupleTable> pid_table = std::make_shared<PidTupleTable>();
  std::string word, cmd, x, browser, own;

  void SetUp() override {
    word = (dir / "winword.exe").string();
    cmd = (dir / "cmd.exe").string();
    x = (dir / "x.exe").string();
    browser = (dir / "browser.exe").string();
    own = (dir / "quarnel.exe").string();
    for (const auto& p : {word, cmd, x, browser, own}) write_text_file(p, "MZ");
    write_text_file(x + ":Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
    trust->set_embedded(browser, os::kTrustSuccess);
    tree->add(100, 4, word);
    tree->add(200, 100, cmd);
    tree->add(300, 200, x);
    tree->add(400, 4, browser);

    sources->ra_store = std::make_shared<core::RaObservationStore>();
    sources->ip_domains = ip_domains;
    sources->pid_domains = pid_domains;
    sources->pid_table = pid_table;
    sources->provenance = resolver;
    sources->clock = clock;
    sources->own_exe = normalize_exe_path(own);
  }

  void set_tables(std::vector<os::TcpTableRow> tcp4, std::vector<os::UdpTableRow> udp4,
                  std::vector<os::TcpTableRow> tcp6 = {}) {
    os::ConnTableSnapshot snap;
    snap.tcp4 = std::move(tcp4);
    snap.udp4 = std::move(udp4);
    snap.tcp6 = std::move(tcp6);
    tables->set_snapshot(std::move(snap));
    tables->set_process(100, word, "bob");
    tables->set_process(200, cmd, "bob");
    tables->set_process(300, x, "bob");
    tables->set_process(400, browser, "alice");
    tables->set_process(500, own, "SYSTEM");
  }

  // One poll of the PID-tuple poller, prefetching provenance as the engine
  // wires it, and the resolver's worker run to the end of its queue.
  void poll_and_resolve() {
    pid_tuple_poll_once(*pid_table, *tables, clock->mono_ns(), {}, provenance_prefetch_observer(resolver));
    resolver->run_pending();
  }

  core::PacketContext enrich(std::span<const std::uint8_t> data, core::PacketContext ctx) {
    enrich_packet(*sources, data, ctx);
    return ctx;
  }
};

TEST_F(EnrichmentFixture, DomainFromAddressThenProcess) {
  ip_domains->insert(ip("93.184.216.34"), std::make_shared<const std::string>("example.com"), 100);
  pid_domains->insert(200, std::make_shared<const std::string>("pid.example"), nullptr);

  common::testing::LogCapture logs;
  auto c = ctx_of("192.168.1.5", 40000, "93.184.216.34", 443);
  EXPECT_EQ(enrich({}, c).domain, "example.com");  // no pid: any process's entry
  c.pid = 100;
  EXPECT_EQ(enrich({}, c).domain, "example.com");
  c.pid = 200;  // another process: the process map instead
  EXPECT_EQ(enrich({}, c).domain, "pid.example");
  c.pid = 999;
  EXPECT_EQ(enrich({}, c).domain, std::nullopt);
  c.domain = "given.example";  // already known: no look-up
  EXPECT_EQ(enrich({}, c).domain, "given.example");
  EXPECT_EQ(logs.count("[quarnel_engine::interception::pump] trace: IP->domain enrichment dst=93.184.216.34 domain=example.com"), 2u);
  EXPECT_EQ(logs.count("[quarnel_engine::interception::pump] trace: PID→domain enrichment pid=200 domain=pid.example"), 1u);

  // Age: 1,799 whole seconds count, 1,800 do not.
  c.domain.reset();
  c.pid.reset();
  clock->advance(1799s);
  EXPECT_EQ(enrich({}, c).domain, "example.com");
  clock->advance(1s);
  EXPECT_EQ(enrich({}, c).domain, std::nullopt);

  // Without a process map step 2b is skipped.
  sources->pid_domains = nullptr;
  c.pid = 200;
  EXPECT_EQ(enrich({}, c).domain, std::nullopt);
}

TEST_F(EnrichmentFixture, ProcessFromTuplesIgnoringOurOwnPrograms) {
  set_tables({{os::TcpState::Established, endpoint("192.168.1.5", 40000), endpoint("93.184.216.34", 443), 400},
              {os::TcpState::Established, endpoint("192.168.1.5", 40001), endpoint("93.184.216.34", 443), 500},
              {os::TcpState::Established, endpoint("192.168.1.5", 40002), endpoint("93.184.216.34", 443), 600}},
             {});
  tables->set_process(600, std::nullopt, "carol");
  pid_tuple_poll_once(*pid_table, *tables, clock->mono_ns());

  auto out = enrich({}, ctx_of("192.168.1.5", 40000, "93.184.216.34", 443));
  EXPECT_EQ(out.pid, 400u);
  EXPECT_EQ(out.process_path, browser);
  EXPECT_EQ(out.user_name, "alice");

  // Inbound: the local end is the destination.
  auto in = ctx_of("93.184.216.34", 443, "192.168.1.5", 40000);
  in.direction = Direction::Inbound;
  EXPECT_EQ(enrich({}, in).pid, 400u);

  // A hit on our own program leaves everything untouched.
  auto mine = ctx_of("192.168.1.5", 40001, "93.184.216.34", 443);
  mine.user_name = "kept";
  out = enrich({}, mine);
  EXPECT_EQ(out.pid, std::nullopt);
  EXPECT_EQ(out.process_path, std::nullopt);
  EXPECT_EQ(out.user_name, "kept");

  // A hit without an image path gives the id and user only.
  out = enrich({}, ctx_of("192.168.1.5", 40002, "93.184.216.34", 443));
  EXPECT_EQ(out.pid, 600u);
  EXPECT_EQ(out.process_path, std::nullopt);
  EXPECT_EQ(out.user_name, "carol");

  // A packet that already has a process id is not looked up.
  auto known = ctx_of("192.168.1.5", 40000, "93.184.216.34", 443);
  known.pid = 7;
  EXPECT_EQ(enrich({}, known).process_path, std::nullopt);
}

TEST_F(EnrichmentFixture, ProvenanceArrivesOnceTheResolverHasAnswered) {
  auto c = ctx_of("192.168.1.5", 40000, "93.184.216.34", 443);
  c.pid = 300;
  // First sighting: the path and the facts that need files are unknown,
  // and the packet path has not read a file or taken a snapshot.
  auto first = enrich({}, c);
  EXPECT_EQ(first.process_path, std::nullopt);
  EXPECT_EQ(first.meta.suspicious_lineage, std::nullopt);
  EXPECT_EQ(tree->snapshot_calls(), 0u);
  EXPECT_EQ(tree->image_path_calls(), 0u);

  resolver->run_pending();  // the image path is known now; its file facts are asked for
  auto second = enrich({}, c);
  EXPECT_EQ(second.process_path, x);
  EXPECT_EQ(second.meta.suspicious_lineage, true);  // x.exe <- cmd.exe <- winword.exe
  EXPECT_EQ(second.meta.unusual_location, false);   // pure path tests need no resolver
  EXPECT_EQ(second.meta.containerized_unattributed, false);
  EXPECT_EQ(second.meta.from_internet, std::nullopt);
  resolver->run_pending();
  auto third = enrich({}, c);
  EXPECT_EQ(third.meta.from_internet, true);
  EXPECT_EQ(third.meta.code_signed, false);

  // A path given by the back end; a process id 0 has no lineage.
  auto vm = ctx_of("192.168.1.5", 40000, "93.184.216.34", 443);
  vm.pid = 0;
  vm.process_path = "C:\\Windows\\Temp\\vmmem";
  auto out = enrich({}, vm);
  EXPECT_EQ(out.meta.suspicious_lineage, false);
  EXPECT_EQ(out.meta.unusual_location, true);
  EXPECT_EQ(out.meta.containerized_unattributed, true);
}

TEST_F(EnrichmentFixture, EmptyDataSkipsPacketStepsButNotProcessSteps) {
  auto c = ctx_of("192.168.1.5", 40000, "93.184.216.34", 443);
  c.pid = 400;
  c.process_path = browser;
  resolver->prefetch(400, browser);
  resolver->run_pending();
  auto out = enrich({}, c);
  EXPECT_EQ(out.meta.code_signed, true);
  EXPECT_EQ(out.meta.suspicious_lineage, false);
  EXPECT_EQ(out.meta.ip_ttl, std::nullopt);
  EXPECT_EQ(out.meta.l7_protocol, std::nullopt);
  EXPECT_EQ(sources->ra_store->total, 0u);
}

// A flow's later packets take what the tables answered for its first from
// the memo, asking nothing; any write to a table, and any answer ageing out,
// makes the next packet ask again, so every packet gets what asking would
// have given it.
TEST_F(EnrichmentFixture, LaterPacketsOfAFlowTakeTheMemoUntilATableChanges) {
  set_tables({{os::TcpState::Established, endpoint("192.168.1.5", 40000), endpoint("93.184.216.34", 443), 400}}, {});
  ip_domains->insert(ip("93.184.216.34"), std::make_shared<const std::string>("example.com"), 400);
  poll_and_resolve();  // the provenance of the listed process is known before its packets
  const auto bare = ctx_of("192.168.1.5", 40000, "93.184.216.34", 443);
  const std::shared_ptr<EnrichmentMemo> memo = sources->memo;

  struct Expect {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> user, domain;
    std::optional<bool> code_signed;
  };
  struct Step {
    const char* what;
    std::function<void()> change;  // none: nothing changes
    bool asks;
    Expect expect;
  };
  const std::vector<Step> steps = {
      {"the flow's first packet", nullptr, true, {400u, "alice", "example.com", true}},
      {"nothing changed", nullptr, false, {400u, "alice", "example.com", true}},
      {"again", nullptr, false, {400u, "alice", "example.com", true}},
      {"a new name for the address",
       [&] { ip_domains->insert(ip("93.184.216.34"), std::make_shared<const std::string>("new.example"), 400); },
       true, {400u, "alice", "new.example", true}},
      {"another address's name", [&] { ip_domains->insert(ip("10.1.1.1"), nullptr, 1); }, true,
       {400u, "alice", "new.example", true}},
      {"a poll that moves the connection to another process",
       [&] {
         set_tables(
             {{os::TcpState::Established, endpoint("192.168.1.5", 40000), endpoint("93.184.216.34", 443), 100}}, {});
         pid_tuple_poll_once(*pid_table, *tables, clock->mono_ns());
       },
       true, {100u, "bob", "new.example", std::nullopt}},
      {"the resolver answers for the new executable", [&] { resolver->run_pending(); }, true,
       {100u, "bob", "new.example", false}},
      {"nothing changed", nullptr, false, {100u, "bob", "new.example", false}},
      {"the provenance answers fall due for a refresh", [&] { clock->advance(10s); }, true,
       {100u, "bob", "new.example", false}},
      {"the refresh is queued: nothing to ask until it is answered", nullptr, false,
       {100u, "bob", "new.example", false}},
      {"the name ages out", [&] { clock->advance(1800s); }, true, {100u, "bob", std::nullopt, false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change) step.change();
    const std::uint64_t asks = memo->asks();
    const auto out = enrich({}, bare);
    EXPECT_EQ(memo->asks() - asks, step.asks ? 1u : 0u);
    EXPECT_EQ(out.pid, step.expect.pid);
    EXPECT_EQ(out.user_name, step.expect.user);
    EXPECT_EQ(out.domain, step.expect.domain);
    EXPECT_EQ(out.meta.code_signed, step.expect.code_signed);
    // Whatever the memo gave equals what the tables give when asked.
    sources->memo = nullptr;
    const auto direct = enrich({}, bare);
    sources->memo = memo;
    EXPECT_EQ(direct.pid, out.pid);
    EXPECT_EQ(direct.process_path, out.process_path);
    EXPECT_EQ(direct.user_name, out.user_name);
    EXPECT_EQ(direct.domain, out.domain);
    EXPECT_EQ(direct.meta.code_signed, out.meta.code_signed);
    EXPECT_EQ(direct.meta.from_internet, out.meta.from_internet);
    EXPECT_EQ(direct.meta.suspicious_lineage, out.meta.suspicious_lineage);
    EXPECT_EQ(direct.meta.unusual_location, out.meta.unusual_location);
  }
}

TEST_F(EnrichmentFixture, FragmentsAreClassifiedWholeWhileStreamStepsSeeTheFragment) {
  const auto [a, b] = fragmented_udp({10, 9, 8, 7}, {203, 0, 113, 77});
  auto c = ctx_of("10.9.8.7", 40100, "203.0.113.77", 5000, Protocol::Udp);
  enrich(a, c);
  // A later fragment on its own is never classified; completing the
  // datagram classifies the whole.
  auto second = enrich(b, c);
  EXPECT_EQ(second.meta.ip_fragmented, true);
  EXPECT_EQ(second.meta.ip_protocol, 17);
  EXPECT_TRUE(second.meta.l7_protocol.has_value());  // classified on the whole datagram
}

// The mixed traffic of a capture (TLS, HTTP, DNS, SSH, UDP noise, IPv6,
// fragments and a router advertisement) through the pump with the
// enrichment wired: every packet of a local process carries domain,
// process, provenance and classification facts before it is evaluated.
TEST_F(EnrichmentFixture, EveryPumpedPacketOfMixedTrafficCarriesItsEnrichment) {
  struct Flow {
    std::string src, dst;
    std::uint16_t sport, dport;
    Protocol proto;
    std::uint32_t pid;
    std::string domain;
  };
  const std::vector<Flow> flows = {
      {"192.168.1.10", "93.184.216.34", 50000, 443, Protocol::Tcp, 400, "example.com"},
      {"192.168.1.10", "93.184.216.35", 50001, 80, Protocol::Tcp, 300, "example.org"},
      {"192.168.1.10", "8.8.8.8", 53000, 53, Protocol::Udp, 200, "dns.google"},
      {"192.168.1.10", "198.51.100.7", 50002, 22, Protocol::Tcp, 100, "ssh.example"},
      {"192.168.1.10", "203.0.113.9", 40000, 9999, Protocol::Udp, 300, "noise.example"},
      {"2001:db8::1", "2001:db8::2", 50003, 443, Protocol::Tcp, 400, "v6.example"},
      {"192.168.1.10", "203.0.113.10", 40100, 5000, Protocol::Udp, 200, "frag.example"},
  };
  std::vector<os::TcpTableRow> tcp4, tcp6;
  std::vector<os::UdpTableRow> udp4;
  for (const auto& f : flows) {
    ip_domains->insert(ip(f.dst), std::make_shared<const std::string>(f.domain), f.pid);
    if (f.proto == Protocol::Udp)
      udp4.push_back({endpoint(f.src, f.sport), f.pid});
    else if (ip(f.src).is_v4())
      tcp4.push_back({os::TcpState::Established, endpoint(f.src, f.sport), endpoint(f.dst, f.dport), f.pid});
    else
      tcp6.push_back({os::TcpState::Established, endpoint(f.src, f.sport), endpoint(f.dst, f.dport), f.pid});
  }
  set_tables(tcp4, udp4, tcp6);
  poll_and_resolve();  // the poller sees the connections and prefetches their provenance
  resolver->run_pending();

  const auto hello = common::read_file_bytes(
      common::testing::project_file("engine/src/protocol/tests/data/openssl_client_hello.bin"), 4096);
  ASSERT_TRUE(hello) << hello.error().full_text();
  const std::string http = "GET /index.html HTTP/1.1\r\nHost: example.org\r\nUser-Agent: curl/8.0\r\n\r\n";
  const auto [frag_a, frag_b] = fragmented_udp({192, 168, 1, 10}, {203, 0, 113, 10});
  PacketBytes v6 = common::testing::ipv6(6, common::testing::tcp_segment(50003, 443, 1, 0, common::testing::kTcpSyn));
  PacketBytes noise(48);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::vector<PacketBytes> capture = {
      common::testing::ipv4_tcp({192, 168, 1, 10}, 50000, {93, 184, 216, 34}, 443, 1, 0, common::testing::kTcpSyn),
      tcp_payload({192, 168, 1, 10}, 50000, {93, 184, 216, 34}, 443,
                  std::string_view(reinterpret_cast<const char*>(hello->data()), hello->size())),
      tcp_payload({192, 168, 1, 10}, 50001, {93, 184, 216, 35}, 80, http),
      udp_payload({192, 168, 1, 10}, 53000, {8, 8, 8, 8}, 53, dns_query()),
      tcp_payload({192, 168, 1, 10}, 50002, {198, 51, 100, 7}, 22, "SSH-2.0-OpenSSH_9.2p1\r\n"),
      udp_payload({192, 168, 1, 10}, 40000, {203, 0, 113, 9}, 9999, noise),
      v6,
      frag_a,
      frag_b,
      router_advertisement(),
  };

  auto rules = std::make_shared<core::EngineRuleList>();
  core::EnforcerState enforcer;
  PumpContext pump;
  pump.engine = std::make_shared<core::PacketFilter>(2, rules, std::nullopt, enforcer, clock);
  pump.clock = clock;
  pump.enrichment = make_packet_enrichment(sources);
  PumpState state;

  std::size_t local_packets = 0, forwarded = 0;
  for (std::size_t i = 0; i < capture.size(); ++i) {
    const PacketBytes& bytes = capture[i];
    const auto key = core::parse_packet_flow_key(bytes);
    if (!key) {
      // A later fragment has no transport header: the receive thread
      // forwards it without evaluation, so it never reaches the pump.
      EXPECT_EQ(i, 8u);
      ++forwarded;
      continue;
    }
    os::DivertAddress addr;
    const bool local = key->src.ip == ip("192.168.1.10") || key->src.ip == ip("2001:db8::1");
    addr.set(os::DivertAddress::kOutbound, local);
    PumpPacket p;
    p.packet_id = i;
    p.data = bytes;
    p.ctx = prefill_context(*key, bytes, addr, true);
    pump_process_packet(pump, state, p);
    const core::PacketContext& ctx = p.ctx;

    EXPECT_TRUE(ctx.meta.ip_ttl.has_value()) << i;         // header fields
    EXPECT_TRUE(ctx.meta.l7_protocol.has_value()) << i;    // classification
    const std::map<std::size_t, std::string_view> named = {{2, "Http"}, {3, "Dns"}, {4, "Ssh"}};
    if (auto it = named.find(i); it != named.end()) {
      EXPECT_EQ(core::l7_protocol_text(ctx.meta.l7_protocol), it->second) << i;
    }
    if (!local) continue;
    ++local_packets;
    const Flow* flow = nullptr;
    for (const auto& f : flows)
      if (ip(f.src) == key->src.ip && f.sport == key->src.port) flow = &f;
    ASSERT_NE(flow, nullptr) << i;
    EXPECT_EQ(ctx.domain, flow->domain) << i;
    EXPECT_EQ(ctx.pid, flow->pid) << i;
    ASSERT_TRUE(ctx.process_path) << i;
    EXPECT_TRUE(ctx.user_name) << i;
    EXPECT_TRUE(ctx.meta.from_internet.has_value()) << i;
    EXPECT_TRUE(ctx.meta.unusual_location.has_value()) << i;
    EXPECT_TRUE(ctx.meta.code_signed.has_value()) << i;
    EXPECT_TRUE(ctx.meta.containerized_unattributed.has_value()) << i;
    EXPECT_TRUE(ctx.meta.suspicious_lineage.has_value()) << i;
    EXPECT_EQ(ctx.meta.code_signed, *ctx.process_path == browser) << i;
    EXPECT_EQ(ctx.meta.from_internet, *ctx.process_path == x) << i;
    EXPECT_EQ(ctx.meta.suspicious_lineage, flow->pid == 200 || flow->pid == 300) << i;
  }
  EXPECT_EQ(forwarded, 1u);
  EXPECT_EQ(local_packets, capture.size() - 2);  // all but the advertisement and the forwarded fragment
  EXPECT_EQ(sources->ra_store->total, 1u);
  EXPECT_EQ(sources->ra_store->observations.back().rdnss, std::vector<config::IpAddress>{ip("2001:db8::53")});
  EXPECT_EQ(resolver->run_pending(), 0u);  // nothing was left for the worker
}

TEST(SystemEnrichmentSources, TheEnginesOwnMapsAndAWorkingResolver) {
  auto ra = std::make_shared<core::RaObservationStore>();
  auto table = std::make_shared<PidTupleTable>();
  auto maps = std::make_shared<core::DomainMaps>();
  auto with_etw = system_enrichment_sources(ra, table, maps, true);
  EXPECT_EQ(with_etw->ra_store, ra);
  EXPECT_EQ(with_etw->pid_table, table);
  EXPECT_EQ(with_etw->ip_domains.get(), &maps->ip);
  EXPECT_EQ(with_etw->pid_domains.get(), &maps->pid);
  EXPECT_EQ(system_enrichment_sources(ra, table, maps, false)->pid_domains, nullptr);
  // The sources keep the maps alive on their own.
  const std::weak_ptr<core::DomainMaps> held = maps;
  maps.reset();
  EXPECT_FALSE(held.expired());

  // The resolver answers for this very process from /proc, off the packet path.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  std::optional<process::ProcessFacts> facts;
  while (!(facts = with_etw->provenance->process_facts(self)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(facts);
  ASSERT_TRUE(facts->image_path);
  EXPECT_EQ(*facts->image_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(facts->suspicious_lineage);
}

}  // namespace
}  // namespace quarnel::interception
