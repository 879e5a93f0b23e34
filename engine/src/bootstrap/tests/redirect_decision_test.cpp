#include "bootstrap/redirect_decision.h"

#include <gtest/gtest.h>

#include "bootstrap/dns_presets.h"
#include "bootstrap/tests/virtual_time.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"

namespace quarnel::bootstrap {
namespace {

using common::testing::LogCapture;

// --- profile presets -----------------------------------------------------------

TEST(DnsPresets, EachProfileListsItsOperatorsInOrder) {
  config::DnsConfig dns;
  struct Case {
    config::DnsProfile profile;
    std::size_t dot, doq, doh;
  };
  for (const Case& c : {Case{config::DnsProfile::Performance, 2, 2, 2}, Case{config::DnsProfile::Privacy, 2, 2, 2},
                        Case{config::DnsProfile::Security, 2, 1, 2}, Case{config::DnsProfile::Enterprise, 0, 0, 3}}) {
    dns.profile = c.profile;
    const auto lists = dns_provider_lists(dns);
    EXPECT_EQ(lists.dot.size(), c.dot);
    EXPECT_EQ(lists.doq.size(), c.doq);
    EXPECT_EQ(lists.doh.size(), c.doh);
    for (const auto& url : lists.doh) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
      EXPECT_TRUE(url.ends_with("/dns-query")) << url;
    }
  }
  dns.profile = config::DnsProfile::Performance;
  EXPECT_EQ(dns_provider_lists(dns),
            (DnsProviderLists{{"1dot1dot1dot1.cloudflare-dns.com", "dns.quad9.net"},
                              {"1dot1dot1dot1.cloudflare-dns.com", "dns.adguard-dns.com"},
                              {"https://cloudflare-dns.com/dns-query", "https://dns.quad9.net/dns-query"}}));
  dns.profile = config::DnsProfile::Security;
  EXPECT_EQ(dns_provider_lists(dns).doh,
            (std::vector<std::string>{"https://dns.quad9.net/dns-query",
                                      "https://security.cloudflare-dns.com/dns-query"}));
  dns.profile = config::DnsProfile::Enterprise;
  EXPECT_EQ(dns_provider_lists(dns).doh.back(), "https://dns.google/dns-query");
}

TEST(DnsPresets, CustomTakesTheConfiguredListsEvenWhenEmpty) {
  config::DnsConfig dns;
  dns.profile = config::DnsProfile::Custom;
  dns.dot_servers = {"dot.example"};
  dns.doq_servers = {};
  dns.doh_servers = {"https://doh.example/dns-query"};
  EXPECT_EQ(dns_provider_lists(dns), (DnsProviderLists{{"dot.example"}, {}, {"https://doh.example/dns-query"}}));
  dns.dot_servers.clear();
  dns.doh_servers.clear();
  EXPECT_EQ(dns_provider_lists(dns), DnsProviderLists{});
}

// --- the decision table ----------------------------------------------------------

TEST(RedirectPlan, DecisionTable) {
  struct Row {
    bool e, m, p, v, d;
    bool self_test, branch;
    DnsFilteringSuppressed suppressed;
  };
  using S = DnsFilteringSuppressed;
  const Row rows[] = {
      {true, true, true, false, false, true, true, S::No},
      {true, true, true, true, false, false, true, S::VpnOwnsDns},
      {false, true, true, false, false, true, false, S::No},
      {false, true, true, true, false, false, false, S::VpnOwnsDns},
      {true, true, true, false, true, false, false, S::DeclinedByUser},
      {true, true, false, false, false, false, false, S::No},
      {true, false, true, false, false, false, false, S::No},
      {true, false, true, false, true, false, false, S::DeclinedByUser},
  };
  for (const Row& r : rows) {
    RedirectInputs in;
    in.elevated = r.e;
    in.manage_system_dns = r.m;
    in.proxy_up = r.p;
    in.vpn_adapter_found = r.v;
    in.declined = r.d;
    const RedirectPlan plan = plan_dns_redirect(in);
    SCOPED_TRACE(::testing::Message() << r.e << r.m << r.p << r.v << r.d);
    EXPECT_EQ(plan.run_self_test, r.self_test);
    EXPECT_EQ(plan.redirect_branch, r.branch);
    EXPECT_EQ(plan.suppressed, r.suppressed);
  }
  // Port 5353 is never managed; cooperation engaged means the VPN does not own DNS.
  RedirectInputs in;
  in.elevated = in.proxy_up = true;
  in.proxy_port = 5353;
  EXPECT_EQ(plan_dns_redirect(in), (RedirectPlan{false, false, DnsFilteringSuppressed::No, false, false}));
  in.proxy_port = 53;
  in.vpn_adapter_found = in.cooperative_registry = true;
  EXPECT_FALSE(plan_dns_redirect(in).vpn_owns_dns);
  EXPECT_TRUE(plan_dns_redirect(in).run_self_test);
}

// Counts the restores of the system's settings: a guard without recorded
// servers restores by one reset command through this runner.
class CountingRunner final : public os::ProcessRunner {
 public:
  explicit CountingRunner(int* restored) : restored_(restored) {}
  using os::ProcessRunner::run;
  common::Result<os::ProcessOutput> run(const std::vector<std::string>& argv, const os::RunOptions&) override {
    EXPECT_EQ(argv.back(), "Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses -ErrorAction Stop");
    ++*restored_;
    return os::ProcessOutput{};
  }

