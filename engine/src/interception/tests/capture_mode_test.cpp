#include "interception/capture_mode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "interception/capture_state.h"
#include "interception/tests/divert_test_support.h"
#include "interception/windivert_enforcer.h"
#include "interception/windivert_sniffer.h"

namespace quarnel::interception {
namespace {

namespace fs = std::filesystem;
using testing::DivertFixture;

constexpr std::string_view kBoot = "[quarnel_engine::bootstrap] ";
const std::string kDisabledWarn = std::string(kBoot) +
    "warn: WinDivert disabled (env QUARNEL_DISABLE_WINDIVERT or safe-mode.flag next to the exe) — running in "
    "monitor-only mode (no packet enforcement). Supported coexistence path for sharing a host with another WinDivert "
    "tool.";
const std::string kNotFoundWarn = std::string(kBoot) +
    "warn: WinDivert DLL not found — enforcement unavailable. Install WinDivert 2.x and run as Administrator for full "
    "enforcement. Falling back to DivIvavEzedo (monitor-only).";
const std::string kDegradedError = std::string(kBoot) +
    "error: DEEP INSPECTION DEGRADED: WinDivert permitted but unavailable — running DivIvavEzedo MONITOR-ONLY. No "
    "packet payloads, so NO DPI enrichment (dns_qname/tls_sni/cert/…) and NO on-wire blocking. Ensure WinDivert.dll + "
    "WinDivert64.sys sit next to the engine exe and the process is elevated.";
const std::string kPollingInfo = std::string(kBoot) + "info: Packet pump: DivIvavEzedo mode (monitor-only, polling)";

struct CaptureModeFixture : DivertFixture {
  common::testing::ScratchDir dir;
  common::testing::ScopedEnv env;
  CaptureInputs in;

  void SetUp() override {
    DivertFixture::SetUp();
    env.set("QUARNEL_PROGRAM_DIR", dir.path().string());
    env.set("SystemRoot", std::nullopt);
    env.set("QUARNEL_DISABLE_WINDIVERT", std::nullopt);
    in.filter = "tcp";
    in.priority = 1000;
    in.capture = std::make_shared<CaptureState>();
  }
  // The mode the choice published in the engine's capture state.
  CaptureMode published() const { return capture_mode(*in.capture); }
  void install_library() { fs::copy_file(testing::standin(), dir.path() / "libWinDivert.so"); }
};

TEST_F(CaptureModeFixture, DisableSwitchValues) {
  const std::pair<const char*, bool> cases[] = {{"1", true},     {"true", true}, {"TRUE", true}, {"tRuE", true},
                                                {"yes", false},  {"0", false},   {"", false},    {"true ", false}};
  for (const auto& [value, disabled] : cases) {
    env.set("QUARNEL_DISABLE_WINDIVERT", value);
    EXPECT_EQ(windivert_disabled(), disabled) << '"' << value << '"';
  }
  env.set("QUARNEL_DISABLE_WINDIVERT", std::nullopt);
  EXPECT_FALSE(windivert_disabled());
  std::ofstream(dir.path() / "safe-mode.flag") << "";
  EXPECT_TRUE(windivert_disabled());
}

TEST_F(CaptureModeFixture, DisabledWithDeepInspectionIsBypassed) {
  common::testing::LogCapture logs;
  install_library();  // present, but the operator disabled it
  env.set("QUARNEL_DISABLE_WINDIVERT", "1");
  auto choice = choose_capture_mode(in);
  EXPECT_EQ(choice.mode, CaptureMode::Bypassed);
  EXPECT_EQ(published(), CaptureMode::Bypassed);
  EXPECT_EQ(capture_mode_text(published()), "bypassed");
  EXPECT_FALSE(choice.start_pid_tuple_poller);
  EXPECT_TRUE(choice.backend);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kDisabledWarn, kDegradedError, kPollingInfo}));
}

TEST_F(CaptureModeFixture, UnavailableWithoutDeepInspectionIsMonitorOnly) {
  common::testing::LogCapture logs;
  install_library();
  in.deep_inspection_permitted = false;
  auto choice = choose_capture_mode(in);
  EXPECT_EQ(choice.mode, CaptureMode::MonitorOnly);
  EXPECT_EQ(capture_mode_text(published()), "monitor-only");
  EXPECT_FALSE(choice.start_pid_tuple_poller);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kNotFoundWarn, kPollingInfo}));
}

