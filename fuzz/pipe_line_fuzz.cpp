// The desktop's telemetry-line handler over arbitrary pipe contents, one
// handler for every line of the input (so a hello can precede the events).
// Checks that nothing reads out of bounds or throws, that each line counts
// at most once (as a frame or as dropped), that an unparsed line is reported
// at most once and by its length only, and that every event relayed to the
// window carries JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/sources/pipe_client.h"
#include "common/clock.h"
#include "state/shell_state.h"
#include "state/ui_events.h"

using namespace quarnel;

namespace {

class CheckingSink final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view event, std::string_view payload) override {
    if (event.empty() || !nlohmann::json::accept(payload)) std::abort();
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > bridge::kPipeLineLimit) return 0;  // the read loop drops the connection first
  bridge::PipeClientInputs inputs;
  inputs.shell = std::make_shared<state::SharedShellState>();
  inputs.ui = std::make_shared<CheckingSink>();
  inputs.clock = std::make_shared<common::ManualClock>();
  inputs.forward.switches = std::make_shared<state::ForwardingSwitches>();
  inputs.source_connected = std::make_shared<std::atomic<bool>>(true);
  std::size_t reports = 0;
  std::string_view current;
  bridge::PipeLineHandler handler(inputs, [&](std::string_view report) {
    ++reports;
    if (current.size() >= 64 && report.find(current) != std::string_view::npos) std::abort();
  });

  const auto counted = [&] {
    auto s = inputs.shell->lock();
    return s->status.pipe_frames + s->status.pipe_dropped;
  };
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    current = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::uint64_t before = counted();
    const std::size_t reports_before = reports;
    handler.handle_line(current);
    if (counted() - before > 1 || reports - reports_before > 1) std::abort();
  }
  return 0;
}
