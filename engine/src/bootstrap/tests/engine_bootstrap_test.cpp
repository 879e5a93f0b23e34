#include "bootstrap/engine_bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bootstrap/tests/engine_runtime.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "dns/codec.h"
#include "dns/domain_set.h"
#include "dns/tests/dns_client.h"
#include "common/testing/packets.h"
#include "common/testing/router_adverts.h"
#include "interception/capture_mode.h"
#include "interception/capture_state.h"
#include "interception/windivert_loader.h"
#include "os/divert_sim.h"
#include "persist/rules_store.h"

namespace quarnel::bootstrap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::testing::LogCapture;
using testing::Runtime;

class NoFeeds final : public IocFeedRefresher {
 public:
  Task<IocRefreshSummary> refresh() override { co_return IocRefreshSummary{}; }
};

bool udp_port_free(std::uint16_t port) {
  asio::io_context ctx;
  asio::ip::udp::socket s(ctx);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

class EngineBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_scratch_machine(env_, dir_.path());
    cfg_ = testing::loopback_engine_config(dir_.path());
  }

  EngineBootstrapDeps deps() {
    EngineBootstrapDeps d;
    d.load_config = [this] { return cfg_; };
    d.is_process_elevated = [] { return false; };
    d.detect_vpn = [] { return std::optional<platform::VpnDnsAdapter>{}; };
    d.new_ioc_registry = [this](std::vector<config::StartupCustomFeed> feeds) {
      registry_feeds_ = feeds.size();
      return std::make_shared<NoFeeds>();
    };
    d.tables = std::make_shared<os::FakeConnectionTables>();
    d.dns_server.on_listening = [this](std::string_view transport, std::string_view ip, std::uint16_t port) {
      std::lock_guard lock(mu_);
      if (transport == "udp" && ip == "127.0.0.1") udp_port_ = port;
    };
    return d;
  }

  // The divert library where the engine looks for it, trusted; the shared
  // simulated device behind it. A verdict that comes late passes the packet,
  // so a slow pump on a loaded machine cannot turn an accept into a drop.
  os::DivertDevice& use_simulated_divert() {
    const auto program = dir_.path() / "program";
    std::filesystem::create_directories(program);
    const auto library = program / "libWinDivert.so";
    std::filesystem::copy_file(std::filesystem::path(QUARNEL_DIVERT_STANDIN_DIR) / "libWinDivert.so", library);
    env_.set("QUARNEL_PROGRAM_DIR", program.string());
    env_.set("QUARNEL_DISABLE_WINDIVERT", std::nullopt);
    interception::trust_windivert_digest_for_testing(interception::sha256_file_hex(library).value());
    cfg_.interception.windivert_fail_closed = false;
    return os::DivertDevice::instance();
  }

  // Stops the engines, then puts the device and the trusted digests back.
  static void stop_diverting_engines(os::DivertDevice& dev, std::initializer_list<EngineHandles*> engines) {
    for (EngineHandles* h : engines) EXPECT_TRUE(stop_engine(*h));
    EXPECT_TRUE(dev.wait_for_open_handles(0, common::testing::kHangGuard));
    interception::clear_trusted_windivert_digests_for_testing();
    dev.reset();
  }

  std::uint16_t wait_udp_port() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (udp_port_ != 0) return udp_port_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
  config::Config cfg_;
  std::mutex mu_;
  std::uint16_t udp_port_ = 0;
  std::size_t registry_feeds_ = 0;
};

config::UserRule rule(std::string id) {
  config::UserRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.rule_type = config::RuleAction::Block;
  r.active = true;
  r.priority = 5;
  return r;
}

// The index of the first line starting with `prefix`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return i;
  return std::string::npos;
}

