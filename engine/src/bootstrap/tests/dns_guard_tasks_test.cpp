// The deferred DNS pin, the roam watcher and the DNS watchdog against the
// simulated interface-DNS state, on virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "bootstrap/dns_pin_tasks.h"
#include "bootstrap/dns_watchdog.h"
#include "bootstrap/tests/virtual_time.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "config/ip_address.h"
#include "dns/swappable.h"
#include "dns/tests/support/udp_responder.h"
#include "os/interface_dns_sim.h"
#include "platform/interface_dns.h"
#include "platform/redirected_interface.h"

namespace quarnel::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::LogCapture;
using common::testing::read_text_file;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;
using common::testing::write_text_file;
using testing::run_to_end;
using testing::VirtualTime;
using Servers = std::vector<std::string>;

const std::string kBoot = "[quarnel_engine::bootstrap] ";
const std::string kRedirect = "[quarnel_engine::platform::dns_redirect::windows_impl] ";
const std::string kCoop = "[quarnel::dns::cooperative] ";
constexpr std::uint16_t kPort = 5353;

class NoAnswer final : public dns::DnsResolver {
 public:
  dns::Task<common::Result<dns::Message>> resolve(dns::Message) override { co_return common::fail("unused"); }
};

class DnsGuardTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ProgramData", (dir / "pd").string());
    env.set("APPDATA", (dir / "ad").string());
    os::InterfaceDnsState s;
    s.interfaces.push_back({5, "Ethernet", {"192.0.2.1", "192.0.2.2"}, {}, {"10.0.0.1"}, {}, true});
    s.interfaces.push_back({9, "Wi-Fi", {"10.9.0.1"}, {"fe80::9%9"}, {"10.9.0.1"}, {"fe80::9%9"}, false});
    s.routes.push_back({"0.0.0.0/0", 5, 25});
    ASSERT_TRUE(sim->set_state(s));
    platform::redirected_interface_index().store(0);
  }
  void TearDown() override {
    slot.reset();  // restores while the paths still point at the scratch folder
    platform::redirected_interface_index().store(0);
  }

  DnsGuardTaskOptions options() {
    DnsGuardTaskOptions o;
    o.powershell = sim;
    o.timing = vt.timing();
    o.detect_vpn = [this] {
      std::lock_guard lock(mu);
      ++detections;
      return vpn;
    };
    o.self_test = [this](std::uint16_t port, std::uint32_t attempts) -> Task<DnsListenerSelfTestResult> {
      EXPECT_EQ(port, kPort);
      EXPECT_EQ(attempts, 1u);
      ++self_tests;
      co_return self_test_result;
    };
    return o;
  }
  void pin_now(bool dual_stack = true) {
    auto guard = platform::redirect_system_dns_to_loopback(sim, dual_stack);
    ASSERT_TRUE(guard) << guard.error().full_text();
    slot = std::make_shared<DnsRedirectSlot>(std::move(*guard));
  }
  void move_route(std::uint32_t index) {
    auto s = sim->state().value();
    s.routes = {{"0.0.0.0/0", index, 1}};
    ASSERT_TRUE(sim->set_state(s));
  }
  // The guard in the slot (the tasks are not running when this is called).
  platform::DnsRedirectGuard* guard() {
    platform::DnsRedirectGuard* out = nullptr;
    run_to_end([&]() -> Task<void> {
      auto lock = co_await slot->lock();
      if (lock && lock->guard()) out = &*lock->guard();
    }());
    return out;
  }
  fs::path sentinel() const { return dir / "pd" / "Quarnel" / "dns_sentinel.json"; }
  void decline() {
    fs::create_directories(dir / "pd" / "Quarnel");
    write_text_file(dir / "pd" / "Quarnel" / "dns-pin-declined", "");
  }
  Servers v4(std::uint32_t index) { return sim->interface_at(index)->ipv4; }

  // Runs a task for `ticks` rounds on virtual time: `hook(n)` runs after
  // round n (0-based), then the token is cancelled after the last one.
  void drive(std::size_t ticks, const std::function<Task<void>()>& make) {
    token = common::CancellationToken();
    const std::size_t base = vt.sleeps.size();
    vt.on_sleep = [this, ticks, base](std::size_t n) {
      hook(n - base);
      if (n - base + 1 >= ticks) token.cancel();
    };
    run_to_end(make());
  }
  std::function<void(std::size_t)> hook = [](std::size_t) {};

  ScratchDir dir;
  ScopedEnv env;
  std::shared_ptr<os::InterfaceDnsSimulator> sim = std::make_shared<os::InterfaceDnsSimulator>(dir / "state.json");
  VirtualTime vt;
  common::CancellationToken token;
  std::mutex mu;
  std::optional<platform::VpnDnsAdapter> vpn;
  int detections = 0;
  int self_tests = 0;
  DnsListenerSelfTestResult self_test_result{true, Ipv6SelfTestState::Answered};
  std::shared_ptr<DnsRedirectSlot> slot = std::make_shared<DnsRedirectSlot>();
  std::shared_ptr<std::atomic<std::uint8_t>> suppressed = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<bool>> inactive = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> proxy_ok = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<dns::DnsResolver> public_resolver = std::make_shared<NoAnswer>();
  std::shared_ptr<dns::HotSwapResolver> hot_swap =
      std::make_shared<dns::HotSwapResolver>(public_resolver, dns::DnsMode::PublicEncrypted);
};

