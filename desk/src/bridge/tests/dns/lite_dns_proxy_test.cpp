#include "bridge/dns/lite_dns_proxy.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "dns/codec.h"
#include "dns/tests/dns_client.h"
#include "dns/tests/support/doh_test_server.h"
#include "dns/tests/support/dot_test_server.h"
#include "dns/tests/support/upstream_fixture.h"
#include "dns/trust_anchors.h"
#include "os/interface_dns_sim.h"
#include "os/process.h"
#include "platform/redirected_interface.h"

namespace quarnel::bridge {
namespace {

using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;
using dns::testing::DohTestServer;
using dns::testing::DotTestServer;
using dns::testing::TestCa;
using dns::testing::TestZone;
using Servers = std::vector<std::string>;

dns::Name name(std::string_view text) { return *dns::Name::from_text(text); }

std::vector<std::uint8_t> query_bytes(std::string_view qname, dns::RecordType type, std::uint16_t id) {
  return *dns::serialize_message(dns::make_query(name(qname), type, id));
}

// One UDP query to the proxy; the answer's response code, none on time-out.
std::optional<dns::Message> ask(std::uint16_t port, std::string_view qname,
                                dns::RecordType type = dns::RecordType::A, std::uint16_t id = 7) {
  auto raw = dns::testing::udp_exchange(port, query_bytes(qname, type, id), std::chrono::seconds(10));
  if (!raw) return std::nullopt;
  auto parsed = dns::parse_message(*raw);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

state::EngineSettings settings_for(std::string transport, Servers servers) {
  auto s = state::default_engine_settings();
  s.dns_provider = transport;
  s.dns_profile_id = "custom-" + transport;
  if (transport == "dot") s.dns_dot_servers = servers;
  if (transport == "doh") s.dns_doh_servers = servers;
  if (transport == "doq") s.dns_doq_servers = servers;
  return s;
}

std::vector<state::LiteQueryLogEntry> query_log() { return state::lock_lite_dns_query_log()->entries(); }

// The entries of the tests' own queries: the start's IPv6 self-test asks for
// example.com, and on a loaded machine its entry may come late.
std::vector<state::LiteQueryLogEntry> own_queries() {
  auto entries = query_log();
  std::erase_if(entries, [](const state::LiteQueryLogEntry& e) { return e.domain == "example.com."; });
  return entries;
}

class LiteProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ProgramData", (dir_ / "pd").string());
    env_.set("APPDATA", (dir_ / "ad").string());
    os::InterfaceDnsState s;
    s.interfaces.push_back({5, "Ethernet", {"192.0.2.1"}, {}, {"192.0.2.1"}, {}, false});
    s.routes.push_back({"0.0.0.0/0", 5, 25});
    ASSERT_TRUE(sim_->set_state(s));
    platform::redirected_interface_index().store(0);
    reset_cells();
    held_ = dns::testing::udp_port_free_for_every_listener();
    ASSERT_NE(held_.port, 0);
    port_ = held_.port;
  }
  void TearDown() override {
    proxy_.reset();  // stops it like an exit would
    pool_.join();
    reset_cells();
    platform::redirected_interface_index().store(0);
  }
  static void reset_cells() {
    *state::lock_lite_dns_proxy_status() = state::DnsProxyStatus{};
    state::lock_lite_dns_query_log()->clear();
  }

  LiteProxyEnvironment environment() {
    LiteProxyEnvironment e;
    e.port = port_;
    e.runtime = pool_.get_executor();
    e.runner = sim_;
    e.upstreams.dot.port = 0;  // set by tests that serve DoT
    e.upstreams.dot.trust_anchors = *dns::TrustAnchors::from_pem(ca_.cert_pem());
    e.upstreams.dot.bootstrap = dns::testing::test_bootstrap({{"dot.test", {"127.0.0.1"}}, {"doh.test", {"127.0.0.1"}}});
    e.upstreams.doh.test_ca_pem = ca_.cert_pem();
    e.upstreams.doh.bootstrap = e.upstreams.dot.bootstrap;
    return e;
  }
  // Starts with the held port handed over. The IPv6 self-test's query is
  // logged like any other; the log is emptied after it.
  void start(const state::EngineSettings& settings, LiteProxyEnvironment e) {
    held_ = dns::testing::HeldPort{dns::testing::Socket(), 0};
    proxy_->start(settings, std::move(e));
    state::lock_lite_dns_query_log()->clear();
  }
  std::optional<os::SimulatedInterface> adapter() { return sim_->interface_at(5); }

