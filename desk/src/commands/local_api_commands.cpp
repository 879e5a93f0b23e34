#include "commands/local_api_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "commands/command_json.h"
#include "monitors/local_api.h"

namespace quarnel::commands {
namespace {

std::expected<std::shared_ptr<monitors::LocalApi>, std::string> local_api_of(CommandHost& host) {
  auto api = host.local_api();
  if (!api) return std::unexpected(std::string("the local API is not available: the set-up has not created it"));
  return api;
}

CommandAnswer answer(std::expected<monitors::McpServerStatus, std::string> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return monitors::serialize_mcp_server_status(*status);
}

}  // namespace

CommandAnswer handle_get_mcp_server_status(CommandHost& host, const Invocation&) {
  auto api = local_api_of(host);
  if (!api) return std::unexpected(std::move(api.error()));
  return monitors::serialize_mcp_server_status((*api)->status());
}

CommandAnswer handle_set_mcp_server_enabled(CommandHost& host, state::SetMcpServerEnabledArgs args) {
  auto api = local_api_of(host);
  if (!api) return std::unexpected(std::move(api.error()));
  return answer((*api)->set_enabled(args.enabled));
}

CommandAnswer handle_regenerate_mcp_token(CommandHost& host, const Invocation&) {
  auto api = local_api_of(host);
  if (!api) return std::unexpected(std::move(api.error()));
  return answer((*api)->regenerate_token());
}

}  // namespace quarnel::commands