 private:
  int* restored_;
};

class ScriptedActions final : public DnsRedirectActions {
 public:
  ScriptedActions() {
    // A restore deletes the crash sentinel: keep it inside a scratch folder.
    env.set("ProgramData", (dir.path() / "pd").string());
    env.set("APPDATA", (dir.path() / "ad").string());
  }
  common::testing::ScratchDir dir;
  common::testing::ScopedEnv env;
  bool elevated = true;
  bool declined = false;
  DnsListenerSelfTestResult probe{true, Ipv6SelfTestState::Answered};
  bool pin_fails = false;

  int self_tests = 0;
  std::optional<bool> pinned_dual_stack;
  int tasks_started = 0;
  bool tasks_got_guard = false;
  int restored = 0;

  bool is_process_elevated() override { return elevated; }
  bool dns_pin_declined_marker_present() override { return declined; }
  Task<DnsListenerSelfTestResult> self_test(std::uint16_t port, std::uint32_t attempts) override {
    EXPECT_EQ(port, 53);
    EXPECT_EQ(attempts, 2u);
    ++self_tests;
    co_return probe;
  }
  common::Result<platform::DnsRedirectGuard> redirect_system_dns_to_loopback(bool dual_stack) override {
    pinned_dual_stack = dual_stack;
    if (pin_fails) return common::fail("Set-DnsClientServerAddress failed");
    return platform::DnsRedirectGuard(std::make_shared<CountingRunner>(&restored), {}, {}, 5, dual_stack);
  }
  void start_guard_tasks(std::shared_ptr<DnsRedirectSlot> slot, std::shared_ptr<std::atomic<std::uint8_t>>) override {
    ++tasks_started;
    tasks_got_guard = slot->holds_guard_if_idle();
  }
};

RedirectOutcome decide(RedirectInputs in, const std::shared_ptr<ScriptedActions>& actions) {
  RedirectOutcome out;
  testing::run_to_end([&]() -> Task<void> { out = co_await decide_dns_redirect(in, actions); }());
  return out;
}

RedirectInputs elevated_up() {
  RedirectInputs in;
  in.proxy_up = true;
  return in;
}

const std::string kVpnDeclined =
    "[quarnel::dns::filtering_inactive] warn: DNS redirect DECLINED — an active VPN adapter owns DNS (has configured "
    "resolvers) and disable_system_dns_redirect_when_vpn_active is set. NOT pinning the system resolver at Quarnel "
    "(that would fight the VPN's DNS and can black-hole the box). DNS BLOCKLIST FILTERING IS INACTIVE while this VPN "
    "is up; all other enforcement is unaffected. Disconnect the VPN (or enable cooperative DNS) and filtering "
    "resumes on its own within ~30s — no restart needed.";
const std::string kVpnDeferred =
    "[quarnel_engine::bootstrap] warn: DNS redirect DEFERRED — a VPN owns DNS (DNS-6a stand-down), so the pin is held "
    "back rather than abandoned. The retry task re-checks the gate every tick and pins as soon as the VPN releases "
    "DNS or cooperative mode engages. System DNS is untouched meanwhile.";

TEST(DecideDnsRedirect, HealthyListenersArePinnedDualStackAndGuarded) {
  LogCapture log;
  auto actions = std::make_shared<ScriptedActions>();
  const auto out = decide(elevated_up(), actions);
  EXPECT_EQ(actions->self_tests, 1);
  EXPECT_EQ(actions->pinned_dual_stack, true);
  EXPECT_EQ(actions->tasks_started, 1);
  EXPECT_TRUE(actions->tasks_got_guard);
  ASSERT_TRUE(out.slot);
  EXPECT_EQ(out.suppressed->load(), 0);
  // Releasing the slot restores the system's DNS once.
  EXPECT_EQ(actions->restored, 0);
  EXPECT_TRUE(release_dns_redirect(*out.slot));
  EXPECT_FALSE(release_dns_redirect(*out.slot));
  EXPECT_EQ(actions->restored, 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[quarnel_engine::bootstrap] info: System DNS → 127.0.0.1 (will be restored on exit)",
                             "[quarnel_engine::platform::dns_redirect::windows_impl] info: System DNS restored to "
                             "automatic (DHCP/RA) interface_index=5"}));
}