  ScratchDir dir_;
  ScopedEnv env_;
  std::shared_ptr<os::InterfaceDnsSimulator> sim_ = std::make_shared<os::InterfaceDnsSimulator>(dir_ / "dns.json");
  boost::asio::thread_pool pool_{2};
  TestCa ca_;
  dns::testing::HeldPort held_;
  std::uint16_t port_ = 0;
  std::unique_ptr<LiteDnsProxy> proxy_ = std::make_unique<LiteDnsProxy>();
};

TEST_F(LiteProxy, SystemTransportServesRedirectsAndLogsEveryQueryAsAnError) {
  LogCapture log;
  auto env = environment();
  env.diagnostics = std::make_shared<dns::DnsDiagnostics>();
  const auto diagnostics = env.diagnostics;
  start(settings_for("system", {}), std::move(env));
  // The cache it serves from is registered where it was told to.
  EXPECT_TRUE(diagnostics->cache.lock().cache.lock());

  const auto status = *state::lock_lite_dns_proxy_status();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.bind_port, port_);
  EXPECT_TRUE(status.redirect_active);
  EXPECT_EQ(status.redirect_interface_index, std::nullopt);
  EXPECT_EQ(status.provider_transport, "system");
  EXPECT_TRUE(status.provider_servers.empty());
  EXPECT_EQ(status.provider_profile_id, "custom-system");
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(adapter()->ipv4, Servers{"127.0.0.1"});
  // ::1 is pinned when its listener answered the self-test.
  if (status.bind_v6_ok) {
    EXPECT_EQ(adapter()->ipv6, Servers{"::1"});
  }
  EXPECT_TRUE(proxy_->running());

  auto answer = ask(port_, "lookup.example");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.rcode, dns::ResponseCode::ServFail);
  const auto entries = own_queries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].domain, "lookup.example.");
  EXPECT_EQ(entries[0].query_type, "A");
  EXPECT_EQ(entries[0].status, "error");
  EXPECT_TRUE(entries[0].cname_chain.empty());
  EXPECT_EQ(entries[0].dnssec_validated, std::nullopt);
  EXPECT_GT(entries[0].ts_ms, 0u);

  // The exit request restores the adapter once; a second one does nothing.
  proxy_->on_app_event(false);  // another event: nothing
  EXPECT_TRUE(proxy_->running());
  proxy_->on_app_event(true);
  proxy_->on_app_event(true);
  EXPECT_FALSE(proxy_->running());
  EXPECT_FALSE(proxy_->redirect_held());
  EXPECT_EQ(adapter()->ipv4, Servers{"192.0.2.1"});
  const auto after = *state::lock_lite_dns_proxy_status();
  EXPECT_FALSE(after.active);
  EXPECT_FALSE(after.redirect_active);
  EXPECT_EQ(log.count("[dns-proxy-lite] info: shutdown complete — DNS restored"), 1u);
  EXPECT_FALSE(proxy_->hot_swap(settings_for("system", {}), state::lite_dns_provider_status(settings_for("system", {}))));
}