platform::VpnDnsAdapter tunnel(std::uint16_t octet = 1) {
  return {"Mullvad", {config::IpAddress::v4(127, 0, 0, static_cast<std::uint8_t>(octet))}};
}

// --- the deferred pin --------------------------------------------------------

class DeferredPin : public DnsGuardTasks {
 protected:
  void run(std::size_t ticks, bool disable_when_vpn = true) {
    drive(ticks, [&] {
      return run_deferred_dns_pin(token, suppressed, hot_swap, inactive, slot, kPort, disable_when_vpn, options());
    });
  }
};

TEST_F(DeferredPin, ArmsLateOnceTheLocalServerAnswers) {
  self_test_result = {false, Ipv6SelfTestState::NotTried};
  suppressed->store(1);
  LogCapture log;
  hook = [&](std::size_t n) {
    if (n == 1) self_test_result = {true, Ipv6SelfTestState::NotAnswered};
    if (n == 1) {
      EXPECT_EQ(guard(), nullptr);
    }
  };
  run(4);
  EXPECT_EQ(vt.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 30s, 30s, 30s}));
  EXPECT_EQ(log.count(kBoot +
                      "warn: DNS redirect ARMED LATE — the pin's gates are clear (resolution works and no VPN owns "
                      "DNS, or cooperative mode is engaged); system DNS is now pinned at the proxy"),
            1u);
  EXPECT_EQ(suppressed->load(), 0);
  ASSERT_NE(guard(), nullptr);
  EXPECT_EQ(guard()->if_index, 5u);
  EXPECT_FALSE(guard()->dual_stack);  // [::1] did not answer
  EXPECT_EQ(v4(5), Servers{"127.0.0.1"});
  EXPECT_EQ(read_text_file(sentinel()),
            R"({"v":2,"if_index":5,"original_v4":["192.0.2.1","192.0.2.2"],"original_v6":[]})");
  EXPECT_EQ(self_tests, 3);  // ticks 0 to 2 tested (tick 2 armed); tick 3 found the guard held
}

TEST_F(DeferredPin, StandsDownForAVpnAndArmsAgainWhenItGoes) {
  pin_now();
  LogCapture log;
  hook = [&](std::size_t n) {
    std::lock_guard lock(mu);
    if (n == 0) vpn = tunnel();
    if (n == 1) {
      EXPECT_EQ(v4(5), (Servers{"192.0.2.1", "192.0.2.2"}));
      EXPECT_EQ(suppressed->load(), 1);
      EXPECT_FALSE(fs::exists(sentinel()));
    }
    if (n == 2) vpn.reset();
  };
  run(4);
  EXPECT_EQ(log.matching(kBoot + "warn: DNS redirect STOOD DOWN — a VPN now owns DNS (DNS-6a)").size(), 1u);
  EXPECT_EQ(log.matching(kBoot + "warn: DNS redirect ARMED LATE").size(), 1u);
  EXPECT_EQ(suppressed->load(), 0);
  EXPECT_EQ(v4(5), Servers{"127.0.0.1"});
}

TEST_F(DeferredPin, CooperativeDnsKeepsThePinAndTheStandDownFlagCanBeOff) {
  pin_now();
  vpn = tunnel();
  hot_swap->swap(public_resolver, dns::DnsMode::VpnTunnelCooperative);
  suppressed->store(1);
  run(2);
  EXPECT_EQ(suppressed->load(), 0);
  EXPECT_EQ(v4(5), Servers{"127.0.0.1"});
  hot_swap->swap(public_resolver, dns::DnsMode::PublicEncrypted);
  run(2, /*disable_when_vpn=*/false);
  EXPECT_EQ(suppressed->load(), 0);
  EXPECT_NE(guard(), nullptr);
}

