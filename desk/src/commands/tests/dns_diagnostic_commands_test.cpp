#include "commands/dns_diagnostic_commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/bounded_lookup.h"
#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "common/utf8.h"
#include "dns/cache_slot.h"
#include "dns/message.h"
#include "dns/provider_stats.h"
#include "dns/query_log.h"
#include "dns/response_cache.h"
#include "fake_host.h"
#include "platform/redirected_interface.h"
#include "state/dns_proxy_status.h"

namespace quarnel::commands::dns_diagnostic_commands_test {
namespace {

using testing::FakeHost;
using Json = nlohmann::ordered_json;

Json call_json(FakeHost& host, std::string_view name, std::string_view payload = "{}") {
  auto answer = host.call(name, payload);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  return answer ? Json::parse(*answer) : Json();
}

// What the "slow.test" look-up waits for before it answers: the end of the
// test (a hang guard at the longest).
struct HeldLookup {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  std::atomic<bool> answered{false};
  void let_go() { std::call_once(once, [this] { release.set_value(); }); }
};

// The process-wide lite-proxy and service records these commands read, put
// back after each test; the query log, provider counts and cache slot are the
// host's own.
class DnsState : public ::testing::Test {
 protected:
  void TearDown() override {
    slow_lookup_->let_go();
    *state::lock_lite_dns_proxy_status() = state::DnsProxyStatus{};
    state::lock_lite_dns_query_log()->clear();
    platform::redirected_interface_index().store(0);
    state::service_dns_status_flag().store(false);
  }
  void set_status(const state::DnsProxyStatus& s) { *state::lock_lite_dns_proxy_status() = s; }

  FakeHost host_;
  // Shared with the look-up thread, which the probe leaves behind.
  std::shared_ptr<HeldLookup> slow_lookup_ = std::make_shared<HeldLookup>();
};

// ---- probe targets ------------------------------------------------------------------

TEST(ProbeTarget, ComposedPerTransport) {
  struct Case {
    std::string_view transport, server, target;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"doh", "https://dns.example/dns-query", "dns.example:443"},
           {"doh", "https://https://dns.example", "dns.example:443"},
           {"doh", "http://dns.example/q", "dns.example:443"},
           {"doh", "https://dns.example:8443/dns-query", "dns.example:8443"},  // its own port
           {"doh", "https://[2001:db8::1]:8443/q", "[2001:db8::1]:8443"},
           {"doh", "https://[2001:db8::1]/q", "[2001:db8::1]:443"},
           {"dot", "dns.example", "dns.example:853"},
           {"doq", "[2001:db8::1]", "[2001:db8::1]:853"},
           {"dot", "", ":853"},
       }) {
    EXPECT_EQ(compose_probe_target(c.transport, c.server), c.target) << c.transport << " " << c.server;
  }
}

TEST(ProbeTarget, MalformedTargetsFailBeforeAnyLookup) {
  FakeHost host;
  struct Case {
    std::string_view target, error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"[2001:db8::1:853", "malformed IPv6 target '[2001:db8::1:853'"},
           {"[2001:db8::1]:853:853", "invalid port in '[2001:db8::1]:853:853'"},
           {"[::1]x:853", "missing port in '[::1]x:853'"},
           {"dns.example", "missing port in 'dns.example'"},
           {"dns.example:", "invalid port in 'dns.example:'"},
           {"dns.example:+", "invalid port in 'dns.example:+'"},
           {"dns.example:-1", "invalid port in 'dns.example:-1'"},
           {"dns.example:65536", "invalid port in 'dns.example:65536'"},
       }) {
    const auto probed = probe_tcp_endpoint(host, c.target);
    ASSERT_FALSE(probed.has_value()) << c.target;
    EXPECT_EQ(probed.error(), c.error);
  }
  EXPECT_EQ(host.endpoint_lookups, 0);
  // "+853" is a port; the screen's refusal comes back unchanged.
  host.public_endpoints = [](std::string_view h, std::uint16_t port) -> PublicEndpoints {
    return std::unexpected("refused " + std::string(h) + ":" + std::to_string(port));
  };
  EXPECT_EQ(probe_tcp_endpoint(host, "dns.example:+853").error(), "refused dns.example:853");
  host.public_endpoints = [](std::string_view, std::uint16_t) -> PublicEndpoints { return std::vector<monitors::SocketAddress>{}; };
  EXPECT_EQ(probe_tcp_endpoint(host, "dns.example:853").error(), "no address for dns.example:853");
}