TEST_F(EngineBootstrapTest, StartsWholeServesDnsOnLoopbackAndStopsCleanly) {
  LogCapture log(common::LogLevel::Info);
  Runtime runtime;
  common::CancellationToken cancel;
  auto rules = std::make_shared<core::EngineRuleList>();
  EngineHandles h = runtime.start(rules, cancel, deps());

  ASSERT_TRUE(h.initialised && h.initialised->load());
  ASSERT_TRUE(h.core);
  EXPECT_EQ(h.core->filter.shard_count(), 2u);
  EXPECT_EQ(h.core->filter.rules, rules);
  EXPECT_TRUE(h.dns_proxy_ok->load());
  EXPECT_EQ(h.dns_filtering_suppressed->load(), 0);
  EXPECT_FALSE(h.dns_redirect);  // port 0 is not managed: no pin, no guard tasks
  EXPECT_TRUE(h.key_rotation_events.has_value());
  EXPECT_EQ(h.run->threads_running(), 2u);  // the packet pump and key rotation
  EXPECT_GE(h.run->tasks_running(), 5u);    // cache pruner, IOC refresh, DNS server, flow tasks, sampler

  // The steps' lines, in order, the last one closing the start-up.
  const auto lines = log.lines();
  const std::vector<std::string> steps = {
      "[quarnel_engine::crypto::selftest] info: PQC self-test PASSED — all primitives operational elapsed_us=",
      "[quarnel_engine::bootstrap] info: rule store integrity: unsigned",
      "[quarnel_engine::bootstrap] warn: Quarnel is NOT running as Administrator. WinDivert enforcement and DNS proxy "
      "on port 53 require elevation. Falling back to monitoring-only mode.",
      "[quarnel_engine::bootstrap] info: Threat intelligence IOC registry started feeds=2 refresh_interval_secs=21600",
      "[quarnel_engine::bootstrap] warn: ETW DNS listener unavailable (",
      "[quarnel_engine::bootstrap] info: Key rotation scheduler started dsa_lifetime_days=365 cert_lifetime_days=730",
      "[quarnel_engine::bootstrap] info: Quarnel engine fully initialised",
  };
  std::size_t last = 0;
  for (const auto& step : steps) {
    const std::size_t at = find_line(lines, step);
    ASSERT_NE(at, std::string::npos) << step;
    EXPECT_GE(at, last) << step;
    last = at;
  }
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] info: Quarnel engine fully initialised"), 1u);
  EXPECT_EQ(registry_feeds_, 0u);

  // The server answers on loopback through the block lists.
  const std::uint16_t port = wait_udp_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(log.matching("[quarnel_engine::dns::proxy] info: Quarnel DNS Server starting...").size() >= 1, true);
  dns::replace_domain_set(*h.blocklist->user_list, {"blocked.example"});
  auto query = dns::serialize_message(dns::make_query(*dns::Name::from_text("blocked.example"), dns::RecordType::A, 0x4242));
  ASSERT_TRUE(query);
  auto reply = dns::testing::udp_exchange(port, *query);
  ASSERT_TRUE(reply);
  auto answer = dns::parse_message(*reply);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.id, 0x4242);
  EXPECT_EQ(answer->header.rcode, dns::ResponseCode::NXDomain);

  // A clean stop: every thread joined, every task ended, the listener gone.
  EXPECT_TRUE(stop_engine(h));
  EXPECT_EQ(h.run->threads_running(), 0u);
  EXPECT_EQ(h.run->tasks_running(), 0u);
  EXPECT_TRUE(udp_port_free(port));
  EXPECT_FALSE(dns::testing::udp_exchange(port, *query, 300ms));
  // The monitor channel closes, so the desktop's bridge ends, although the
  // core itself is still held here.
  ASSERT_TRUE(h.core);
  common::RecvStatus status = common::RecvStatus::Item;
  while (status == common::RecvStatus::Item) (void)runtime.monitor_rx.recv_for(2s, &status);
  EXPECT_EQ(status, common::RecvStatus::Closed);
}

