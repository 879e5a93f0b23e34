#include "platform/dns_redirect.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/interface_dns_sim.h"
#include "platform/interface_dns.h"
#include "platform/redirected_interface.h"

namespace quarnel::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::LogCapture;
using common::testing::read_text_file;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;
using common::testing::write_text_file;
using Servers = std::vector<std::string>;

const std::string kTarget = "[quarnel_engine::platform::dns_redirect::windows_impl] ";
const std::string kStaticTwo = R"({"v":2,"if_index":5,"original_v4":["192.0.2.1","192.0.2.2"],"original_v6":[]})";

class Redirect : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ProgramData", (dir / "pd").string());
    env.set("APPDATA", (dir / "ad").string());
    os::InterfaceDnsState s;
    s.interfaces.push_back({5, "Ethernet", {"192.0.2.1", "192.0.2.2"}, {}, {"10.0.0.1"}, {}, true});
    s.interfaces.push_back({9, "Wi-Fi", {}, {}, {"10.9.0.1"}, {"fe80::9%9"}, false});
    s.routes.push_back({"0.0.0.0/0", 5, 25});
    ASSERT_TRUE(sim->set_state(s));
    redirected_interface_index().store(0);
  }
  void TearDown() override { redirected_interface_index().store(0); }

  void set_servers(std::uint32_t index, Servers v4, Servers v6) {
    auto s = sim->state().value();
    for (auto& i : s.interfaces)
      if (i.index == index) i.ipv4 = std::move(v4), i.ipv6 = std::move(v6);
    ASSERT_TRUE(sim->set_state(s));
  }
  fs::path primary() const { return dir / "pd" / "Quarnel" / "dns_sentinel.json"; }
  fs::path secondary() const { return dir / "ad" / "Quarnel" / "dns_sentinel.json"; }
  void plant(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    write_text_file(p, text);
  }

  ScratchDir dir;
  ScopedEnv env;
  std::shared_ptr<os::InterfaceDnsSimulator> sim = std::make_shared<os::InterfaceDnsSimulator>(dir / "state.json");
};

TEST_F(Redirect, SentinelPathsAndMarker) {
  auto paths = dns_sentinel_paths();
  ASSERT_TRUE(paths.primary);
  EXPECT_EQ(*paths.primary, primary());
  EXPECT_EQ(paths.candidates, (std::vector<fs::path>{primary(), secondary()}));
  EXPECT_FALSE(find_existing_sentinel_path());
  plant(secondary(), "{}");
  EXPECT_EQ(find_existing_sentinel_path(), secondary());
  plant(primary(), "{}");
  EXPECT_EQ(find_existing_sentinel_path(), primary());
  remove_dns_sentinel();
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_FALSE(fs::exists(secondary()));

  EXPECT_FALSE(dns_pin_declined_marker_present());
  plant(dir / "ad" / "Quarnel" / "dns-pin-declined", "");
  EXPECT_FALSE(dns_pin_declined_marker_present());  // only the ProgramData folder counts
  plant(dir / "pd" / "Quarnel" / "dns-pin-declined", "");
  EXPECT_TRUE(dns_pin_declined_marker_present());
}