TEST(TestDnsProvider, UnknownTransportsAnswerWithoutProbing) {
  FakeHost host;
  for (std::string_view transport : {"DoT", "system", "", "tls"}) {
    const Json got = call_json(host, "test_dns_provider",
                               R"({"args":{"transport":")" + std::string(transport) + R"(","target":"dns.example"}})");
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "latency_ms", "probed_addr", "error"}));
    EXPECT_TRUE(got["latency_ms"].is_null());
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["probed_addr"], "dns.example");
    EXPECT_EQ(got["error"], "unknown transport: '" + std::string(transport) + "' \u2014 expected dot / doh / doq");
  }
  // The whole answer, byte for byte.
  EXPECT_EQ(*host.call("test_dns_provider", R"({"args":{"transport":"tls","target":"dns\"x"}})"),
            R"({"ok":false,"latency_ms":null,"probed_addr":"dns\"x","error":"unknown transport: 'tls' )"
            "\u2014"
            R"( expected dot / doh / doq"})");
  EXPECT_EQ(host.endpoint_lookups, 0);
}

// ---- leak test and status -------------------------------------------------------------

TEST_F(DnsState, LeakTestVerdictsAndTexts) {
  struct Case {
    state::DnsProxyStatus status;
    std::string_view verdict;
    std::string_view summary;
  };
  state::DnsProxyStatus secure;
  secure.active = true;
  secure.redirect_active = true;
  secure.bind_port = 5353;
  secure.provider_transport = "doh";
  state::DnsProxyStatus partial = secure;
  partial.redirect_active = false;
  state::DnsProxyStatus declined = partial;
  declined.filtering_suppressed = state::FilteringSuppressed::user_declined;
  state::DnsProxyStatus vpn = partial;
  vpn.filtering_suppressed = state::FilteringSuppressed::vpn_owns_dns;
  for (const auto& c : std::initializer_list<Case>{
           {state::DnsProxyStatus{}, "leaking",
            "Leaking. No Quarnel DNS proxy is active in this session. Launch with QUARNEL_DATA_SOURCE=engine or "
            "=secure-dns (admin required) to enable."},
           {secure, "secure",
            "Secure. Apps using the OS resolver hit Quarnel's local proxy on 127.0.0.1:5353 \u2192 DOH \u2192 "
            "upstreams. Bypass detection is on for processes that skip the OS resolver."},
           {partial, "partial",
            "Partial. Quarnel's proxy is bound on 127.0.0.1:5353, but system DNS still points at the original "
            "servers \u2014 apps using the OS resolver bypass Quarnel. Re-launch elevated, or check for a port "
            "conflict with another DNS proxy."},
           {declined, "partial",
            "Partial \u2014 by your choice. You declined the system-DNS takeover at first-run consent, so apps use "
            "the OS resolver and bypass Quarnel's proxy on 127.0.0.1:5353. Re-enable it in Settings \u2192 Engine."},
           {vpn, "partial",
            "Partial \u2014 deliberate. An active VPN owns this machine's DNS, so Quarnel is standing down from DNS "
            "filtering (queries go to the VPN's resolver, not the proxy on 127.0.0.1:5353). Disconnect the VPN and "
            "restart the engine to resume filtering, or opt into cooperative DNS (engine config: "
            "vpn.cooperative_dns_when_vpn_active)."},
       }) {
    set_status(c.status);
    const Json got = call_json(host_, "dns_leak_test");
    EXPECT_EQ(got["verdict"], c.verdict);
    EXPECT_EQ(got["summary"], c.summary);
    EXPECT_EQ(got["provider_reached"], false);  // no servers: nothing probed
    EXPECT_TRUE(got["probe_latency_ms"].is_null());
    EXPECT_EQ(got["probed_at_ms"], 1'700'000'000'123u);
  }
  EXPECT_EQ(host_.endpoint_lookups, 0);
  set_status(state::DnsProxyStatus{});
  EXPECT_EQ(*host_.call("dns_leak_test"),
            R"({"verdict":"leaking","summary":"Leaking. No Quarnel DNS proxy is active in this session. Launch with )"
            R"(QUARNEL_DATA_SOURCE=engine or =secure-dns (admin required) to enable.","provider_reached":false,)"
            R"("probe_latency_ms":null,"probed_at_ms":1700000000123})");

  // The stored record is judged, not the live overlay of the status command.
  platform::redirected_interface_index().store(7);
  set_status(partial);
  EXPECT_EQ(call_json(host_, "dns_leak_test")["verdict"], "partial");
  // A provider that cannot be reached is not reported beyond the flag.
  secure.provider_servers = {"https://dns.example/q"};
  set_status(secure);
  const Json got = call_json(host_, "dns_leak_test");
  EXPECT_EQ(host_.endpoint_lookups, 1);
  EXPECT_EQ(got["provider_reached"], false);
}