TEST_F(LiteProxy, DohServerThatCannotBeBuiltIsSkippedWithOneWarning) {
  TestZone zone;
  zone.add_a("good.example", {192, 0, 2, 44});
  DohTestServer doh(zone, ca_.issue({"doh.test"}));
  const std::string good = "https://doh.test:" + std::to_string(doh.port()) + "/dns-query";
  const std::string broken = "https://broken.test/dns-query";
  auto e = environment();
  e.upstreams.make_doh = [doh_options = e.upstreams.doh, broken](std::string server,
                                                                 std::shared_ptr<dns::ResponseCache> cache)
      -> dns::Task<common::Result<std::shared_ptr<dns::UpstreamProvider>>> {
    if (server == broken) return [](std::string text) -> dns::Task<common::Result<std::shared_ptr<dns::UpstreamProvider>>> {
        co_return common::fail(std::move(text));
      }("curl_multi_init failed");
    return [](std::string url, std::shared_ptr<dns::ResponseCache> c,
              dns::DohOptions o) -> dns::Task<common::Result<std::shared_ptr<dns::UpstreamProvider>>> {
      auto p = co_await dns::new_doh_provider(std::move(url), std::move(c), std::move(o));
      if (!p) co_return std::unexpected(p.error());
      std::shared_ptr<dns::UpstreamProvider> out = *p;
      co_return out;
    }(std::move(server), std::move(cache), doh_options);
  };
  LogCapture log;
  start(settings_for("doh", {broken, good}), e);
  EXPECT_EQ(log.matching("[dns-proxy-lite] warn: DoH provider init failed"),
            Servers{"[dns-proxy-lite] warn: DoH provider init failed for " + broken + ": curl_multi_init failed"});
  EXPECT_EQ(state::lock_lite_dns_proxy_status()->provider_servers, (Servers{broken, good}));

  auto answer = ask(port_, "good.example");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.rcode, dns::ResponseCode::NoError);
  ASSERT_EQ(answer->answers.size(), 1u);
  EXPECT_EQ(answer->answers[0].rdata, (dns::Bytes{192, 0, 2, 44}));
  auto missing = ask(port_, "missing.example", dns::RecordType::A, 8);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->header.rcode, dns::ResponseCode::NXDomain);
  const auto entries = own_queries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, "ok");
  EXPECT_EQ(entries[0].dnssec_validated, std::optional<bool>(false));
  EXPECT_EQ(entries[1].domain, "missing.example.");
  EXPECT_EQ(entries[1].status, "nxdomain");
}

TEST_F(LiteProxy, PortAlreadyTakenStartsNothingAndRedirectsNothing) {
  LogCapture log;
  auto e = environment();
  proxy_->start(settings_for("system", {}), e);  // the held socket still has the port
  const auto status = *state::lock_lite_dns_proxy_status();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.bind_port, port_);
  EXPECT_EQ(status.last_error, lite_port_taken_text(port_));
  EXPECT_EQ(lite_port_taken_text(53),
            "127.0.0.1:53 is already bound — another DNS proxy (Pi-hole, AdGuard Home, Zephran, or Windows DNS Server) "
            "holds the port. Stop it or pick a different process to run the secure-DNS proxy.");
  EXPECT_EQ(log.count("[dns-proxy-lite] error: port " + std::to_string(port_) + " probe failed — proxy NOT started"),
            1u);
  EXPECT_EQ(adapter()->ipv4, Servers{"192.0.2.1"});
  EXPECT_FALSE(proxy_->redirect_held());
  EXPECT_TRUE(dns::testing::can_bind(false, false, port_));  // no TCP listener took the port
  EXPECT_TRUE(log.matching("[dns-proxy-lite] info: secure-DNS spawn complete").empty());
}

TEST_F(LiteProxy, WithoutIpv6LoopbackServesIpv4OnlyAndPinsNoV6) {
  LogCapture log;
  auto e = environment();
  e.v6_bindable = [](std::uint16_t) { return false; };
  bool self_test_ran = false;
  e.v6_self_test = [&](std::uint16_t) -> common::Result<bool> {
    self_test_ran = true;
    return true;
  };
  start(settings_for("system", {}), e);
  const std::string p = std::to_string(port_);
  EXPECT_EQ(log.count("[dns-proxy-lite] warn: IPv6 loopback [::1]:" + p +
                      " not bindable — serving IPv4 only (no IPv6 stack, or ::1 held). IPv6 DNS queries, if any, will "
                      "not be proxied."),
            1u);
  EXPECT_EQ(log.count("[dns-proxy-lite] info: secure-DNS spawn complete on 127.0.0.1:" + p), 1u);
  EXPECT_EQ(log.count("[dns-proxy-lite] info: adapter redirect active — system DNS pointed at loopback (127.0.0.1)"),
            1u);
  EXPECT_FALSE(self_test_ran);
  EXPECT_FALSE(state::lock_lite_dns_proxy_status()->bind_v6_ok);
  EXPECT_TRUE(adapter()->ipv6.empty());  // ::1 not pinned
  EXPECT_EQ(adapter()->ipv4, Servers{"127.0.0.1"});
}

TEST_F(LiteProxy, RedirectFailureKeepsServingAndSaysWhy) {
  LogCapture log;
  auto e = environment();
  e.redirect = [](std::shared_ptr<os::ProcessRunner>, bool) -> common::Result<platform::DnsRedirectGuard> {
    return common::fail("Access is denied");
  };
  start(settings_for("system", {}), e);
  EXPECT_EQ(log.count("[dns-proxy-lite] warn: adapter redirect failed (likely not admin or no primary route): "
                      "Access is denied"),
            1u);
  const auto status = *state::lock_lite_dns_proxy_status();
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.redirect_active);
  EXPECT_EQ(status.last_error, std::optional<std::string>("redirect failed: Access is denied"));
  EXPECT_TRUE(ask(port_, "lookup.example"));  // still serving
}