TEST_F(Redirect, SentinelTextAndParsing) {
  EXPECT_EQ(render_dns_sentinel(5, {"192.0.2.1", "192.0.2.2"}, {}), kStaticTwo);
  EXPECT_EQ(render_dns_sentinel(0, {}, {"a\"b"}), R"({"v":2,"if_index":0,"original_v4":[],"original_v6":["a\"b"]})");
  auto s = parse_dns_sentinel(kStaticTwo);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Sentinel{2, 5, {"192.0.2.1", "192.0.2.2"}, {}, {}}));
  EXPECT_EQ(sentinel_original_servers(*s), (Servers{"192.0.2.1", "192.0.2.2"}));
  auto old = parse_dns_sentinel(R"({"if_index":3,"original_servers":["192.0.2.9"],"original_v4":["x"],"extra":{}})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->v, 0u);
  EXPECT_EQ(sentinel_original_servers(*old), Servers{"192.0.2.9"});
  auto v2_ignores_old_list = parse_dns_sentinel(R"({"v":3,"if_index":3,"original_servers":["192.0.2.9"]})");
  ASSERT_TRUE(v2_ignores_old_list);
  EXPECT_EQ(sentinel_original_servers(*v2_ignores_old_list), Servers{});
  for (const char* bad : {R"({"v":2})", R"({"if_index":1,"if_index":2})", R"({"if_index":1} x)",
                          R"({"if_index":-1})", R"({"if_index":4294967296})", R"({"if_index":1,"original_v4":[1]})",
                          "", "[]x"})
    EXPECT_FALSE(parse_dns_sentinel(bad)) << bad;
}

TEST_F(Redirect, StaticServersAreRecordedPinnedAndRestored) {
  LogCapture log;
  auto guard = redirect_system_dns_to_loopback(sim, true);
  ASSERT_TRUE(guard) << guard.error().full_text();
  EXPECT_EQ(read_text_file(primary()), kStaticTwo);
  EXPECT_FALSE(fs::exists(secondary()));
  EXPECT_EQ(guard->if_index, 5u);
  EXPECT_EQ(guard->original_v4, (Servers{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(guard->original_v6.empty());
  EXPECT_TRUE(guard->dual_stack);
  EXPECT_EQ(redirected_interface_index().load(), 5u);
  EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"127.0.0.1"});
  EXPECT_EQ(sim->interface_at(5)->ipv6, Servers{"::1"});
  EXPECT_EQ(log.count(kTarget +
                      "info: System DNS redirected to loopback (127.0.0.1 + ::1 → local Quarnel proxy) "
                      "interface_index=5 previous_v4=[\"192.0.2.1\", \"192.0.2.2\"] previous_v6=[]"),
            1u);
  // The sentinel goes through a temporary file: nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(primary().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(restore_system_dns(*guard));
  EXPECT_EQ(sim->interface_at(5)->ipv4, (Servers{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(sim->interface_at(5)->ipv6.empty());
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_EQ(redirected_interface_index().load(), 0u);
  EXPECT_EQ(log.count(kTarget +
                      "info: System DNS restored to previous static servers (both families) interface_index=5 "
                      "servers_v4=[\"192.0.2.1\", \"192.0.2.2\"] servers_v6=[]"),
            1u);
}

TEST_F(Redirect, DhcpInterfaceIsResetOnRestoreAndDroppingTheGuardRestores) {
  set_servers(5, {}, {});
  {
    auto guard = redirect_system_dns_to_loopback(sim, false);
    ASSERT_TRUE(guard);
    EXPECT_EQ(read_text_file(primary()), R"({"v":2,"if_index":5,"original_v4":[],"original_v6":[]})");
    EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"127.0.0.1"});
    auto moved = std::move(*guard);  // the moved-from guard restores nothing
    sim->clear_commands();
  }
  EXPECT_EQ(sim->commands(),
            Servers{"Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses -ErrorAction Stop"});
  EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"10.0.0.1"});
  EXPECT_FALSE(fs::exists(primary()));
}

TEST_F(Redirect, FailuresOfTheRedirect) {
  auto s = sim->state().value();
  s.routes.clear();
  ASSERT_TRUE(sim->set_state(s));
  auto no_route = redirect_system_dns_to_loopback(sim, true);
  ASSERT_FALSE(no_route);
  EXPECT_EQ(no_route.error().short_text(), "Cannot determine primary network interface");
  s.routes.push_back({"0.0.0.0/0", 5, 1});
  ASSERT_TRUE(sim->set_state(s));
  sim->fail_call(2, "boom");
  auto unreadable = redirect_system_dns_to_loopback(sim, true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().full_text(),
            "Cannot read current IPv4 DNS server configuration: PowerShell command failed: boom");
  EXPECT_FALSE(fs::exists(primary()));
  // The pin fails after the sentinel was written: the sentinel stays.
  sim->refuse_server("::1");
  sim->refuse_server("127.0.0.1");
  auto pin_failed = redirect_system_dns_to_loopback(sim, true);
  ASSERT_FALSE(pin_failed);
  EXPECT_EQ(pin_failed.error().short_text(), "Cannot redirect DNS to loopback (127.0.0.1 / ::1)");
  EXPECT_EQ(read_text_file(primary()), kStaticTwo);
  EXPECT_EQ(redirected_interface_index().load(), 0u);
}