TEST_F(DnsState, ProxyStatusWithTheLiveOverlay) {
  state::DnsProxyStatus s;
  s.active = true;
  s.redirect_active = true;
  s.redirect_interface_index = 3;
  s.provider_transport = "dot";
  s.provider_servers = {"dns.example"};
  s.provider_profile_id = "p1";
  s.last_error = "x";
  set_status(s);
  // No engine pin: the overlay clears the redirect; no suppression state yet.
  EXPECT_EQ(*host_.call("get_dns_proxy_status"),
            R"({"active":true,"bind_port":53,"bind_v6_ok":false,"redirect_active":false,"redirect_interface_index":null,)"
            R"("provider_transport":"dot","provider_servers":["dns.example"],"provider_profile_id":"p1","last_error":"x",)"
            R"("filtering_suppressed":null})");
  platform::redirected_interface_index().store(12);
  for (auto [byte, text] : std::vector<std::pair<std::uint8_t, std::string>>{
           {1, "\"vpn-owns-dns\""}, {2, "\"user-declined\""}, {0, "null"}, {9, "null"}}) {
    host_.dns_filtering_state = byte;
    const Json got = call_json(host_, "get_dns_proxy_status");
    EXPECT_EQ(got["redirect_active"], true);
    EXPECT_EQ(got["redirect_interface_index"], 12);
    EXPECT_EQ(got["filtering_suppressed"].dump(), text);
  }
  // The service's report stands as it was delivered.
  state::service_dns_status_flag().store(true);
  platform::redirected_interface_index().store(0);
  const Json service = call_json(host_, "get_dns_proxy_status");
  EXPECT_EQ(service["redirect_active"], true);
  EXPECT_EQ(service["redirect_interface_index"], 3);
  // A poisoned cell reads as the fresh record.
  state::service_dns_status_flag().store(false);
  state::lite_dns_proxy_status_cell().poison();
  EXPECT_EQ(call_json(host_, "get_dns_proxy_status")["active"], false);
  state::lite_dns_proxy_status_cell().clear_poison();
}

// ---- query log -----------------------------------------------------------------------------