TEST_F(LiteProxy, HotSwapReplacesTheUpstreamsWhileRunning) {
  TestZone zone;
  zone.add_a("swap.example", {198, 51, 100, 7});
  DotTestServer dot(zone, ca_.issue({"dot.test"}));
  auto e = environment();
  e.upstreams.dot.port = dot.port();
  start(settings_for("system", {}), e);
  auto before = ask(port_, "swap.example");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->header.rcode, dns::ResponseCode::ServFail);

  const auto dot_settings = settings_for("dot", {"dot.test"});
  ASSERT_TRUE(proxy_->hot_swap(dot_settings, state::lite_dns_provider_status(dot_settings)));
  auto after = ask(port_, "swap.example", dns::RecordType::A, 9);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header.rcode, dns::ResponseCode::NoError);
  EXPECT_EQ(dot.queries(), 1);
  const auto status = *state::lock_lite_dns_proxy_status();
  EXPECT_EQ(status.provider_transport, "dot");
  EXPECT_EQ(status.provider_servers, Servers{"dot.test"});
  EXPECT_EQ(status.provider_profile_id, "custom-dot");
  EXPECT_TRUE(status.active);
}

TEST_F(LiteProxy, ExitInAProcessWhereTheProxyNeverStartedDoesNothing) {
  LogCapture log;
  state::DnsProxyStatus other;
  other.active = true;
  other.provider_transport = "service";
  *state::lock_lite_dns_proxy_status() = other;
  proxy_->on_app_event(true);
  EXPECT_EQ(*state::lock_lite_dns_proxy_status(), other);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(proxy_->hot_swap(settings_for("system", {}), state::lite_dns_provider_status(settings_for("system", {}))));
}

// ---- real peers: dig and kdig against the proxy ---------------------------------------

#if defined(QUARNEL_DIG) && defined(QUARNEL_KDIG)
// What dig or kdig printed, with its exit code folded into the text on failure.
std::string peer(std::vector<std::string> argv) {
  os::PosixProcessRunner runner;
  os::RunOptions options;
  options.timeout = std::chrono::seconds(20);
  auto out = runner.run(argv, options);
  if (!out) return "run failed: " + out.error().full_text();
  if (out->exit_code != 0) return "exit " + std::to_string(out->exit_code) + ": " + out->out + out->err;
  return out->out;
}

// The "Query time: N msec" of dig's output; 0 without one.
int dig_query_ms(const std::string& out) {
  const auto at = out.find("Query time: ");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 12);
}

class LiteProxyPeers : public LiteProxy {
 protected:
  void SetUp() override {
    LiteProxy::SetUp();
    zone_.add_a("www.peer.example", {192, 0, 2, 80});
    zone_.add(dns::make_name_record(name("alias.peer.example"), dns::RecordType::CNAME, 300, name("mid.peer.example")));
    zone_.add(dns::make_name_record(name("alias.peer.example"), dns::RecordType::CNAME, 300, name("www.peer.example")));
    dot_.emplace(zone_, ca_.issue({"dot.test"}));
    doh_.emplace(zone_, ca_.issue({"doh.test"}));
  }
  void TearDown() override {
    LiteProxy::TearDown();
    doh_.reset();
    dot_.reset();
  }
  LiteProxyEnvironment peer_environment() {
    auto e = environment();
    e.upstreams.dot.port = dot_->port();
    return e;
  }
  std::string doh_url() const { return "https://doh.test:" + std::to_string(doh_->port()) + "/dns-query"; }
  std::string dig(std::string qname, std::string type = "A") {
    return peer({QUARNEL_DIG, "@127.0.0.1", "-p", std::to_string(port_), "+tries=1", "+time=10", qname, type});
  }
  std::string kdig_short(std::string qname, bool tcp, std::string type = "A") {
    std::vector<std::string> argv = {QUARNEL_KDIG, "@127.0.0.1", "-p", std::to_string(port_), "+short", "+retry=0",
                                     "+timeout=10"};
    if (tcp) argv.push_back("+tcp");
    argv.push_back(qname);
    argv.push_back(type);
    return peer(argv);
  }