TEST_F(Redirect, AlreadyPinnedWithoutASentinelRecordsNothingForThatFamily) {
  set_servers(5, {"127.0.0.1"}, {"2001:db8::53"});
  LogCapture log;
  auto guard = redirect_system_dns_to_loopback(sim, true);
  ASSERT_TRUE(guard);
  EXPECT_EQ(log.count(kTarget +
                      "error: DNS is already pinned to loopback but NO sentinel survives — the original servers are "
                      "unrecoverable. Falling back to DHCP/automatic on restore rather than re-pinning loopback. "
                      "interface_index=5"),
            1u);
  EXPECT_TRUE(guard->original_v4.empty());
  EXPECT_EQ(guard->original_v6, Servers{"2001:db8::53"});
  EXPECT_EQ(read_text_file(primary()), R"({"v":2,"if_index":5,"original_v4":[],"original_v6":["2001:db8::53"]})");
}

TEST_F(Redirect, AlreadyPinnedKeepsAnOlderSentinelsOutsideServer) {
  set_servers(5, {"127.0.0.1"}, {"::1"});
  plant(primary(), R"({"if_index":77,"original_servers":["192.0.2.53"]})");
  LogCapture log;
  auto guard = redirect_system_dns_to_loopback(sim, true);
  ASSERT_TRUE(guard);
  EXPECT_EQ(log.count(kTarget +
                      "warn: DNS already pinned to loopback from a previous run — keeping the EXISTING sentinel's "
                      "original servers (v4=[\"192.0.2.53\"] v6=[]) instead of recording our own pin as the original "
                      "interface_index=5"),
            1u);
  EXPECT_EQ(guard->original_v4, Servers{"192.0.2.53"});
  EXPECT_EQ(read_text_file(primary()), R"({"v":2,"if_index":5,"original_v4":["192.0.2.53"],"original_v6":[]})");
}

// The per-user copy, or a link in the ProgramData folder, never names what a
// later restore puts back.
TEST_F(Redirect, AlreadyPinnedTrustsOnlyTheProgramDataFile) {
  const std::string planted = R"({"v":2,"if_index":5,"original_v4":["203.0.113.66"],"original_v6":[]})";
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "ProgramData link" : "per-user copy");
    remove_dns_sentinel();
    set_servers(5, {"127.0.0.1"}, {});
    if (as_link) {
      plant(dir / "elsewhere.json", planted);
      fs::create_directories(primary().parent_path());
      fs::create_symlink(dir / "elsewhere.json", primary());
    } else {
      plant(secondary(), planted);
    }
    LogCapture log;
    auto guard = redirect_system_dns_to_loopback(sim, true);
    ASSERT_TRUE(guard);
    EXPECT_EQ(log.matching(kTarget + "error: DNS is already pinned to loopback but NO sentinel survives").size(), 1u);
    EXPECT_TRUE(guard->original_v4.empty());
    guard = common::Result<DnsRedirectGuard>(std::unexpected(common::Error("dropped")));
    EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"10.0.0.1"});  // automatic, not the planted server
  }
}

