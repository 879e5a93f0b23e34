#include "commands/windivert_status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "commands/tests/fake_host.h"
#include "common/testing/scratch.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

const std::vector<std::string> kScQuery = {"sc", "query", "WinDivert"};

os::ProcessOutput sc_output(std::string out, std::string err = {}, int code = 0) {
  return os::ProcessOutput{code, std::move(out), std::move(err)};
}

constexpr std::string_view kRunning =
    "\r\nSERVICE_NAME: WinDivert \r\n        TYPE               : 1  KERNEL_DRIVER  \r\n"
    "        STATE              : 4  RUNNING \r\n                                (STOPPABLE, NOT_PAUSABLE, "
    "IGNORES_SHUTDOWN)\r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
constexpr std::string_view kMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
    "The specified service does not exist as an installed service.\r\n\r\n";
constexpr std::string_view kMissingGerman =
    "[SC] EnumQueryServicesStatus:OpenService FEHLER 1060:\r\n\r\nDer angegebene Dienst ist kein installierter "
    "Dienst.\r\n";

constexpr std::string_view kHvciSentence =
    " Memory Integrity (Core Isolation) is ON \u2014 Windows may refuse the kernel driver (OS error 1275); per-app "
    "blocking and DNS filtering are unaffected.";

TEST(DriverServiceState, FromCannedOutputs) {
  struct Case {
    const char* name;
    common::Result<os::ProcessOutput> query;
    std::string_view state;
  };
  const std::vector<Case> cases = {
      {"running", sc_output(std::string(kRunning)), "running"},
      {"stopped", sc_output("SERVICE_NAME: WinDivert\r\n        STATE              : 1  STOPPED\r\n", "", 0),
       "stopped"},
      {"start pending", sc_output("STATE : 2  START_PENDING\r\n"), "start_pending"},
      {"stop pending", sc_output("STATE : 3  STOP_PENDING\r\n"), "stop_pending"},
      {"continue pending", sc_output("STATE : 5  CONTINUE_PENDING\r\n"), "continue_pending"},
      {"pause pending", sc_output("STATE : 6  PAUSE_PENDING\r\n"), "pause_pending"},
      {"paused", sc_output("STATE : 7  PAUSED\r\n"), "paused"},
      {"earlier word wins", sc_output("STATE : 3  STOP_PENDING (was RUNNING)\r\n"), "running"},
      {"missing, printed on standard output", sc_output(std::string(kMissing), "", 1060), "not_installed"},
      {"missing, another language", sc_output(std::string(kMissingGerman), "", 1060), "not_installed"},
      {"another error of the same call", sc_output("[SC] EnumQueryServicesStatus:OpenService FAILED 5:\r\n\r\n"
                                                   "Access is denied.\r\n1060: not on the same line\r\n"),
       "unknown"},
      {"missing, said on standard error", sc_output("x", "The specified service does not exist", 1060),
       "not_installed"},
      {"empty standard output", sc_output("", "", 0), "not_installed"},
      {"state words of another language", sc_output("DIENSTNAME: WinDivert\r\n  STATUS : 4  WIRD AUSGEF\xc3\x9cHRT\r\n"),
       "unknown"},
      {"invalid UTF-8 around a word", sc_output("\xff\xfeSTATE : 4 RUNNING\xc3"), "running"},
      {"the exit code is not looked at", sc_output(std::string(kRunning), "", 5), "running"},
      {"failed start", common::fail("sc: No such file or directory", ENOENT), "query_failed"},
      {"hung and killed", common::fail("sc: timed out", ETIMEDOUT), "query_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_service_state(c.query), c.state) << c.name;
}

TEST(WinDivertNotes, FirstMatchingRuleAndTheMemoryIntegritySuffix) {
  struct Case {
    const char* name;
    WinDivertDiagnosis facts;
    std::string notes;
  };
  const std::string path = "/opt/quarnel/libWinDivert.so";
  const std::vector<Case> cases = {
      {"not found, whatever else holds",
       {"", false, true, true, "stopped", true},
       "Not installed \u2014 optional. Per-app enforcement (WFP) and DNS filtering work without it. Install "
       "WinDivert 2.x next to the exe (or set QUARNEL_WINDIVERT_DLL) for deep packet inspection."},
      {"found but not loadable",
       {path, true, false, true, "running", std::nullopt},
       "WinDivert.dll found at '" + path + "' but failed to load \u2014 check architecture (x64 build vs DLL)."},
      {"not loadable, memory integrity on",
       {path, true, false, true, "stopped", true},
       "WinDivert.dll found at '" + path + "' but failed to load \u2014 check architecture (x64 build vs DLL)." +
           std::string(kHvciSentence)},
      {"never opened: deep inspection is off",
       {path, true, false, true, "stopped", true, false},
       "WinDivert.dll found at '" + path + "' but not loaded: deep inspection is off. Turn it on in Settings \u2192 "
       "Engine to capture packets." + std::string(kHvciSentence)},
      {"not found with deep inspection off",
       {"", false, false, true, "stopped", std::nullopt, false},
       "Not installed \u2014 optional. Per-app enforcement (WFP) and DNS filtering work without it. Install "
       "WinDivert 2.x next to the exe (or set QUARNEL_WINDIVERT_DLL) for deep packet inspection."},
      {"not elevated",
       {path, true, true, false, "running", false},
       "DLL loads but process is non-admin \u2014 kernel-driver registration will fail. Re-launch elevated for deep "
       "inspection."},
      {"service not registered",
       {path, true, true, true, "not_installed", std::nullopt},
       "DLL + admin OK; driver service not yet registered. First WinDivert open will install it (one-time)."},
      {"running with memory integrity on: no suffix",
       {path, true, true, true, "running", true},
       "Ready \u2014 WinDivert kernel driver loaded and running."},
      {"stopped with memory integrity on",
       {path, true, true, true, "stopped", true},
       "DLL + admin OK; driver service state: stopped." + std::string(kHvciSentence)},
      {"unknown, memory integrity unreadable",
       {path, true, true, true, "unknown", std::nullopt},
       "DLL + admin OK; driver service state: unknown."},
      {"query failed, memory integrity off",
       {path, true, true, true, "query_failed", false},
       "DLL + admin OK; driver service state: query_failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(windivert_notes(c.facts), c.notes) << c.name;
}

TEST(MemoryIntegrity, OnlyADwordCounts) {
  os::MapRegistry registry;
  EXPECT_EQ(read_memory_integrity(registry), std::nullopt) << "absent";
  registry.set(os::RegistryHive::local_machine, kHvciKey, "Enabled", std::uint32_t{1});
  EXPECT_EQ(read_memory_integrity(registry), true);
  registry.set(os::RegistryHive::local_machine,
               "system\\currentcontrolset\\control\\deviceguard\\scenarios\\hypervisorenforcedcodeintegrity", "enabled",
               std::uint32_t{0});
  EXPECT_EQ(read_memory_integrity(registry), false) << "names compare without case";
  registry.set(os::RegistryHive::local_machine, kHvciKey, "Enabled", std::string("1"));
  EXPECT_EQ(read_memory_integrity(registry), std::nullopt) << "a string is not a DWORD";
  registry.set(os::RegistryHive::current_user, kHvciKey, "Enabled", std::uint32_t{1});
  EXPECT_EQ(read_memory_integrity(registry), std::nullopt) << "another hive";
  EXPECT_EQ(read_memory_integrity(*os::system_registry()), std::nullopt) << "Linux keeps no registry";
}

// A host whose divert library exists and loads, in an elevated process.
struct DivertFixture {
  common::testing::ScratchDir dir;
  FakeHost host;
  DivertFixture() {
    host.divert_dll = dir.path() / "libWinDivert.so";
    common::testing::write_text_file(host.divert_dll, "stand-in");
    host.divert_loads = true;
    host.divert_runtime.process_is_admin = true;
  }
};

TEST(WinDivertStatusCommand, WholeAnswerWithAndWithoutTheOptionalKeys) {
  DivertFixture fixture;
  FakeHost& host = fixture.host;
  host.sc_runner->respond(kScQuery, sc_output(std::string(kRunning)));
  host.divert_runtime.metrics = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  host.divert_runtime.narration = 2;
  const std::string dll = host.divert_dll.string();
  const std::string metrics =
      R"("metrics":{"received":1,"accepted":2,"dropped":3,"reinject_failed":4,"oversized_skipped":5,)"
      R"("rst_injected":6,"passed_unevaluated":7,"ext_header_dropped":8,"fragments_forwarded":9,)"
      R"("latency_us_ewma":10})";
  EXPECT_EQ(host.call("get_windivert_status"),
            R"({"dll_found_at":")" + dll + R"(","dll_loadable":true,"driver_service":"running",)"
            R"("process_is_admin":true,"notes":"Ready — WinDivert kernel driver loaded and running.",)" +
                metrics + R"(,"narration":"recovering","hvci_enabled":null})");

  // A conservation sample, the pipe client started (no narration), memory
  // integrity readable.
  host.divert_runtime.conservation = core::ConservationSnapshot{40, 38, 2, 1'700'000'000'000};
  host.divert_runtime.narration.reset();
  host.registry->set(os::RegistryHive::local_machine, kHvciKey, "Enabled", std::uint32_t{7});
  const auto answer = host.call("get_windivert_status");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with(
      metrics + R"(,"conservation":{"os_flows":40,"seen":38,"unseen_flows":2,"sampled_at_ms":1700000000000},)"
                R"("hvci_enabled":true})"))
      << *answer;
  EXPECT_EQ(answer->find("narration"), std::string::npos);

  // With deep inspection off the library was never opened: the answer says
  // so instead of blaming the library's architecture.
  host.divert_loads = false;
  host.divert_runtime.deep_inspection = false;
  host.manual_clock().advance(std::chrono::milliseconds(kWinDivertProbeCacheMs));
  const auto off = host.call("get_windivert_status");
  ASSERT_TRUE(off);
  EXPECT_NE(off->find(R"("dll_loadable":false,)"), std::string::npos) << *off;
  EXPECT_NE(off->find("' but not loaded: deep inspection is off."), std::string::npos) << *off;
  EXPECT_EQ(off->find("check architecture"), std::string::npos) << *off;
}

TEST(WinDivertStatusCommand, LinuxStandInsAndAPathWithoutAFile) {
  FakeHost host;  // no library, sc missing, no registry value, not elevated
  const auto answer = host.call("get_windivert_status");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(
      R"({"dll_found_at":"","dll_loadable":false,"driver_service":"query_failed","process_is_admin":false,)"
      R"("notes":"Not installed — optional.)"))
      << *answer;
  EXPECT_TRUE(answer->ends_with(R"(,"narration":"absent","hvci_enabled":null})")) << *answer;

  // A located path whose file is gone counts as not found.
  common::testing::ScratchDir dir;
  host.divert_dll = dir.path() / "gone.so";
  host.manual_clock().advance(std::chrono::milliseconds(kWinDivertProbeCacheMs));
  const auto gone = host.call("get_windivert_status");
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->find(R"("dll_found_at":")" + host.divert_dll.string() + "\""), std::string::npos) << *gone;
  EXPECT_NE(gone->find("Not installed"), std::string::npos) << *gone;
}

TEST(WinDivertStatusCommand, SlowProbesAreKeptForTheirWindowTheRegistryIsNot) {
  DivertFixture fixture;
  FakeHost& host = fixture.host;
  host.sc_runner->respond(kScQuery, sc_output("STATE : 1  STOPPED\r\n"));
  // The library's load result, the service word and the memory-integrity flag.
  const auto seen = [&] {
    const auto answer = host.call("get_windivert_status");
    EXPECT_TRUE(answer);
    std::string out = answer->find(R"("dll_loadable":true)") != std::string::npos ? "loads" : "fails";
    out += answer->find(R"("driver_service":"stopped")") != std::string::npos ? " stopped" : " ?";
    out += answer->ends_with(R"("hvci_enabled":true})") ? " hvci" : "";
    return out;
  };
  EXPECT_EQ(seen(), "loads stopped");
  EXPECT_EQ(host.sc_runner->calls(), std::vector<std::vector<std::string>>{kScQuery});
  EXPECT_EQ(host.library_probes, 1);

  // Within the window neither the child nor the library runs again (the
  // library would fail to load now), but the registry is read afresh.
  host.divert_loads = false;
  host.registry->set(os::RegistryHive::local_machine, kHvciKey, "Enabled", std::uint32_t{1});
  host.manual_clock().advance(std::chrono::milliseconds(kWinDivertProbeCacheMs - 1));
  EXPECT_EQ(seen(), "loads stopped hvci");
  EXPECT_EQ(host.sc_runner->calls().size(), 1u);
  EXPECT_EQ(host.library_probes, 1);

  // Once it has passed: a fresh query and a fresh library probe.
  host.manual_clock().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(seen(), "fails stopped hvci");
  EXPECT_EQ(host.sc_runner->calls().size(), 2u);
  EXPECT_EQ(host.library_probes, 2);
}

}  // namespace
}  // namespace quarnel::commands