TEST_F(EngineBootstrapTest, RulesFileReplacesTheCallersRulesAndWidenedCaptureIsSaid) {
  ASSERT_TRUE(persist::save_rules_toml(cfg_.rules_path, std::vector<config::UserRule>{rule("r1")}));
  cfg_.threat_intel.enabled = false;
  cfg_.key_rotation.enabled = false;
  cfg_.transport.enabled = true;
  auto widened = deps();
  widened.enforcer = std::make_shared<core::EnforcerState>();
  widened.enforcer->set_capture_switches({false, true, false});
  LogCapture log(common::LogLevel::Debug);
  Runtime runtime;
  common::CancellationToken cancel;
  auto rules = std::make_shared<core::EngineRuleList>();
  EngineHandles h = runtime.start(rules, cancel, widened);
  const auto lines = log.lines();
  EXPECT_NE(find_line(lines, "[quarnel_engine::bootstrap] debug: Threat intelligence IOC feeds disabled "
                             "(threat_intel.enabled = false)"),
            std::string::npos);
  EXPECT_NE(find_line(lines, "[quarnel_engine::bootstrap] debug: Key rotation scheduler disabled "
                             "(key_rotation.enabled = false)"),
            std::string::npos);
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] info: capture/handling settings widened by the user's Settings "
                      "toggle (config.toml OR flushed override) terminate_on_block=false capture_all_ip=true "
                      "capture_loopback=false"),
            1u);
  EXPECT_NE(find_line(lines, "[quarnel_engine::bootstrap] warn: transport.enabled = true in config but the QUIC PQC "
                             "transport server is not compiled in"),
            std::string::npos);
  EXPECT_FALSE(h.key_rotation_events.has_value());
  EXPECT_EQ(h.run->threads_running(), 1u);  // the packet pump alone
  auto loaded = rules->load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().id, "r1");
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] info: rule store integrity: verified"), 1u);
  EXPECT_TRUE(stop_engine(h));
  EXPECT_EQ(h.run->tasks_running(), 0u);
}

TEST_F(EngineBootstrapTest, TamperedRulesFileNeverReachesTheRules) {
  ASSERT_TRUE(persist::save_rules_toml(cfg_.rules_path, std::vector<config::UserRule>{rule("r1")}));
  auto text = common::testing::read_text_file(cfg_.rules_path);
  text.replace(text.find("r1"), 2, "r2");
  common::testing::write_text_file(cfg_.rules_path, text);
  cfg_.key_rotation.enabled = false;
  LogCapture log(common::LogLevel::Info);
  Runtime runtime;
  common::CancellationToken cancel;
  auto rules = std::make_shared<core::EngineRuleList>(std::vector<config::UserRule>{rule("caller")});
  EngineHandles h = runtime.start(rules, cancel, deps());
  EXPECT_EQ(log.count(fmt::format("[quarnel_engine::bootstrap] error: rule store ML-DSA-65 signature INVALID — "
                                  "refusing to load possibly-tampered rules; starting with an empty ruleset path=\"{}\"",
                                  cfg_.rules_path.string())),
            1u);
  auto kept = rules->load();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().id, "caller");
  EXPECT_TRUE(stop_engine(h));
}

TEST_F(EngineBootstrapTest, DeclineMarkerSuppressesFilteringWithoutALineWhenUnmanaged) {
  std::filesystem::create_directories(dir_.path() / "programdata" / "Quarnel");
  common::testing::write_text_file(dir_.path() / "programdata" / "Quarnel" / "dns-pin-declined", "");
  cfg_.key_rotation.enabled = false;
  LogCapture log(common::LogLevel::Info);
  Runtime runtime;
  common::CancellationToken cancel;
  auto d = deps();
  d.is_process_elevated = [] { return true; };
  d.redirect = nullptr;  // the engine's own self-test and marker reading
  cfg_.interception.windivert_monitor_mode = true;  // elevated, but no WFP enforcer thread
  EngineHandles h = runtime.start(std::make_shared<core::EngineRuleList>(), cancel, std::move(d));
  EXPECT_EQ(h.dns_filtering_suppressed->load(), 2);
  EXPECT_FALSE(h.dns_redirect);
  EXPECT_TRUE(log.matching("[quarnel::dns::filtering_inactive]").empty());
  EXPECT_TRUE(log.matching("[quarnel_engine::bootstrap] warn: Quarnel is NOT running as Administrator").empty());
  EXPECT_EQ(h.run->threads_running(), 1u);  // the packet pump alone
  EXPECT_TRUE(stop_engine(h));
}