TEST_F(Redirect, AlreadyPinnedWithAPoisonedSentinelIsUnrecoverable) {
  set_servers(5, {"127.0.0.1"}, {});
  plant(primary(), R"({"v":2,"original_v4":["127.0.0.1"],"original_v6":["::1%1"]})");
  LogCapture log;
  auto guard = redirect_system_dns_to_loopback(sim, true);
  ASSERT_TRUE(guard);
  EXPECT_EQ(log.matching(kTarget + "error: DNS is already pinned to loopback but NO sentinel survives").size(), 1u);
  EXPECT_TRUE(guard->original_v4.empty());
  EXPECT_TRUE(guard->original_v6.empty());
}

TEST_F(Redirect, RestoreFailureWhenTheGuardIsDroppedWritesTheManualCommand) {
  auto guard = redirect_system_dns_to_loopback(sim, true);
  ASSERT_TRUE(guard);
  sim->fail_call(1, "Access is denied.");
  ::testing::internal::CaptureStderr();
  guard = common::Result<DnsRedirectGuard>(std::unexpected(common::Error("gone")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Quarnel: WARNING — failed to restore system DNS: Failed to restore static DNS servers. Run: "
                     "Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_text_file(primary()), kStaticTwo);  // kept for the next start
  EXPECT_EQ(redirected_interface_index().load(), 5u);
}

// --- crash recovery ----------------------------------------------------------

struct RecoveryCase {
  const char* name;
  const char* sentinel;       // planted under ProgramData (nullptr: none)
  Servers start_v4;           // interface 5 before the recovery
  Servers commands;           // what the recovery runs
  Servers end_v4;             // interface 5 afterwards
  bool file_left;
  const char* log_line;       // one line the recovery writes (nullptr: none expected)
};

TEST_F(Redirect, CrashRecoveryFromEachSentinelState) {
  const std::string set5 = "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @(";
  const std::string reset5 = "Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses -ErrorAction Stop";
  const std::string route = default_route_command("0.0.0.0/0");
  const std::string get5v4 =
      "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv4 -ErrorAction SilentlyContinue).ServerAddresses";
  const std::string get5v6 =
      "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv6 -ErrorAction SilentlyContinue).ServerAddresses";
  const RecoveryCase cases[] = {
      {"none", nullptr, {"127.0.0.1"}, {}, {"127.0.0.1"}, false, nullptr},
      {"version 2", R"({"v":2,"if_index":5,"original_v4":["192.0.2.1"],"original_v6":["2001:db8::1"]})",
       {"127.0.0.1"}, {set5 + "'192.0.2.1','2001:db8::1') -ErrorAction Stop"}, {"192.0.2.1"}, false,
       "warn: DNS sentinel found — Quarnel appears to have crashed while DNS was redirected. Restoring DNS for "
       "interface 5…"},
      {"version 2 on DHCP", R"({"v":2,"if_index":5,"original_v4":[],"original_v6":[]})", {"127.0.0.1"}, {reset5},
       {"10.0.0.1"}, false, "info: DNS crash-recovery: restored successfully"},
      {"older list", R"({"if_index":5,"original_servers":["192.0.2.7"]})", {"127.0.0.1"},
       {set5 + "'192.0.2.7') -ErrorAction Stop"}, {"192.0.2.7"}, false, nullptr},
      {"poisoned older", R"({"if_index":5,"original_servers":["127.0.0.1"]})", {"127.0.0.1"}, {reset5}, {"10.0.0.1"},
       false,
       "error: DNS sentinel is POISONED (its 'original' servers are our own loopback pin: [\"127.0.0.1\"]) — a "
       "pre-2026-07-15 build recorded its own redirect. Restoring DHCP/automatic instead; if this box used static DNS, "
       "set it manually. interface_index=5"},
      {"poisoned version 2", R"({"v":2,"if_index":5,"original_v4":["127.0.0.1"],"original_v6":["::1%1"]})",
       {"127.0.0.1"}, {reset5}, {"10.0.0.1"}, false, nullptr},
      // The stray text is dropped before the loopback check, never after it.
      {"poisoned beside a non-address", R"({"v":2,"if_index":5,"original_v4":["127.0.0.1","dns.example"]})",
       {"127.0.0.1"}, {reset5}, {"10.0.0.1"}, false,
       "error: DNS sentinel is POISONED (its 'original' servers are our own loopback pin: [\"127.0.0.1\"]) — a "
       "pre-2026-07-15 build recorded its own redirect. Restoring DHCP/automatic instead; if this box used static DNS, "
       "set it manually. interface_index=5"},
      // An interface that does not exist: every interface still pinned to us
      // is reset instead, and the sentinel goes, so no start meets it again.
      {"unknown interface", R"({"v":2,"if_index":12,"original_v4":[],"original_v6":[]})", {"127.0.0.1"},
       {"Set-DnsClientServerAddress -InterfaceIndex 12 -ResetServerAddresses -ErrorAction Stop", route,
        default_route_command("::/0"), get5v4, get5v6, reset5},
       {"10.0.0.1"}, false,
       "error: DNS crash-recovery: the sentinel names interface 12, which does not exist — resetting the interfaces "
       "still pointed at our loopback resolver instead"},
      {"interface 0", R"({"v":2,"if_index":0,"original_v4":["192.0.2.1"]})", {"127.0.0.1"},
       {route, default_route_command("::/0"), get5v4, get5v6, reset5}, {"10.0.0.1"}, false,
       "error: DNS crash-recovery: the sentinel names interface 0, which does not exist — resetting the interfaces "
       "still pointed at our loopback resolver instead"},
      {"unknown interface, nothing pinned", R"({"v":2,"if_index":4242,"original_v4":["192.0.2.1"]})", {"192.0.2.9"},
       {"Set-DnsClientServerAddress -InterfaceIndex 4242 -ServerAddresses @('192.0.2.1') -ErrorAction Stop", route,
        default_route_command("::/0"), get5v4, get5v6},
       {"192.0.2.9"}, false, nullptr},
      {"a quote in a server", R"({"v":2,"if_index":5,"original_v4":["1.1.1.1'); Stop-Computer; ('","192.0.2.8"]})",
       {"127.0.0.1"}, {set5 + "'192.0.2.8') -ErrorAction Stop"}, {"192.0.2.8"}, false,
       "warn: ignoring DNS server text [\"1.1.1.1'); Stop-Computer; ('\"] from the DNS sentinel: not an IP address "
       "literal"},
      // Unparsable, but the index is still readable: that interface is reset.
      {"unparsable with index", R"({"v":"two","if_index":5})", {"127.0.0.1"}, {reset5}, {"10.0.0.1"}, false,
       "warn: DNS crash-recovery: the sentinel could not be read, so interface 5 was reset to automatic DNS "
       "(DHCP/RA)"},
      // No index: the primary interface is reset only while it points at us.
      {"without index, pinned primary", R"({"v":2,"original_v4":["192.0.2.1"]})", {"127.0.0.1"},
       {route, "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv4 -ErrorAction "
               "SilentlyContinue).ServerAddresses",
        reset5},
       {"10.0.0.1"}, false, "warn: DNS sentinel parse failed: missing field `if_index` at line 1 column 35 — removing stale file"},
      {"without index, primary not ours", "{\"v\":2,", {"192.0.2.1"},
       {route,
        "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv4 -ErrorAction "
        "SilentlyContinue).ServerAddresses",
        "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv6 -ErrorAction "
        "SilentlyContinue).ServerAddresses"},
       {"192.0.2.1"}, false, nullptr},
      {"repeated key", R"({"v":2,"if_index":5,"if_index":5})", {"127.0.0.1"},
       {route,
        "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv4 -ErrorAction "
        "SilentlyContinue).ServerAddresses",
        reset5},
       {"10.0.0.1"}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_dns_sentinel();
    set_servers(5, c.start_v4, {});
    if (c.sentinel) plant(primary(), c.sentinel);
    sim->clear_commands();
    LogCapture log;
    recover_dns_after_crash(*sim);
    EXPECT_EQ(sim->commands(), c.commands);
    EXPECT_EQ(sim->interface_at(5)->ipv4, c.end_v4);
    EXPECT_EQ(fs::exists(primary()), c.file_left);
    if (c.log_line) {
      EXPECT_EQ(log.count(kTarget + c.log_line), 1u) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(redirected_interface_index().load(), 0u);
  }
}

// What the recovery meets where only a file it wrote should be. None of it
// may choose the servers set on an interface (tried: 203.0.113.66), and none
// may leave the interface pinned to our loopback or the thing in place.
TEST_F(Redirect, CrashRecoveryTrustsOnlyARegularProgramDataFile) {
  const std::string planted = R"({"v":2,"if_index":5,"original_v4":["203.0.113.66"],"original_v6":[]})";
  struct Case {
    const char* name;
    std::function<void()> plant_it;
    fs::path left_at;
    const char* line;
  };
  const fs::path elsewhere = dir / "elsewhere.json";
  auto link_to = [&](const fs::path& target) {
    return [this, target] {
      fs::create_directories(primary().parent_path());
      fs::create_symlink(target, primary());
    };
  };
  const Case cases[] = {
      {"per-user copy", [&] { plant(secondary(), planted); }, secondary(),
       "warn: DNS sentinel in the per-user folder is not trusted — removing it without using its servers path="},
      {"link to a sentinel", link_to(elsewhere), primary(),
       "warn: DNS sentinel is a symbolic link, not a file Quarnel wrote — not trusted; removing it"},
      {"link to /dev/zero", link_to("/dev/zero"), primary(),
       "warn: DNS sentinel is a symbolic link, not a file Quarnel wrote — not trusted; removing it"},
      {"dangling link", link_to(dir / "missing.json"), primary(),
       "warn: DNS sentinel is a symbolic link, not a file Quarnel wrote — not trusted; removing it"},
      {"FIFO",
       [&] {
         fs::create_directories(primary().parent_path());
         ASSERT_EQ(::mkfifo(primary().c_str(), 0600), 0);
       },
       primary(), "warn: DNS sentinel is a FIFO, not a file Quarnel wrote — not trusted; removing it"},
      {"empty directory", [&] { fs::create_directories(primary()); }, primary(),
       "warn: DNS sentinel is a directory, not a file Quarnel wrote — not trusted; removing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_dns_sentinel();
    plant(elsewhere, planted);
    set_servers(5, {"127.0.0.1"}, {"::1"});
    c.plant_it();
    LogCapture log;
    recover_dns_after_crash(*sim);
    EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"10.0.0.1"});
    EXPECT_TRUE(sim->interface_at(5)->ipv6.empty());
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.left_at, ec)));
    EXPECT_EQ(read_text_file(elsewhere), planted);  // a link's target is never touched
    EXPECT_EQ(log.matching(kTarget + c.line).size(), 1u) << ::testing::PrintToString(log.lines());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("203.0.113.66"), std::string::npos) << line;
    // The next start finds nothing left to report.
    LogCapture again;
    recover_dns_after_crash(*sim);
    EXPECT_TRUE(again.lines().empty()) << ::testing::PrintToString(again.lines());
  }
}