  TestZone zone_;
  std::optional<DotTestServer> dot_;
  std::optional<DohTestServer> doh_;
};

TEST_F(LiteProxyPeers, DigAndKdigGetAnswersAndNxdomainThroughDot) {
  start(settings_for("dot", {"dot.test"}), peer_environment());
  const std::string answer = dig("www.peer.example");
  EXPECT_NE(answer.find("status: NOERROR"), std::string::npos) << answer;
  EXPECT_NE(answer.find("192.0.2.80"), std::string::npos) << answer;
  const std::string missing = dig("nothing.peer.example");
  EXPECT_NE(missing.find("status: NXDOMAIN"), std::string::npos) << missing;
  EXPECT_EQ(kdig_short("www.peer.example", true), "192.0.2.80\n");  // over TCP, from the cache or the upstream

  const auto entries = own_queries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].domain, "www.peer.example.");
  EXPECT_EQ(entries[0].status, "ok");
  EXPECT_EQ(entries[1].domain, "nothing.peer.example.");
  EXPECT_EQ(entries[1].status, "nxdomain");
  EXPECT_EQ(entries[2].status, "ok");
  const std::string status = state::dns_proxy_status_json(*state::lock_lite_dns_proxy_status());
  EXPECT_TRUE(status.starts_with(R"({"active":true,"bind_port":)" + std::to_string(port_) + ",")) << status;
  EXPECT_NE(status.find(R"("redirect_active":true,"redirect_interface_index":null,"provider_transport":"dot",)"
                        R"("provider_servers":["dot.test"],"provider_profile_id":"custom-dot","last_error":null,)"),
            std::string::npos)
      << status;
}

TEST_F(LiteProxyPeers, KdigGetsCnameChainsThroughDoh) {
  start(settings_for("doh", {doh_url()}), peer_environment());
  EXPECT_EQ(kdig_short("alias.peer.example", false, "CNAME"), "mid.peer.example.\nwww.peer.example.\n");
  const auto entries = own_queries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].query_type, "CNAME");
  EXPECT_EQ(entries[0].cname_chain, (Servers{"mid.peer.example.", "www.peer.example."}));
  EXPECT_FALSE(doh_->requests().empty());
}

TEST_F(LiteProxyPeers, HotSwapUnderLoadLosesNoQuery) {
  start(settings_for("dot", {"dot.test"}), peer_environment());
  constexpr int kClients = 3;
  constexpr int kQueriesEach = 8;
  std::atomic<int> answered{0};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // Distinct names, so that every query goes past the cache to an upstream.
      for (int i = 0; i < kQueriesEach; ++i) {
        const std::string qname = "n" + std::to_string(c) + "-" + std::to_string(i) + ".peer.example";
        std::string out = dig(qname);
        // A SERVFAIL that took the handler's whole 3-second budget is an
        // upstream too slow on a loaded machine, asked once more; a swap
        // that broke running or new queries fails them at once.
        if (out.find("status: SERVFAIL") != std::string::npos && dig_query_ms(out) >= 2500) out = dig(qname);
        if (out.find("status: NXDOMAIN") != std::string::npos) {
          answered.fetch_add(1);
        } else {
          std::lock_guard lock(mu);
          failures.push_back(out);
        }
      }
      finished.fetch_add(1);
    });
  // One swap after each answered query, alternating DoT and DoH, while the
  // other clients' queries are in flight.
  const auto dot_settings = settings_for("dot", {"dot.test"});
  const auto doh_settings = settings_for("doh", {doh_url()});
  int swaps = 0;
  int seen = 0;
  while (finished.load() < kClients) {
    if (answered.load() == seen) {
      std::this_thread::yield();
      continue;
    }
    seen = answered.load();
    const auto& next = swaps % 2 == 0 ? doh_settings : dot_settings;
    const bool swapped = proxy_->hot_swap(next, state::lite_dns_provider_status(next));
    EXPECT_TRUE(swapped);
    if (!swapped) break;
    ++swaps;
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(answered.load(), kClients * kQueriesEach);
  EXPECT_GE(swaps, 2);
  EXPECT_GT(dot_->queries(), 0);
  EXPECT_FALSE(doh_->requests().empty());
}
#endif

// ---- the resolver and its log entries ----------------------------------------------------