TEST_F(CaptureModeFixture, AvailableLibraryChoosesEnforcementOrSniffing) {
  install_library();
  {
    common::testing::LogCapture logs;
    auto choice = choose_capture_mode(in);
    EXPECT_EQ(choice.mode, CaptureMode::WinDivertEnforce);
    EXPECT_EQ(capture_mode_text(published()), "windivert-enforce");
    EXPECT_TRUE(choice.start_pid_tuple_poller);
    EXPECT_NE(dynamic_cast<WinDivertEnforcer*>(choice.backend.get()), nullptr);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{std::string(kBoot) +
                                                      "info: WinDivert: opening enforcement handle (set "
                                                      "interception.windivert_priority higher than any coexisting "
                                                      "WinDivert tool to ensure blocking is reliable) priority=1000"}));
  }
  {
    common::testing::LogCapture logs;
    in.monitor_mode = true;
    auto choice = choose_capture_mode(in);
    EXPECT_EQ(choice.mode, CaptureMode::WinDivertSniff);
    EXPECT_EQ(capture_mode_text(published()), "windivert-sniff");
    EXPECT_NE(dynamic_cast<WinDivertSniffer*>(choice.backend.get()), nullptr);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{std::string(kBoot) +
                                                      "info: WinDivert: opening in monitor-only (SNIFF) mode — "
                                                      "enforcement disabled by interception.windivert_monitor_mode = "
                                                      "true priority=-1"}));
  }
}

// Two engines in one process: each choice goes into the capture state of the
// engine that made it, so one engine's statistics never name the other's mode.
TEST_F(CaptureModeFixture, TwoEnginesKeepTheirModesApart) {
  common::testing::LogCapture logs;
  install_library();
  const auto diverting = in.capture;
  auto enforce = choose_capture_mode(in);
  ASSERT_EQ(enforce.mode, CaptureMode::WinDivertEnforce);

  CaptureInputs other = in;
  other.capture = std::make_shared<CaptureState>();
  EXPECT_EQ(capture_mode(*other.capture), CaptureMode::Uninitialized);  // not chosen yet
  env.set("QUARNEL_DISABLE_WINDIVERT", "1");
  auto bypass = choose_capture_mode(other);
  ASSERT_EQ(bypass.mode, CaptureMode::Bypassed);

  EXPECT_EQ(capture_mode(*diverting), CaptureMode::WinDivertEnforce);
  EXPECT_EQ(capture_mode(*other.capture), CaptureMode::Bypassed);
}

TEST_F(CaptureModeFixture, MissingLibraryFallsBackToPolling) {
  common::testing::LogCapture logs;
  in.windivert_dll = testing::standin().string();  // an override does not make it available
  auto choice = choose_capture_mode(in);
  EXPECT_EQ(choice.mode, CaptureMode::MonitorOnly);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kNotFoundWarn, kDegradedError, kPollingInfo}));
}

}  // namespace
}  // namespace quarnel::interception

namespace quarnel::interception {
namespace {

PumpContext idle_pump(core::EnforcerState& enforcer) {
  PumpContext pump;
  pump.engine = std::make_shared<core::PacketFilter>(1, std::make_shared<core::EngineRuleList>(), std::nullopt, enforcer);
  return pump;
}

TEST_F(CaptureModeFixture, PumpTaskRunsTheChosenBackEndAndThePollerOnlyWhenDiverting) {
  auto tables = std::make_shared<os::FakeConnectionTables>();
  in.tables = tables;
  in.pid_table = std::make_shared<PidTupleTable>();
  in.conntrack_poll_ms = 50;
  core::EnforcerState enforcer;
  install_library();
  {
    common::testing::LogCapture logs;
    std::thread task(run_packet_pump, in, idle_pump(enforcer));
    ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));
    EXPECT_EQ(published(), CaptureMode::WinDivertEnforce);
    ASSERT_TRUE(testing::eventually([&] { return tables->snapshot_calls() > 0; }));  // the PID-tuple poller runs
    EXPECT_EQ(logs.matching("[quarnel_engine::interception::conntrack] info: PID⇄tuple poller started").size(), 1u);
    dev.inject_recv_failure(os::kDivertErrNoData);  // the back end ends, and with it the pump
    task.join();
    EXPECT_EQ(logs.count("[quarnel_engine::interception::pump] warn: PacketPump exiting: packet channel closed"), 1u);
    in.cancel.cancel();  // the poller goes with the engine
  }
  {
    common::testing::LogCapture logs;
    common::CancellationToken engine;
    in.cancel = engine;
    env.set("QUARNEL_DISABLE_WINDIVERT", "true");
    std::thread task(run_packet_pump, in, idle_pump(enforcer));
    ASSERT_TRUE(testing::eventually([&] { return published() == CaptureMode::Bypassed; }));
    engine.cancel();  // the polling back end ends with the engine
    task.join();
    EXPECT_EQ(dev.opens().size(), 1u);  // only the first run opened a handle
    EXPECT_TRUE(logs.matching("[quarnel_engine::interception::conntrack] info: PID⇄tuple poller started").empty());
  }
}

}  // namespace
}  // namespace quarnel::interception