TEST_F(DnsState, QueryLogLimitsAndSources) {
  for (std::uint64_t i = 1; i <= 600; ++i) host_.dns_records->query_log.append({"e" + std::to_string(i) + ".example.", "A", "ok", i, 2});
  // Only the engine's log: its newest entries, without CNAMEs or DNSSEC.
  Json got = call_json(host_, "get_dns_query_log", R"({"args":{}})");
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front()["ts_ms"], 401);
  EXPECT_EQ(got.back().dump(),
            R"({"ts_ms":600,"domain":"e600.example.","query_type":"A","status":"ok","latency_ms":2,"cname_chain":[],"dnssec_validated":null})");
  EXPECT_EQ(*host_.call("get_dns_query_log", R"({"args":{"limit":1}})"),
            R"([{"ts_ms":600,"domain":"e600.example.","query_type":"A","status":"ok","latency_ms":2,"cname_chain":[],)"
            R"("dnssec_validated":null}])");
  EXPECT_EQ(call_json(host_, "get_dns_query_log", R"({"args":{"limit":1000}})").size(), 500u);
  EXPECT_EQ(*host_.call("get_dns_query_log", R"({"args":{"limit":0}})"), "[]");

  // The lite proxy's log wins once it has entries.
  for (std::uint64_t i = 1; i <= 3; ++i)
    state::lock_lite_dns_query_log()->push({"l" + std::to_string(i) + ".example", "AAAA", "ok", {"c.example"}, i, 1, true});
  got = call_json(host_, "get_dns_query_log", R"({"args":{"limit":2}})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["domain"], "l2.example");
  EXPECT_EQ(got[1].dump(),
            R"({"ts_ms":3,"domain":"l3.example","query_type":"AAAA","status":"ok","latency_ms":1,"cname_chain":["c.example"],"dnssec_validated":true})");
  EXPECT_EQ(*host_.call("get_dns_query_log", R"({"args":{"limit":1}})"),
            R"([{"ts_ms":3,"domain":"l3.example","query_type":"AAAA","status":"ok","latency_ms":1,)"
            R"("cname_chain":["c.example"],"dnssec_validated":true}])");
}

// ---- health ------------------------------------------------------------------------------------

TEST_F(DnsState, HealthFromTheLiveCacheAndCounters) {
  // Never registered: nothing to report.
  Json got = call_json(host_, "get_dns_health");
  EXPECT_EQ(got["cache"].dump(),
            R"({"size":0,"capacity":0,"hit_rate_pct":0,"evictions":0,"negative_cached":0,"data_source":"none"})");
  EXPECT_EQ(got["providers"], Json::array());
  EXPECT_EQ(got["generated_ms"], 1'700'000'000'123u);
  EXPECT_EQ(*host_.call("get_dns_health"),
            R"({"cache":{"size":0,"capacity":0,"hit_rate_pct":0,"evictions":0,"negative_cached":0,)"
            R"("data_source":"none"},"providers":[],"generated_ms":1700000000123})");

  auto clock = std::make_shared<common::ManualClock>();
  auto cache = std::make_shared<dns::ResponseCache>(clock, 4);
  host_.dns_records->cache.set(cache);
  const auto name = *dns::Name::from_text("a.example");
  dns::Message answer = dns::make_response(dns::make_query(name, dns::RecordType::A), dns::ResponseCode::NoError);
  answer.answers.push_back(dns::make_a_record(name, 60, {192, 0, 2, 1}));
  cache->response_cache_insert(name, dns::RecordType::A, answer);
  for (int i = 0; i < 2; ++i) (void)cache->response_cache_get(name, dns::RecordType::A);  // 2 hits
  (void)cache->response_cache_get(*dns::Name::from_text("b.example"), dns::RecordType::A);  // 1 miss
  got = call_json(host_, "get_dns_health");
  EXPECT_EQ(got["cache"].dump(),
            R"({"size":1,"capacity":0,"hit_rate_pct":66,"evictions":0,"negative_cached":0,"data_source":"engine"})");
  host_.lite_cache = true;
  EXPECT_EQ(call_json(host_, "get_dns_health")["cache"]["data_source"], "shell");

  // The profile's servers of the chosen transport, with their counters.
  host_.shell.settings.dns_profile_id = "work";
  host_.shell.settings.dns_provider = "dot";
  host_.shell.settings.dns_dot_servers = {"dot-health-1.example", "dot-health-2.example"};
  host_.shell.settings.dns_doh_servers = {"https://doh.example/q"};
  auto& counts = host_.dns_records->provider_stats;
  counts.count("dot-health-1.example", true);
  counts.count("dot-health-1.example", false);
  counts.count("dot-health-1.example", true);
  EXPECT_EQ(call_json(host_, "get_dns_health")["providers"].dump(),
            R"([{"id":"work-dot-dot-health-1.example","transport":"DoT","latency_p50_ms":0,"queries_ok":2,"queries_err":1,"last_error":null},)"
            R"({"id":"work-dot-dot-health-2.example","transport":"DoT","latency_p50_ms":0,"queries_ok":0,"queries_err":0,"last_error":null}])");
  EXPECT_EQ(*host_.call("get_dns_health"),
            R"({"cache":{"size":1,"capacity":0,"hit_rate_pct":66,"evictions":0,"negative_cached":0,)"
            R"("data_source":"shell"},"providers":[{"id":"work-dot-dot-health-1.example","transport":"DoT",)"
            R"("latency_p50_ms":0,"queries_ok":2,"queries_err":1,"last_error":null},)"
            R"({"id":"work-dot-dot-health-2.example","transport":"DoT","latency_p50_ms":0,"queries_ok":0,)"
            R"("queries_err":0,"last_error":null}],"generated_ms":1700000000123})");
  // The "system" profile lists nothing, whatever is stored.
  host_.shell.settings.dns_profile_id = "system";
  EXPECT_EQ(call_json(host_, "get_dns_health")["providers"], Json::array());
  // A dropped cache is not reported.
  cache.reset();
  EXPECT_EQ(call_json(host_, "get_dns_health")["cache"]["data_source"], "none");
}