TEST(DecideDnsRedirect, Port5353RunsNoSelfTestStartsNoTaskAndSaysNothing) {
  LogCapture log;
  auto actions = std::make_shared<ScriptedActions>();
  RedirectInputs in = elevated_up();
  in.proxy_port = 5353;
  const auto out = decide(in, actions);
  EXPECT_EQ(actions->self_tests, 0);
  EXPECT_EQ(actions->tasks_started, 0);
  EXPECT_FALSE(out.slot);
  EXPECT_TRUE(log.lines().empty());
  // A VPN that owns DNS still gets its line; unmanaged, a decline marker only sets the state.
  in.vpn_adapter_found = true;
  decide(in, actions);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kVpnDeclined});
  log.clear();
  in.vpn_adapter_found = false;
  actions->declined = true;
  EXPECT_EQ(decide(in, actions).suppressed->load(), 2);
  EXPECT_TRUE(log.lines().empty());
}

TEST(DecideDnsRedirect, VpnOwningDnsDeclinesDefersAndStartsTheTasksWithAnEmptySlot) {
  LogCapture log;
  auto actions = std::make_shared<ScriptedActions>();
  RedirectInputs in = elevated_up();
  in.vpn_adapter_found = true;
  const auto out = decide(in, actions);
  EXPECT_EQ(actions->self_tests, 0);
  EXPECT_FALSE(actions->pinned_dual_stack);
  EXPECT_EQ(actions->tasks_started, 1);
  EXPECT_FALSE(actions->tasks_got_guard);
  EXPECT_EQ(out.suppressed->load(), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kVpnDeclined, kVpnDeferred}));
}

TEST(DecideDnsRedirect, FailedSelfTestOrPinDefersWithAnEmptySlot) {
  {
    LogCapture log;
    auto actions = std::make_shared<ScriptedActions>();
    actions->probe = {false, Ipv6SelfTestState::NotTried};
    decide(elevated_up(), actions);
    EXPECT_FALSE(actions->pinned_dual_stack);
    EXPECT_EQ(actions->tasks_started, 1);
    EXPECT_FALSE(actions->tasks_got_guard);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(
        "[quarnel_engine::bootstrap] error: DNS socket self-test FAILED — a real query to 127.0.0.1:53 got no"));
    EXPECT_EQ(lines[1],
              "[quarnel_engine::bootstrap] warn: DNS redirect DEFERRED — the self-test could not resolve yet (booted "
              "before the network?). Not pinning; the retry task will pin as soon as resolution works. System DNS is "
              "untouched meanwhile.");
  }
  {
    LogCapture log;
    auto actions = std::make_shared<ScriptedActions>();
    actions->probe = {true, Ipv6SelfTestState::NotAnswered};
    actions->pin_fails = true;
    decide(elevated_up(), actions);
    EXPECT_EQ(actions->pinned_dual_stack, false);
    EXPECT_EQ(actions->tasks_started, 1);
    EXPECT_FALSE(actions->tasks_got_guard);
    EXPECT_EQ(log.count("[quarnel_engine::bootstrap] warn: DNS redirect failed (Set-DnsClientServerAddress failed). "
                        "Blocklist-based DNS blocking will not be active unless you manually set your DNS server to "
                        "127.0.0.1."),
              1u);
  }
}

TEST(DecideDnsRedirect, StandDownLinesWithoutTasks) {
  LogCapture log;
  auto actions = std::make_shared<ScriptedActions>();
  RedirectInputs down;  // proxy not up
  decide(down, actions);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[quarnel_engine::bootstrap] warn: DNS redirect skipped — proxy did not bind to port 53. "
                             "System DNS is unchanged; domain-level blocking is disabled."}));
  log.clear();
  actions->elevated = false;
  decide(elevated_up(), actions);
  EXPECT_EQ(actions->self_tests, 1);  // the self-test still runs
  EXPECT_EQ(log.lines().back(),
            "[quarnel_engine::bootstrap] warn: Skipping DNS redirect: process is not elevated. Run as Administrator to "
            "activate blocklist-based DNS filtering.");
  log.clear();
  actions->elevated = true;
  actions->declined = true;
  const auto out = decide(elevated_up(), actions);
  EXPECT_EQ(out.suppressed->load(), 2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "[quarnel::dns::filtering_inactive] warn: DNS redirect DECLINED by the user (first-run consent marker "
      "%ProgramData%\\Quarnel\\dns-pin-declined is present)."));
  EXPECT_EQ(actions->tasks_started, 0);
}

}  // namespace
}  // namespace quarnel::bootstrap
