#include "shell/local_api_hook.h"

#include <memory>

#include "monitors/local_api.h"
#include "shell/crash_reporter.h"

namespace quarnel::shell {

void install_local_api_hook(SetupHooks& hooks, EngineState& state) {
  (void)state.local_api_slot().set(
      std::make_shared<monitors::LocalApi>(state.shell(), monitors::McpServerOptions{std::string(kShellVersion)}));
  hooks.local_api = [](EngineState& set_up) {
    if (const auto api = set_up.local_api()) api->start_at_setup();
  };
}

}  // namespace quarnel::shell