TEST_F(DeferredPin, DeclineMarkerEndsTheTaskAndLeavesTheGuard) {
  pin_now();
  LogCapture log;
  hook = [&](std::size_t n) {
    if (n == 1) decline();
  };
  run(10);
  EXPECT_EQ(vt.sleeps.size(), 2u);  // the third tick ended the task
  EXPECT_EQ(suppressed->load(), 2);
  EXPECT_EQ(log.count(kBoot +
                      "warn: deferred DNS pin CANCELLED — the user declined the system-DNS takeover (consent marker "
                      "present)"),
            1u);
  EXPECT_NE(guard(), nullptr);
  EXPECT_EQ(v4(5), Servers{"127.0.0.1"});
}

TEST_F(DeferredPin, InactiveFilteringNeitherArmsNorReleases) {
  inactive->store(true);
  suppressed->store(1);
  run(2);
  EXPECT_EQ(self_tests, 0);
  EXPECT_EQ(suppressed->load(), 1);
  EXPECT_EQ(guard(), nullptr);
  // With a guard held (the watchdog failed open) only the flag is set.
  pin_now();
  run(1);
  EXPECT_EQ(suppressed->load(), 0);
  // A VPN with inactive filtering: suppression 1, the guard stays.
  vpn = tunnel();
  run(1);
  EXPECT_EQ(suppressed->load(), 1);
  EXPECT_NE(guard(), nullptr);
}

TEST_F(DeferredPin, FailedLateRedirectIsRetried) {
  auto s = sim->state().value();
  s.routes.clear();
  ASSERT_TRUE(sim->set_state(s));
  LogCapture log;
  hook = [&](std::size_t n) {
    if (n == 0) move_route(5);
  };
  run(2);
  EXPECT_EQ(log.count(kBoot +
                      "warn: deferred DNS pin failed (will retry): Cannot determine primary network interface: No "
                      "default IPv4 or IPv6 route found — cannot determine primary interface"),
            1u);
  EXPECT_EQ(log.matching(kBoot + "warn: DNS redirect ARMED LATE").size(), 1u);
}

// --- the roam watcher --------------------------------------------------------

class Roam : public DnsGuardTasks {
 protected:
  void run(std::size_t ticks) {
    drive(ticks, [&] { return run_dns_roam_watcher(token, inactive, slot, options()); });
  }
};