class FixedResolver final : public dns::DnsResolver {
 public:
  explicit FixedResolver(common::Result<dns::Message> answer) : answer_(std::move(answer)) {}
  dns::Task<common::Result<dns::Message>> resolve(dns::Message) override { co_return answer_; }

 private:
  common::Result<dns::Message> answer_;
};

dns::Message answer_with_cnames(std::size_t count) {
  auto query = dns::make_query(name("start.example"), dns::RecordType::A, 1);
  auto answer = dns::make_response(query, dns::ResponseCode::NoError);
  answer.header.authentic_data = true;
  for (std::size_t i = 0; i < count; ++i) {
    answer.answers.push_back(dns::make_name_record(name(i == 0 ? "start.example" : "c" + std::to_string(i) + ".example"),
                                                   dns::RecordType::CNAME, 60,
                                                   name("c" + std::to_string(i + 1) + ".example")));
    answer.answers.push_back(dns::make_a_record(name("x.example"), 60, {192, 0, 2, 1}));  // not a CNAME
  }
  return answer;
}

TEST(LiteQueryLogEntry, CnameChainIsCutAtEightAndFlagsAreKept) {
  const auto query = dns::make_query(name("start.example"), dns::RecordType::AAAA, 1);
  const auto entry = lite_query_log_entry(query, answer_with_cnames(10), 1234, 17);
  EXPECT_EQ(entry.domain, "start.example.");
  EXPECT_EQ(entry.query_type, "AAAA");
  EXPECT_EQ(entry.status, "ok");
  EXPECT_EQ(entry.cname_chain, (Servers{"c1.example.", "c2.example.", "c3.example.", "c4.example.", "c5.example.",
                                        "c6.example.", "c7.example.", "c8.example."}));
  EXPECT_EQ(entry.dnssec_validated, std::optional<bool>(true));
  EXPECT_EQ(entry.ts_ms, 1234u);
  EXPECT_EQ(entry.latency_ms, 17u);

  auto bad = answer_with_cnames(1);
  bad.answers[0].rdata = {7, 'c', 'u', 't'};  // a label that runs past the data
  EXPECT_TRUE(lite_query_log_entry(query, bad, 0, 0).cname_chain.empty());
}

TEST(LiteQueryLogEntry, QueryWithoutQuestionAndFailures) {
  dns::Message empty;
  const auto entry = lite_query_log_entry(empty, common::fail("No DNS providers configured"), 5, 0);
  EXPECT_EQ(entry.domain, "<empty>");
  EXPECT_EQ(entry.query_type, "Unknown");
  EXPECT_EQ(entry.status, "error");
  EXPECT_EQ(entry.dnssec_validated, std::nullopt);
}

TEST(LiteHotSwap, ResolvesThroughTheCurrentInnerAndLogsEachQuery) {
  state::lock_lite_dns_query_log()->clear();
  auto clock = std::make_shared<common::ManualClock>();
  auto nx = dns::make_response(dns::make_query(name("a.example"), dns::RecordType::A, 1), dns::ResponseCode::NXDomain);
  LiteHotSwapResolver resolver(std::make_shared<FixedResolver>(nx), clock);
  const auto run = [&](dns::Message q) {
    boost::asio::io_context io;
    std::optional<common::Result<dns::Message>> out;
    boost::asio::co_spawn(io, resolver.resolve(std::move(q)),
                          [&](std::exception_ptr, common::Result<dns::Message> r) { out = std::move(r); });
    io.run();
    return std::move(*out);
  };
  auto first = run(dns::make_query(name("a.example"), dns::RecordType::A, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.rcode, dns::ResponseCode::NXDomain);
  (void)resolver.replace(std::make_shared<FixedResolver>(common::fail("upstream timed out")));
  auto second = run(dns::Message{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "upstream timed out");  // returned unchanged
  const auto entries = query_log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, "nxdomain");
  EXPECT_EQ(entries[1].status, "error");
  EXPECT_EQ(entries[1].domain, "<empty>");

  resolver.poison_for_test();
  auto poisoned = run(dns::make_query(name("a.example"), dns::RecordType::A, 1));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message, "HotSwapResolver lock poisoned");
  EXPECT_EQ(query_log().size(), 2u);  // no entry
  state::lock_lite_dns_query_log()->clear();
}

}  // namespace
}  // namespace quarnel::bridge