// A VPN that owns DNS, with cooperation on: the start-up asks exactly one
// of the two ways to engage it (the injected one, else the engine's own
// probe of the VPN's resolver) and finishes either way.
TEST_F(EngineBootstrapTest, VpnWithCooperationStartsWhicheverWayItEngages) {
  cfg_.vpn.cooperative_dns_when_vpn_active = true;
  cfg_.key_rotation.enabled = false;
  for (bool injected : {true, false}) {
    SCOPED_TRACE(injected ? "injected" : "the engine's own");
    LogCapture log(common::LogLevel::Info);
    Runtime runtime;
    common::CancellationToken cancel;
    auto d = deps();
    // The engine's own probe of 127.0.0.1:53 fails when nothing answers
    // there, or engages a resolver that does: either is its own way.
    d.detect_vpn = [] {
      return std::optional<platform::VpnDnsAdapter>(
          platform::VpnDnsAdapter{"WireGuard Tunnel", {*config::parse_ip_address("127.0.0.1")}});
    };
    int injected_calls = 0;
    if (injected) {
      d.engage_cooperative_dns = [&](platform::VpnDnsAdapter, std::shared_ptr<dns::ResponseCache>)
          -> Task<std::shared_ptr<dns::DnsResolver>> {
        ++injected_calls;
        co_return nullptr;
      };
    } else {
      d.engage_cooperative_dns = nullptr;
    }
    EngineHandles h = runtime.start(std::make_shared<core::EngineRuleList>(), cancel, std::move(d));
    ASSERT_TRUE(h.initialised && h.initialised->load());
    EXPECT_EQ(injected_calls, injected ? 1 : 0);
    const bool own_probe_ran =
        !log.matching("[quarnel_engine::bootstrap] warn: cooperative DNS: the VPN's resolver did not answer").empty() ||
        !log.matching("[quarnel::dns::cooperative]").empty();
    EXPECT_EQ(own_probe_ran, !injected);
    EXPECT_TRUE(stop_engine(h));
  }
}

// A resolver handed in for the VPN is closed by the stop (its threads end
// with the engine), even though its giver still holds it.
TEST_F(EngineBootstrapTest, StopClosesTheVpnResolverItWasHanded) {
  struct Recording final : dns::DnsResolver {
    Task<common::Result<dns::Message>> resolve(dns::Message) override { co_return common::fail("not in this test"); }
    void close() override { closes.fetch_add(1); }
    std::atomic<int> closes{0};
  };
  cfg_.vpn.cooperative_dns_when_vpn_active = true;
  auto handed = std::make_shared<Recording>();
  Runtime runtime;
  common::CancellationToken cancel;
  auto d = deps();
  d.detect_vpn = [] {
    return std::optional<platform::VpnDnsAdapter>(
        platform::VpnDnsAdapter{"WireGuard Tunnel", {*config::parse_ip_address("127.0.0.1")}});
  };
  d.engage_cooperative_dns = [handed](platform::VpnDnsAdapter, std::shared_ptr<dns::ResponseCache>)
      -> Task<std::shared_ptr<dns::DnsResolver>> { co_return handed; };
  EngineHandles h = runtime.start(std::make_shared<core::EngineRuleList>(), cancel, std::move(d));
  ASSERT_TRUE(h.initialised && h.initialised->load());
  EXPECT_EQ(handed->closes.load(), 0) << "in use while the engine runs";
  EXPECT_TRUE(stop_engine(h));
  EXPECT_GE(handed->closes.load(), 1);
}

