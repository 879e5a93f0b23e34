#include "commands/connection_commands.h"

#include <utility>

#include "commands/command_json.h"

namespace quarnel::commands {
namespace {

CommandAnswer close_connections(CommandHost& host, const monitors::CloseOptions& options) {
  monitors::CloseOutcomeBatch outcome = monitors::close_tcp_connections(options, host.host_sockets());
  const auto now = host.clock().wall_ms();
  const auto result = monitors::log_closed_connections(host.ring_state(), std::move(outcome), options.dry_run,
                                                       now > 0 ? static_cast<std::uint64_t>(now) : 0);
  return monitors::respond_close_connections_result(result);
}

}  // namespace

CommandAnswer handle_close_all_connections(CommandHost& host, state::CloseAllConnectionsArgs args) {
  return close_connections(host, {std::nullopt, args.include_remote_admin, args.include_vpn, args.dry_run});
}

CommandAnswer handle_close_app_connections(CommandHost& host, state::CloseAppConnectionsArgs args) {
  return close_connections(host, {args.pid, args.include_remote_admin, args.include_vpn, args.dry_run});
}

}  // namespace quarnel::commands