TEST_F(Roam, PinFollowsTheDefaultRoute) {
  pin_now();
  move_route(9);
  LogCapture log;
  run(2);
  EXPECT_EQ(vt.sleeps, (std::vector<std::chrono::nanoseconds>{15s, 15s}));
  EXPECT_EQ(v4(5), (Servers{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(v4(9), Servers{"127.0.0.1"});
  EXPECT_EQ(sim->interface_at(9)->ipv6, Servers{"::1"});
  EXPECT_EQ(read_text_file(sentinel()), R"({"v":2,"if_index":9,"original_v4":["10.9.0.1"],"original_v6":["fe80::9%9"]})");
  ASSERT_NE(guard(), nullptr);
  EXPECT_EQ(guard()->if_index, 9u);
  EXPECT_EQ(guard()->original_v4, Servers{"10.9.0.1"});
  EXPECT_EQ(guard()->original_v6, Servers{"fe80::9%9"});
  EXPECT_EQ(platform::redirected_interface_index().load(), 9u);
  EXPECT_EQ(log.count(kRedirect +
                      "warn: System DNS redirect re-pinned after an interface roam (default route moved) "
                      "old_interface=5 new_interface=9 new_previous_v4=[\"10.9.0.1\"] new_previous_v6=[\"fe80::9%9\"]"),
            1u);
  // The guard's restore now puts interface 9 back.
  slot.reset();
  EXPECT_EQ(v4(9), Servers{"10.9.0.1"});
  EXPECT_FALSE(fs::exists(sentinel()));
}

TEST_F(Roam, FailedPinOfTheNewInterfaceIsRetriedWholeNextTick) {
  pin_now();
  move_route(9);
  sim->refuse_server("127.0.0.1");
  LogCapture log;
  hook = [&](std::size_t n) {
    if (n == 0) {
      EXPECT_EQ(guard()->if_index, 5u);
      sim->clear_faults();
      sim->clear_commands();
    }
  };
  run(2);
  EXPECT_EQ(log.count(kBoot +
                      "warn: DNS roam re-pin failed (will retry next tick): roam: cannot redirect the new primary "
                      "interface's DNS to loopback: PowerShell command failed: Set-DnsClientServerAddress : The "
                      "requested DNS server 127.0.0.1 cannot be set on this interface."),
            1u);
  const auto commands = sim->commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[1], "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('192.0.2.1','192.0.2.2') "
                         "-ErrorAction Stop");  // the old interface is put back again
  EXPECT_EQ(guard()->if_index, 9u);
}

TEST_F(Roam, NoMoveForRouteZeroAnErrorOrInactiveFiltering) {
  pin_now();
  sim->print_junk("0");
  run(1);
  sim->print_junk("Wi-Fi");
  run(1);
  sim->print_junk(std::nullopt);
  move_route(9);
  inactive->store(true);
  sim->clear_commands();
  run(2);
  EXPECT_TRUE(sim->commands().empty());
  EXPECT_EQ(guard()->if_index, 5u);
  EXPECT_EQ(v4(5), Servers{"127.0.0.1"});
}

TEST_F(Roam, OurOwnLoopbackOnTheNewInterfaceIsNotRecordedAsItsOriginal) {
  pin_now();
  auto s = sim->state().value();
  s.interfaces[1].ipv4 = {"127.0.0.1", "10.9.0.53"};
  s.interfaces[1].ipv6 = {"::1"};
  s.routes = {{"0.0.0.0/0", 9, 1}};
  ASSERT_TRUE(sim->set_state(s));
  LogCapture log;
  run(1);
  EXPECT_EQ(guard()->original_v4, Servers{"10.9.0.53"});
  EXPECT_TRUE(guard()->original_v6.empty());
  EXPECT_EQ(read_text_file(sentinel()), R"({"v":2,"if_index":9,"original_v4":["10.9.0.53"],"original_v6":[]})");
  EXPECT_EQ(log.matching(kRedirect + "warn: roam: interface 9 already points at our own loopback server").size(), 2u);
}

TEST_F(Roam, TheSlotStaysLockedThroughTheWholeMove) {
  pin_now();
  move_route(9);
  sim->hang(true);
  std::thread roam([&] { run(1); });
  // The route query itself hangs: the roam already holds the slot.
  ASSERT_TRUE(sim->wait_for_hung(1, 10s));
  EXPECT_TRUE(slot->locked());
  EXPECT_FALSE(slot->take_if_idle());  // nobody else gets at the guard meanwhile
  sim->hang(false);
  roam.join();
  EXPECT_FALSE(slot->locked());
  EXPECT_EQ(guard()->if_index, 9u);
}

// --- the watchdog ------------------------------------------------------------

class Watchdog : public DnsGuardTasks {
 protected:
  void run(std::size_t ticks, bool cooperative = false, CooperativeDnsOptions coop = {}) {
    DnsWatchdogOptions o;
    o.tasks = options();
    o.cooperative = coop;
    drive(ticks, [&] {
      return run_dns_watchdog(public_resolver, token, hot_swap, std::make_shared<dns::ResponseCache>(), slot, inactive,
                              proxy_ok, kPort, cooperative, o);
    });
  }
};

TEST_F(Watchdog, ThreeFailedChecksFailOpenAndAPassingCheckRePins) {
  pin_now();
  self_test_result = {false, Ipv6SelfTestState::NotTried};
  LogCapture log;
  hook = [&](std::size_t n) {
    if (n == 2) {
      EXPECT_TRUE(inactive->load());
      EXPECT_EQ(v4(5), (Servers{"192.0.2.1", "192.0.2.2"}));
      EXPECT_FALSE(fs::exists(sentinel()));
      EXPECT_EQ(platform::redirected_interface_index().load(), 0u);
    }
    if (n == 4) self_test_result = {true, Ipv6SelfTestState::Answered};
  };
  run(6);
  const auto failures = log.matching(kBoot + "warn: DNS watchdog: self-test failed");
  EXPECT_EQ(failures, (std::vector<std::string>{
                          kBoot + "warn: DNS watchdog: self-test failed (1/3 before failing open) consecutive_fail=1",
                          kBoot + "warn: DNS watchdog: self-test failed (2/3 before failing open) consecutive_fail=2",
                          kBoot + "warn: DNS watchdog: self-test failed (3/3 before failing open) consecutive_fail=3"}));
  EXPECT_EQ(log.count(kBoot +
                      "error: DNS watchdog: FAILING OPEN — the proxy has not resolved for 3 consecutive checks, so "
                      "system DNS has been RESTORED to the user's resolvers. Quarnel is no longer filtering DNS; it "
                      "will re-pin automatically once resolution recovers."),
            1u);
  EXPECT_EQ(log.count(kBoot + "warn: DNS watchdog: resolution RECOVERED — re-pinned system DNS at the proxy"), 1u);
  EXPECT_FALSE(inactive->load());
  EXPECT_EQ(v4(5), Servers{"127.0.0.1"});
  EXPECT_EQ(sim->interface_at(5)->ipv6, Servers{"::1"});
  // The re-pin records the redirect again, so a crash now is still recovered.
  EXPECT_EQ(read_text_file(sentinel()),
            R"({"v":2,"if_index":5,"original_v4":["192.0.2.1","192.0.2.2"],"original_v6":[]})");
  EXPECT_EQ(platform::redirected_interface_index().load(), 5u);
  EXPECT_NE(guard(), nullptr);
  EXPECT_EQ(vt.sleeps, std::vector<std::chrono::nanoseconds>(6, 30s));
}

TEST_F(Watchdog, FailedFailOpenRestoreIsRetriedAtTheNextFailure) {
  pin_now();
  self_test_result = {false, Ipv6SelfTestState::NotTried};
  proxy_ok->store(false);  // counted as a failure without a self-test
  LogCapture log;
  hook = [&](std::size_t n) {
    if (n == 1) sim->fail_call(1, "Access is denied.");
  };
  run(4);
  EXPECT_EQ(self_tests, 0);
  EXPECT_EQ(log.count(kBoot +
                      "error: DNS watchdog: the proxy task is DEAD (dns_proxy_ok=false — a transport exited). "
                      "Counting as a failed check; failing open restores the user's resolvers."),
            4u);
  EXPECT_EQ(log.count(kBoot +
                      "error: DNS watchdog: WANTED TO FAIL OPEN BUT COULD NOT RESTORE DNS: Failed to restore static DNS "
                      "servers: PowerShell command failed: Access is denied.. The machine may have no working resolver "
                      "— run: Set-DnsClientServerAddress -InterfaceIndex <idx> -ResetServerAddresses"),
            1u);
  EXPECT_EQ(log.matching(kBoot + "warn: DNS watchdog: self-test failed (4/3 before failing open)").size(), 1u);
  EXPECT_EQ(log.matching(kBoot + "error: DNS watchdog: FAILING OPEN — the proxy has not resolved for 4 ").size(), 1u);
  EXPECT_TRUE(inactive->load());
}

TEST_F(Watchdog, FailingChecksWhileFailedOpenNeitherCountNorLogAndAFailedRePinIsRetried) {
  pin_now();
  self_test_result = {false, Ipv6SelfTestState::NotTried};
  LogCapture log;
  hook = [&](std::size_t n) {
    if (n == 5) {
      self_test_result = {true, Ipv6SelfTestState::Answered};
      sim->refuse_server("127.0.0.1");
    }
    if (n == 6) sim->clear_faults();
  };
  run(8);
  EXPECT_EQ(log.matching(kBoot + "warn: DNS watchdog: self-test failed").size(), 3u);
  EXPECT_EQ(log.matching(kBoot + "error: DNS watchdog: recovered but re-pin failed (retrying next tick): Cannot "
                                 "re-assert the loopback DNS pin: PowerShell command failed:")
                .size(),
            1u);
  EXPECT_EQ(log.matching(kBoot + "warn: DNS watchdog: resolution RECOVERED").size(), 1u);
  EXPECT_FALSE(inactive->load());
}

TEST_F(Watchdog, ConsentWithdrawalRestoresAndEnds) {
  pin_now();
  decline();
  sim->fail_call(1, "busy");
  self_test_result = {false, Ipv6SelfTestState::NotTried};
  LogCapture log;
  run(10);
  EXPECT_EQ(log.count(kBoot + "error: DNS pin consent withdrawn but RESTORE FAILED (retrying next tick): Failed to "
                              "restore static DNS servers: PowerShell command failed: busy"),
            1u);
  EXPECT_EQ(self_tests, 0);  // the health step is skipped in that cycle and the task ends in the next
  EXPECT_EQ(vt.sleeps.size(), 1u);
  EXPECT_EQ(log.count("[quarnel::dns::filtering_inactive] warn: DNS pin consent WITHDRAWN by the user — system DNS "
                      "restored to the user's resolvers. DNS BLOCKLIST FILTERING IS NOW INACTIVE; all other enforcement "
                      "is unaffected. Re-enabling in Settings takes effect at the next engine start."),
            1u);
  EXPECT_TRUE(inactive->load());
  EXPECT_EQ(v4(5), (Servers{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(Watchdog, ConsentWithdrawalWithoutAGuardEndsToo) {
  decline();
  run(10);
  EXPECT_TRUE(vt.sleeps.empty());
  EXPECT_TRUE(inactive->load());
}

TEST_F(Watchdog, FamilyPartialIsLoggedOncePerSilence) {
  LogCapture log;
  const DnsListenerSelfTestResult partial{true, Ipv6SelfTestState::NotAnswered};
  const DnsListenerSelfTestResult both{true, Ipv6SelfTestState::Answered};
  const std::vector<DnsListenerSelfTestResult> script{partial, partial, both, partial};
  self_test_result = script[0];
  hook = [&](std::size_t n) {
    if (n + 1 < script.size()) self_test_result = script[n + 1];
  };
  run(4);
  EXPECT_EQ(log.matching(kBoot + "warn: DNS listener FAMILY-PARTIAL").size(), 2u);
  EXPECT_EQ(log.count(kBoot + "info: DNS watchdog: [::1] listener recovered — family-partial cleared"), 1u);
}

TEST_F(Watchdog, CooperativeDisabledNeverLooksForAVpn) {
  vpn = tunnel();
  run(3);
  EXPECT_EQ(detections, 0);
  EXPECT_EQ(hot_swap->current_mode(), dns::DnsMode::PublicEncrypted);
}

TEST_F(Watchdog, CooperativeEngagesThroughAnAnsweringVpnResolverAndDisengagesWhenItGoes) {
  dns::testing::UdpResponder resolver([](std::span<const std::uint8_t> q) {
    return std::vector<dns::Bytes>{dns::Bytes(q.begin(), q.end())};
  });
  CooperativeDnsOptions coop;
  coop.resolver_port = resolver.port();
  coop.tunnel.port = resolver.port();
  vpn = tunnel();
  LogCapture log;
  hook = [&](std::size_t n) {
    std::lock_guard lock(mu);
    if (n == 0) {
      EXPECT_EQ(hot_swap->current_mode(), dns::DnsMode::VpnTunnelCooperative);
    }
    if (n == 1) vpn.reset();
  };
  run(3, true, coop);
  EXPECT_EQ(log.count(kCoop +
                      "warn: COOPERATIVE DNS ENGAGED mid-session — a VPN came up and its resolver answered a live "
                      "probe. Queries now forward through the tunnel; filtering stays on. adapter=Mullvad "
                      "previous=public-encrypted"),
            1u);
  EXPECT_EQ(log.matching(kCoop + "warn: COOPERATIVE DNS ACTIVE — filtering stays on").size(), 1u);
  EXPECT_EQ(log.count(kCoop +
                      "warn: COOPERATIVE DNS DISENGAGED — the VPN adapter no longer owns DNS. Reverted to the public "
                      "encrypted providers; filtering stays on. previous=vpn-tunnel-cooperative"),
            1u);
  EXPECT_EQ(hot_swap->current_mode(), dns::DnsMode::PublicEncrypted);
  EXPECT_EQ(detections, 3);
}

TEST_F(Watchdog, SilentVpnResolversAreProbedAgainEveryCycle) {
  dns::testing::UdpResponder silent([](std::span<const std::uint8_t>) { return std::vector<dns::Bytes>{}; });
  CooperativeDnsOptions coop;
  coop.resolver_port = silent.port();
  coop.probe_timeout = 100ms;
  vpn = platform::VpnDnsAdapter{"Mullvad", {config::IpAddress::v4(127, 0, 0, 1), config::IpAddress::v4(127, 0, 0, 2)}};
  LogCapture log;
  run(2, true, coop);
  const auto warnings = log.matching(kBoot + "warn: cooperative DNS: the VPN's resolver did not answer a live probe");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_TRUE(warnings[0].ends_with(" adapter=Mullvad resolver=127.0.0.1")) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with(" adapter=Mullvad resolver=127.0.0.2")) << warnings[1];
  EXPECT_EQ(hot_swap->current_mode(), dns::DnsMode::PublicEncrypted);
}

}  // namespace
}  // namespace quarnel::bootstrap