TEST_F(EngineBootstrapTest, TakenDnsPortStartsNoServerAndSaysSo) {
  asio::io_context ctx;
  asio::ip::udp::socket holder(ctx, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  cfg_.dns.proxy_port = holder.local_endpoint().port();
  LogCapture log(common::LogLevel::Info);
  Runtime runtime;
  common::CancellationToken cancel;
  EngineHandles h = runtime.start(std::make_shared<core::EngineRuleList>(), cancel, deps());
  EXPECT_FALSE(h.dns_proxy_ok->load());
  EXPECT_EQ(log.matching("[quarnel_engine::bootstrap] warn: DNS proxy cannot bind — port already in use (").size(), 1u);
  EXPECT_TRUE(log.matching("[quarnel_engine::dns::proxy] info: Quarnel DNS Server starting...").empty());
  EXPECT_TRUE(stop_engine(h));
}

// Two engines in one process, as two test fixtures or a desktop's engine
// and its replacement have them: each runs with the switches it was handed
// or its own, and what is set on one is not seen by the other.
TEST_F(EngineBootstrapTest, TwoEnginesInOneProcessKeepTheirStateApart) {
  std::mutex ports_mu;
  std::uint16_t ports[2] = {0, 0};
  std::uint16_t tcp_ports[2] = {0, 0};  // the TCP listener binds a port of its own
  auto deps_for = [&](int i) {
    EngineBootstrapDeps d = deps();
    d.dns_server.on_listening = [&ports_mu, &ports, &tcp_ports, i](std::string_view transport, std::string_view ip,
                                                                   std::uint16_t port) {
      std::lock_guard lock(ports_mu);
      if (ip != "127.0.0.1") return;
      if (transport == "udp") ports[i] = port;
      if (transport == "tcp") tcp_ports[i] = port;
    };
    return d;
  };
  auto wait_port = [&](const std::uint16_t& slot) -> std::uint16_t {
    for (int n = 0; n < 500; ++n) {
      {
        std::lock_guard lock(ports_mu);
        if (slot != 0) return slot;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  };
  auto port_of = [&](int i) { return wait_port(ports[i]); };
  // What a desktop hands its engine: the object its settings go to.
  auto switches = std::make_shared<core::EnforcerState>();
  Runtime runtime_a;
  Runtime runtime_b;
  common::CancellationToken cancel_a;
  common::CancellationToken cancel_b;
  auto deps_a = deps_for(0);
  deps_a.enforcer = switches;
  EngineHandles a = runtime_a.start(std::make_shared<core::EngineRuleList>(), cancel_a, std::move(deps_a));
  EngineHandles b = runtime_b.start(std::make_shared<core::EngineRuleList>(), cancel_b, deps_for(1));
  ASSERT_TRUE(a.core && b.core);
  ASSERT_TRUE(a.initialised->load() && b.initialised->load());

  EXPECT_EQ(a.core->enforcer, switches) << "the engine runs with the switches it was handed";
  ASSERT_TRUE(b.core->enforcer);
  EXPECT_NE(b.core->enforcer, switches);
  const auto b_generation = [&] {
    auto lock = b.core->enforcer->lock_reconcile_signal();
    return b.core->enforcer->generation(lock);
  };
  const std::uint64_t b_before = b_generation();
  switches->persistent_blocks_enabled.store(true);
  switches->bypass_prevention_enabled.store(true);
  switches->replace_bypass_allowlist({"chrome.exe"});
  switches->notify_wfp_enforcer();
  EXPECT_FALSE(b.core->enforcer->persistent_blocks_enabled.load());
  EXPECT_FALSE(b.core->enforcer->bypass_prevention_enabled.load());
  EXPECT_TRUE(b.core->enforcer->lock_bypass_allowlist()->empty());
  EXPECT_EQ(b_generation(), b_before) << "the other engine's enforcer was woken";

  // Each serves DNS on its own port through its own block lists.
  const std::uint16_t port_a = port_of(0);
  const std::uint16_t port_b = port_of(1);
  ASSERT_NE(port_a, 0);
  ASSERT_NE(port_b, 0);
  EXPECT_NE(port_a, port_b);
  dns::replace_domain_set(*a.blocklist->user_list, {"blocked.example"});
  auto query = dns::serialize_message(dns::make_query(*dns::Name::from_text("blocked.example"), dns::RecordType::A, 7));
  ASSERT_TRUE(query);
  auto from_a = dns::testing::udp_exchange(port_a, *query);
  auto from_b = dns::testing::udp_exchange(port_b, *query);
  ASSERT_TRUE(from_a && from_b);
  auto answer_a = dns::parse_message(*from_a);
  auto answer_b = dns::parse_message(*from_b);
  ASSERT_TRUE(answer_a && answer_b);
  EXPECT_EQ(answer_a->header.rcode, dns::ResponseCode::NXDomain);
  EXPECT_NE(answer_b->header.rcode, dns::ResponseCode::NXDomain) << "the block reached the other engine";
  // Each logs what its own server answered and registers its own cache.
  ASSERT_TRUE(a.dns_diagnostics && b.dns_diagnostics);
  const auto logged = [](dns::DnsDiagnostics& d) {
    std::vector<std::string> out;
    auto guard = d.query_log.lock();
    for (const auto& e : guard.entries) out.push_back(e.domain + " " + e.status);
    return out;
  };
  EXPECT_EQ(logged(*a.dns_diagnostics), std::vector<std::string>{"blocked.example. blocked"});
  // Over TCP the name goes through the resolver chain, and is still logged
  // as blocked.
  // (Checked without leaving the test: the engines must still be stopped.)
  const auto over_tcp = dns::testing::tcp_send_raw(wait_port(tcp_ports[0]), dns::testing::frame(*query));
  EXPECT_TRUE(over_tcp.answer);
  if (over_tcp.answer) {
    const auto reply = dns::parse_message(*over_tcp.answer);
    EXPECT_TRUE(reply && reply->header.rcode == dns::ResponseCode::NXDomain);
    EXPECT_EQ(logged(*a.dns_diagnostics),
              (std::vector<std::string>{"blocked.example. blocked", "blocked.example. blocked"}));
  }
  const auto b_logged = logged(*b.dns_diagnostics);
  EXPECT_EQ(b_logged.size(), 1u);
  EXPECT_TRUE(std::find(b_logged.begin(), b_logged.end(), "blocked.example. blocked") == b_logged.end());
  const auto a_cache = a.dns_diagnostics->cache.lock().cache.lock();
  const auto b_cache = b.dns_diagnostics->cache.lock().cache.lock();
  EXPECT_TRUE(a_cache && b_cache);
  EXPECT_NE(a_cache, b_cache);

  // Stopping one leaves the other running.
  EXPECT_TRUE(stop_engine(a));
  EXPECT_GT(b.run->threads_running(), 0u);
  auto again = dns::testing::udp_exchange(port_b, *query);
  EXPECT_TRUE(again.has_value()) << "the other engine stopped answering";
  EXPECT_TRUE(stop_engine(b));
}

// Two engines diverting the same traffic (each handle gets its own copy of
// every packet): a reset armed on one is carried out by that one only, and
// each counts what its own pipeline did.
TEST_F(EngineBootstrapTest, TwoEnginesCountTheirOwnCaptureAndArmTheirOwnResets) {
  auto& dev = use_simulated_divert();
  ASSERT_TRUE(dev.wait_for_open_handles(0, common::testing::kHangGuard));
  dev.reset();

  Runtime runtime_a;
  Runtime runtime_b;
  common::CancellationToken cancel_a;
  common::CancellationToken cancel_b;
  EngineHandles a = runtime_a.start(std::make_shared<core::EngineRuleList>(), cancel_a, deps());
  EngineHandles b = runtime_b.start(std::make_shared<core::EngineRuleList>(), cancel_b, deps());
  ASSERT_TRUE(a.capture && b.capture);
  ASSERT_NE(a.capture, b.capture);
  ASSERT_TRUE(dev.wait_for_open_handles(2, common::testing::kHangGuard));

  using namespace common::testing;
  const auto segment = ipv4_tcp({10, 0, 0, 1}, 40'000, {10, 0, 0, 2}, 443, 1'000, 5'000, kTcpAck, 10);
  const auto key = interception::tcp_flow_pair_key(segment).value();
  EXPECT_EQ(interception::arm_rst_flows(a.capture->armed, std::span(&key, 1)), 1u);
  EXPECT_FALSE(interception::rst_armed_flows_non_empty(b.capture->armed));
  os::DivertAddress outbound;
  outbound.set(os::DivertAddress::kOutbound, true);
  dev.inject(segment, outbound);

  auto& ma = a.capture->metrics;
  auto& mb = b.capture->metrics;
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while ((ma.dropped.load() == 0 || mb.accepted.load() == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const auto sa = ma.snapshot();
  const auto sb = mb.snapshot();
  EXPECT_EQ(sa.received, 1u);
  EXPECT_EQ(sb.received, 1u);
  // The arming engine drops the packet and answers with a reset each way.
  EXPECT_EQ(sa.dropped, 1u);
  EXPECT_EQ(sa.rst_injected, 2u);
  EXPECT_EQ(sa.accepted, 0u);
  EXPECT_FALSE(interception::rst_armed_flows_non_empty(a.capture->armed)) << "the armed key was not used up";
  // The other passes it on and resets nothing.
  EXPECT_EQ(sb.accepted, 1u);
  EXPECT_EQ(sb.dropped, 0u);
  EXPECT_EQ(sb.rst_injected, 0u);

  stop_diverting_engines(dev, {&a, &b});
}

// Two engines with the operator switches of two desktops: the one whose deep
// inspection is off polls while the other diverts, and each engine's capture
// state names its own pump's choice.
TEST_F(EngineBootstrapTest, TwoEnginesTakeTheirOwnSwitchesAndKeepTheirCaptureModes) {
  auto& dev = use_simulated_divert();
  ASSERT_TRUE(dev.wait_for_open_handles(0, common::testing::kHangGuard));
  dev.reset();

  Runtime runtime_a;
  common::CancellationToken cancel_a;
  EngineHandles a = runtime_a.start(std::make_shared<core::EngineRuleList>(), cancel_a, deps());
  // The other desktop's operator turned deep inspection off.
  auto polling = deps();
  polling.enforcer = std::make_shared<core::EnforcerState>();
  polling.enforcer->deep_inspection_permitted.store(false);
  Runtime runtime_b;
  common::CancellationToken cancel_b;
  EngineHandles b = runtime_b.start(std::make_shared<core::EngineRuleList>(), cancel_b, polling);
  ASSERT_TRUE(a.capture && b.capture);
  const auto chosen = [](const EngineHandles& h) { return interception::capture_mode(*h.capture); };
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while ((chosen(a) == interception::CaptureMode::Uninitialized ||
          chosen(b) == interception::CaptureMode::Uninitialized) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(chosen(a), interception::CaptureMode::WinDivertEnforce);
  EXPECT_EQ(chosen(b), interception::CaptureMode::MonitorOnly);
  EXPECT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard)) << "only the diverting engine opens a handle";

  stop_diverting_engines(dev, {&a, &b});
}

// The router advertisements the engine's pump captures land in the store its
// handles carry: the desktop's monitor reads them there.
TEST_F(EngineBootstrapTest, CapturedRouterAdvertisementReachesTheHandlesStore) {
  auto& dev = use_simulated_divert();
  ASSERT_TRUE(dev.wait_for_open_handles(0, common::testing::kHangGuard));
  dev.reset();

  Runtime runtime;
  common::CancellationToken cancel;
  EngineHandles h = runtime.start(std::make_shared<core::EngineRuleList>(), cancel, deps());
  ASSERT_TRUE(h.ra_store);
  ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));

  common::testing::RaPacketSpec spec;
  spec.source = config::parse_ip_address("fe80::1")->bytes;
  spec.mac = std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 0, 0x01};
  spec.rdnss = {config::parse_ip_address("2001:db8::53")->bytes};
  os::DivertAddress inbound;
  inbound.set(os::DivertAddress::kIpv6, true);
  dev.inject(common::testing::router_advertisement_packet(spec), inbound);

  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  std::uint64_t total = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(h.ra_store->mu);
      total = h.ra_store->total;
    }
    if (total > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(total, 1u);
  {
    std::lock_guard lock(h.ra_store->mu);
    ASSERT_EQ(h.ra_store->observations.size(), 1u);
    const auto& ra = h.ra_store->observations.front();
    EXPECT_EQ(config::format_ip_address(ra.source), "fe80::1");
    EXPECT_EQ(ra.router_lifetime, 1800);
    EXPECT_EQ(ra.source_link_layer, (core::MacAddress{0x02, 0, 0, 0, 0, 0x01}));
    ASSERT_EQ(ra.rdnss.size(), 1u);
    EXPECT_EQ(config::format_ip_address(ra.rdnss[0]), "2001:db8::53");
  }

  stop_diverting_engines(dev, {&h});
}

}  // namespace
}  // namespace quarnel::bootstrap
