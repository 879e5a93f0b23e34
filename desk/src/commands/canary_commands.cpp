#include "commands/canary_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "commands/command_json.h"

namespace quarnel::commands {

CommandAnswer handle_arm_canaries(CommandHost& host, state::ArmCanariesArgs args) {
  const auto registry = host.canary_registry();
  if (!registry) return std::unexpected(std::string("canary ports are not available: the monitors have not started"));
  // The ports reach the registry as given (empty: its defaults); its refusal
  // of more ports than it runs threads for comes back as the error.
  std::optional<std::vector<std::uint16_t>> ports;
  if (!args.ports.empty()) ports = std::move(args.ports);
  auto armed = registry->arm(std::move(ports));
  if (!armed) return std::unexpected(armed.error().message);
  return monitors::respond_canary_status(*armed);
}

CommandAnswer handle_disarm_canaries(CommandHost& host, const Invocation&) {
  const auto registry = host.canary_registry();
  return monitors::respond_canary_status(registry ? registry->disarm() : monitors::CanaryStatus{});
}

CommandAnswer handle_get_canary_status(CommandHost& host, const Invocation&) {
  const auto registry = host.canary_registry();
  return monitors::respond_canary_status(registry ? registry->status() : monitors::CanaryStatus{});
}

}  // namespace quarnel::commands
