// What the desktop reads of the engine it started, through the handles that
// engine's start-up returned: each run slot reports its own engine's figures,
// and keeps them past the engine's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "bootstrap/engine_bootstrap.h"
#include "interception/capture_mode.h"
#include "interception/capture_state.h"
#include "shell/engine_state.h"

namespace quarnel::shell {
namespace {

using namespace std::chrono_literals;

bootstrap::EngineHandles handles_of(std::uint64_t sampled_at_ms, interception::CaptureMode mode) {
  bootstrap::EngineHandles handles;
  handles.core = std::make_shared<bootstrap::EngineCore>(1, 300, std::make_shared<core::EngineRuleList>(), std::nullopt);
  handles.capture = std::make_shared<interception::CaptureState>();
  handles.capture->mode.store(static_cast<std::uint8_t>(mode));
  core::ConservationSample sample;
  sample.os_flows = 2;
  sample.seen = 1;
  sample.unseen_flows.resize(1);
  sample.sampled_at_ms = sampled_at_ms;
  handles.core->conservation->publish(std::move(sample));
  return handles;
}

TEST(EngineRunSlot, EachSlotReportsItsOwnEnginesFiguresAndKeepsThemPastTheStop) {
  using interception::CaptureMode;
  EngineRunSlot a, b, idle;
  a.starting();
  a.started(handles_of(100, CaptureMode::WinDivertEnforce));
  b.starting();
  b.started(handles_of(200, CaptureMode::MonitorOnly));
  EXPECT_EQ(a.conservation(), (core::ConservationSnapshot{2, 1, 1, 100}));
  EXPECT_EQ(b.conservation(), (core::ConservationSnapshot{2, 1, 1, 200}));
  EXPECT_EQ(idle.conservation(), std::nullopt);
  EXPECT_EQ(a.capture_mode(), static_cast<std::uint8_t>(CaptureMode::WinDivertEnforce));
  EXPECT_EQ(b.capture_mode(), static_cast<std::uint8_t>(CaptureMode::MonitorOnly));
  EXPECT_EQ(idle.capture_mode(), 0u);

  EXPECT_TRUE(a.stop(1s, 1s));
  EXPECT_EQ(a.conservation(), (core::ConservationSnapshot{2, 1, 1, 100}));
  EXPECT_EQ(a.capture_mode(), static_cast<std::uint8_t>(CaptureMode::WinDivertEnforce));
}

}  // namespace
}  // namespace quarnel::shell