// ---- probes against loopback listeners ----------------------------------------------------

// A TCP listener on 127.0.0.1 at a port of the system's choice. A silent one
// has a backlog of zero whose queue the constructor fills, so a further
// handshake is never answered.
class Listener {
 public:
  explicit Listener(bool silent = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, silent ? 0 : 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    if (!silent) return;
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    ::usleep(50'000);  // the fillers' handshakes complete into the queue
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  // Frees the port: nothing listens there any more.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// The forwarding guard over a test network: *.test names resolve to
// 127.0.0.1, which the test screen lets through; "slow.test" answers only
// when `slow` lets it go, behind the probes' time limit (here 100 ms).
monitors::ForwardNet test_net(std::shared_ptr<HeldLookup> slow = nullptr) {
  monitors::ForwardNet net;
  net.resolve = with_lookup_time_limit(
      [slow](const std::string& host, std::uint16_t) -> common::Result<std::vector<config::IpAddress>> {
        if (host == "slow.test" && slow) {
          slow->released.wait_for(common::testing::kHangGuard);
          slow->answered = true;
        }
        if (!host.ends_with(".test")) return common::fail("Name or service not known");
        return std::vector<config::IpAddress>{config::IpAddress::v4(127, 0, 0, 1)};
      },
      std::chrono::milliseconds(100));
  net.is_internal = [](const config::IpAddress&) { return false; };
  return net;
}

Json test_provider(FakeHost& host, std::string_view transport, std::string_view target) {
  return call_json(host, "test_dns_provider",
                   R"({"args":{"transport":")" + std::string(transport) + R"(","target":")" + std::string(target) + R"("}})");
}

TEST_F(DnsState, ProbesOpenClosedAndSilentPorts) {
  host_.endpoint_net = test_net();
  Listener open;
  Listener closed;
  closed.close();
  Listener silent(true);

  // A DoH server on its own port is probed there.
  const std::string open_url = "https://open.test:" + std::to_string(open.port()) + "/dns-query";
  Json got = test_provider(host_, "doh", open_url);
  EXPECT_EQ(got["ok"], true) << got.dump();
  EXPECT_TRUE(got["latency_ms"].is_number());
  EXPECT_EQ(got["probed_addr"], "open.test:" + std::to_string(open.port()));
  EXPECT_TRUE(got["error"].is_null());

  got = test_provider(host_, "doh", "https://closed.test:" + std::to_string(closed.port()));
  EXPECT_EQ(got["ok"], false);
  EXPECT_TRUE(got["latency_ms"].is_null());
  EXPECT_EQ(got["error"], "connect 127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused");

  const auto start = std::chrono::steady_clock::now();
  got = test_provider(host_, "doh", "https://silent.test:" + std::to_string(silent.port()));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got["ok"], false);
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("connect 127.0.0.1:" + std::to_string(silent.port()) + ": "))
      << got.dump();
  EXPECT_EQ(got["error"], "connect 127.0.0.1:" + std::to_string(silent.port()) + ": connection timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  // The 200 ms connect limit, not the system's minutes of SYN retries,
  // however loaded the machine.
  EXPECT_LT(waited, std::chrono::seconds(15));

  // The leak test reports the provider it reached.
  state::DnsProxyStatus s;
  s.active = true;
  s.provider_transport = "doh";
  s.provider_servers = {open_url};
  set_status(s);
  got = call_json(host_, "dns_leak_test");
  EXPECT_EQ(got["provider_reached"], true);
  EXPECT_TRUE(got["probe_latency_ms"].is_number());
}

TEST_F(DnsState, ProbeLookupsAreScreenedAndBounded) {
  host_.endpoint_net = test_net(slow_lookup_);
  // A lookup slower than the limit fails in place of freezing the thread.
  Json got = test_provider(host_, "dot", "slow.test");
  EXPECT_FALSE(slow_lookup_->answered.load()) << "the probe waited for the look-up";
  EXPECT_EQ(got["probed_addr"], "slow.test:853");
  EXPECT_EQ(got["error"], "resolve slow.test:853: lookup timed out after 100 ms");
  EXPECT_EQ(test_provider(host_, "dot", "nowhere.example")["error"], "resolve nowhere.example:853: Name or service not known");

  // With the product's screen, loopback is refused and nothing is connected.
  host_.endpoint_net->is_internal = nullptr;
  Listener open;
  got = test_provider(host_, "doh", "https://open.test:" + std::to_string(open.port()));
  EXPECT_EQ(got["error"],
            "host 'open.test' resolved only to internal/reserved addresses (1 screened out \u2014 possible "
            "DNS-rebinding); refusing to connect");
  const std::string literal = test_provider(host_, "dot", "127.0.0.1")["error"];
  EXPECT_TRUE(literal.starts_with("host '127.0.0.1' is an internal/reserved address")) << literal;
  // An empty host is refused by the guard without a connection.
  EXPECT_TRUE(test_provider(host_, "dot", "")["error"].get<std::string>().starts_with("host '' ")) ;
}

TEST_F(DnsState, AMegabyteProviderNameIsQuotedAt128BytesInEveryRefusal) {
  host_.endpoint_net = test_net();
  const std::string long_label(1 << 20, 'a');
  const std::string cut = common::quoted_excerpt(long_label + ":853");
  ASSERT_EQ(cut, std::string(128, 'a') + "\u2026");
  struct Case {
    std::string_view label;
    std::string target;
    bool screen_loopback;
    std::string error;
  };
  const Case cases[] = {
      {"the lookup fails", long_label + ".example", false, "resolve " + cut + ":853: Name or service not known"},
      {"only internal addresses", long_label + ".test", true,
       "host '" + cut + "' resolved only to internal/reserved addresses (1 screened out \u2014 possible "
                        "DNS-rebinding); refusing to connect"},
  };
  for (const auto& c : cases) {
    host_.endpoint_net->is_internal = c.screen_loopback ? nullptr : test_net().is_internal;
    const auto answer = host_.call("test_dns_provider",
                                   R"({"args":{"transport":"dot","target":")" + c.target + R"("}})");
    ASSERT_TRUE(answer.has_value()) << c.label;
    // Two quoted names and the fixed words: nowhere near the megabyte sent.
    EXPECT_LT(answer->size(), 1024u) << c.label;
    const Json got = Json::parse(*answer);
    EXPECT_EQ(got["error"], c.error) << c.label;
    EXPECT_EQ(got["probed_addr"], cut) << c.label;
  }
}

TEST(BoundedLookup, PendingLookupsAreCapped) {
  std::atomic<bool> release{false};
  auto lookup = with_lookup_time_limit(
      [&release](const std::string&, std::uint16_t) -> common::Result<std::vector<config::IpAddress>> {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::vector<config::IpAddress>{};
      },
      std::chrono::milliseconds(20), 2);
  EXPECT_EQ(lookup("a", 1).error().message, "lookup timed out after 20 ms");
  EXPECT_EQ(lookup("b", 1).error().message, "lookup timed out after 20 ms");
  EXPECT_EQ(lookup("c", 1).error().message, "too many lookups still running");
  release = true;
  // Once the abandoned lookups finish, lookups run again.
  for (int i = 0; i < 200; ++i) {
    auto again = lookup("d", 1);
    if (again) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the abandoned lookups never made room";
}

// ---- hosts file ----------------------------------------------------------------------------------

TEST(HostsFile, ParsingTable) {
  struct Case {
    std::string text;
    HostsListing listing;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1 a a b # comment\r\n", {{{"127.0.0.1", {"a", "b"}, 1}}, 1, false}},
      {"localhost 127.0.0.1\n", {{}, 1, false}},                              // the first field is no address
      {"# only a comment\n\n   \n::1\tlocalhost  ip6-localhost\n", {{{"::1", {"localhost", "ip6-localhost"}, 4}}, 1, false}},
      {"10.0.0.1\n", {{}, 1, false}},                                          // no name
      {"10.0.0.1 a b a\n", {{{"10.0.0.1", {"a", "b", "a"}, 1}}, 1, false}},  // only runs collapse
      {"1.2.3.4 n1 n2 n3 n4 n5 n6 n7 n8 n9 n10 n11 n12 n13 n14 n15 n16 n17\n",
       {{{"1.2.3.4", {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12", "n13", "n14", "n15"}, 1}},
        1,
        false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hosts_text(c.text), c.listing) << c.text;

  std::string many;
  for (int i = 0; i < 1001; ++i) many += "10.0.0.1 host" + std::to_string(i) + "\n";
  const auto listing = parse_hosts_text(many);
  EXPECT_EQ(listing.entries.size(), 1000u);
  EXPECT_EQ(listing.total_lines, 1001u);
  EXPECT_TRUE(listing.truncated);
  EXPECT_EQ(listing.entries.back().line_number, 1000u);
}

TEST(HostsFile, ReadFromTheSystemFolder) {
  common::testing::ScratchDir scratch;
  common::testing::ScopedEnv env;
  env.set("SystemRoot", scratch.path().string());
  FakeHost host;
  const auto etc = scratch / "System32/drivers/etc";
  const std::string path = (etc / "hosts").string();

  Json got = call_json(host, "get_hosts_file_entries");
  EXPECT_EQ(got["path"], path);
  EXPECT_EQ(got["entries"], Json::array());
  EXPECT_FALSE(got["last_error"].is_null());
  EXPECT_EQ(got["read_at_ms"], 1'700'000'000'123u);

  std::filesystem::create_directories(etc);
  std::ofstream(etc / "hosts", std::ios::binary) << "127.0.0.1 localhost\n0.0.0.0 ads.example # blocked\n";
  EXPECT_EQ(*host.call("get_hosts_file_entries"),
            R"({"path":")" + path +
                R"(","entries":[{"ip":"127.0.0.1","hostnames":["localhost"],"line_number":1},{"ip":"0.0.0.0","hostnames":["ads.example"],"line_number":2}],)"
                R"("total_lines":2,"truncated":false,"last_error":null,"read_at_ms":1700000000123})");

  std::ofstream(etc / "hosts", std::ios::binary) << "127.0.0.1 caf\xe9\n";
  got = call_json(host, "get_hosts_file_entries");
  EXPECT_EQ(got["last_error"], "stream did not contain valid UTF-8");
  EXPECT_EQ(got["total_lines"], 0);

  // Larger than the read cap: reported, not read.
  std::filesystem::resize_file(etc / "hosts", kHostsFileMaxBytes + 1);
  got = call_json(host, "get_hosts_file_entries");
  EXPECT_EQ(got["entries"], Json::array());
  EXPECT_FALSE(got["last_error"].is_null());
}

}  // namespace
}  // namespace quarnel::commands::dns_diagnostic_commands_test