TEST_F(Redirect, RecoveryFailureKeepsTheSentinelForTheNextStart) {
  plant(primary(), kStaticTwo);
  set_servers(5, {"127.0.0.1"}, {"::1"});
  sim->fail_call(1, "The RPC server is unavailable.");
  LogCapture log;
  recover_dns_after_crash(*sim);
  EXPECT_EQ(log.count(kTarget +
                      "error: DNS crash-recovery failed: PowerShell command failed: The RPC server is unavailable.. "
                      "Run: Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses"),
            1u);
  EXPECT_TRUE(fs::exists(primary()));
  recover_dns_after_crash(*sim);
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_EQ(sim->interface_at(5)->ipv4, (Servers{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(Redirect, OversizedSentinelIsTreatedAsUnparsable) {
  // Valid JSON padded past the cap: refused unread, then handled as a
  // sentinel that does not parse (the pinned primary interface is reset).
  std::string text = kStaticTwo + std::string(kDnsSentinelMaxBytes, ' ');
  plant(primary(), text);
  set_servers(5, {"127.0.0.1"}, {"::1"});
  LogCapture log;
  recover_dns_after_crash(*sim);
  EXPECT_EQ(log.count(kTarget + "warn: DNS sentinel parse failed: file is larger than the 65536-byte limit — removing "
                                "stale file"),
            1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(sim->commands().back(),
            "Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses -ErrorAction Stop");
  EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"10.0.0.1"});
  EXPECT_FALSE(fs::exists(primary()));
}

// A directory with entries where the file should be cannot go, but the pin
// it stands for does, at every start, and it is said each time.
TEST_F(Redirect, DirectoryWithEntriesAtTheSentinelIsReportedAndThePinUndone) {
  fs::create_directories(primary());
  write_text_file(primary() / "inside", "x");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    set_servers(5, {"127.0.0.1"}, {"::1"});
    LogCapture log;
    recover_dns_after_crash(*sim);
    EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"10.0.0.1"});
    EXPECT_TRUE(sim->interface_at(5)->ipv6.empty());
    EXPECT_EQ(log.matching(kTarget + "warn: DNS sentinel is a directory, not a file Quarnel wrote — not trusted; it "
                                     "could not be removed (")
                  .size(),
              1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(read_text_file(primary() / "inside"), "x");
  }
}

// A data folder that is a link (or has one above it) is not ours: the
// sentinel of the folder it points to is neither applied nor removed, only
// our own pin is undone, and nothing is written through it.
TEST_F(Redirect, LinkedDataFolderIsNeverFollowed) {
  const std::string planted = R"({"v":2,"if_index":5,"original_v4":["203.0.113.66"],"original_v6":[]})";
  const fs::path other = dir / "other";
  plant(other / "dns_sentinel.json", planted);
  fs::create_directories(dir / "pd");
  fs::create_directory_symlink(other, dir / "pd" / "Quarnel");
  set_servers(5, {"127.0.0.1"}, {"::1"});
  {
    LogCapture log;
    recover_dns_after_crash(*sim);
    EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"10.0.0.1"});
    EXPECT_EQ(log.count(kTarget + "warn: DNS sentinel folder is not trusted (" + (dir / "pd" / "Quarnel").string() +
                        " is a symbolic link) — nothing in it is used or removed; resetting any interface still "
                        "pointed at our loopback resolver"),
              1u)
        << ::testing::PrintToString(log.lines());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("203.0.113.66"), std::string::npos) << line;
  }
  EXPECT_EQ(read_text_file(other / "dns_sentinel.json"), planted);

  // A redirect now writes no sentinel through the link, and its restore
  // removes nothing there.
  fs::remove(other / "dns_sentinel.json");
  set_servers(5, {"192.0.2.1"}, {});
  {
    LogCapture log;
    auto guard = redirect_system_dns_to_loopback(sim, true);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(fs::exists(other / "dns_sentinel.json"));
    EXPECT_EQ(log.matching(kTarget + "warn: DNS sentinel not written: its folder is refused (").size(), 1u);
    plant(other / "dns_sentinel.json", planted);
  }
  EXPECT_EQ(sim->interface_at(5)->ipv4, Servers{"192.0.2.1"});
  EXPECT_EQ(read_text_file(other / "dns_sentinel.json"), planted);
  // The marker is not read through it either.
  write_text_file(other / std::string(kDnsPinDeclinedMarker), "declined");
  EXPECT_FALSE(dns_pin_declined_marker_present());
}

}  // namespace
}  // namespace quarnel::platform
