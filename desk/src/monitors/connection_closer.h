// Closing live TCP connections on the operator's command, and the list of
// listening sockets.
//
// `close_tcp_connections` walks the machine's TCP tables and resets every
// established connection (or those of one process) except the ones the
// operator must keep: loopback, this firewall's own programs, the VPN client
// and, unless asked, the remote-administration session (local port 3389 or
// 22). IPv4 connections are destroyed through the platform closer
// (os/socket_closer.h); IPv6 ones are armed for a reset in the running
// engine's set, which the enforcing back end consumes when their next packet
// passes. A dry run counts only. `log_closed_connections` then writes one
// "Block" entry per closed connection into the recent-events ring.
//
// Self-exemption: a connection is this firewall's own when its pid is this
// process's, or when its image lies in this firewall's program directory and
// its file name begins with "quarnel" (any letter case). A program elsewhere
// that merely takes the name is closed like any other, so malware cannot
// shelter behind it. The VPN exemption is a match of name fragments on the
// image's file name; a program named like a VPN client is spared (a limit of
// the fragment list).
//
// The socket tables come from os::ConnectionTables (sock_diag on Linux);
// image paths from the process-name cache, then a per-call cache, then the
// tables' own query. Nothing here holds a lock while it closes: the reset set
// is locked for the arming step alone, ShellState for the ring batch alone.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/conn_table.h"
#include "os/socket_closer.h"
#include "state/shell_state.h"

namespace quarnel::interception {
class RstArmedFlows;
}

namespace quarnel::monitors {

inline constexpr std::array<std::uint16_t, 2> kRemoteAdminPorts{3389, 22};
extern const std::array<std::string_view, 59> kVpnClientNames;

struct CloseOptions {
  std::optional<std::uint32_t> pid;  // none: every process
  bool include_remote_admin = false;
  bool include_vpn = false;
  bool dry_run = false;
};

struct ClosedConnection {
  std::uint32_t pid = 0;
  std::optional<std::string> process_name;  // file name of the image
  std::string local_addr;
  std::uint16_t local_port = 0;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::string_view direction;  // "Inbound" or "Outbound"

  bool operator==(const ClosedConnection&) const = default;
};

struct CloseConnectionsResult {
  std::uint32_t eligible = 0;
  std::uint32_t closed = 0;
  std::uint32_t failed = 0;
  std::uint32_t apps = 0;
  std::uint32_t skipped_loopback = 0;
  std::uint32_t skipped_self = 0;
  std::uint32_t skipped_remote_admin = 0;
  std::uint32_t skipped_vpn = 0;
  std::uint32_t ipv6_unclosable = 0;
  std::uint32_t ipv6_armed = 0;
  bool denied = false;
  bool dry_run = false;
  bool supported = true;
  // Eligible IPv4 connections that had ended before their close (neither
  // closed nor failed); last in the answer, after the keys callers know.
  std::uint32_t gone = 0;

  bool operator==(const CloseConnectionsResult&) const = default;
};

struct CloseOutcomeBatch {
  CloseConnectionsResult counts;
  std::vector<ClosedConnection> closed;
};

// Who "this firewall" is for the self-exemption.
struct SelfIdentity {
  std::uint32_t pid = 0;
  std::filesystem::path program_dir;  // empty: only the pid matches
};
// This process: its pid and os::program_dir().
SelfIdentity this_process_identity();

// What closing and listing read and act through.
struct HostSockets {
  os::ConnectionTables* tables = nullptr;
  os::SocketCloser* closer = nullptr;
  SelfIdentity self;
  // The running engine's reset set; none (no in-process engine): IPv6
  // connections are counted but not armed, and ipv6_armed stays 0.
  std::shared_ptr<interception::RstArmedFlows> reset_set;
  // The process-name cache's look-up; empty: bridge::lookup_process_name.
  std::function<std::optional<std::string>(std::uint32_t)> cached_name;
};

// This machine's tables (one process-wide reader), the kernel's closer and
// this process's identity, with the running engine's reset set (none when no
// in-process engine runs): what the close and listing commands act through.
HostSockets system_host_sockets(std::shared_ptr<interception::RstArmedFlows> reset_set);

// The part after the last '\' or '/'.
std::string_view path_file_name(std::string_view path);

bool is_self_process(std::uint32_t pid, const std::optional<std::string>& image_path, const SelfIdentity& self);
bool is_vpn_process(const std::optional<std::string>& image_path);

// "Inbound" when the local port is at most 49151 and the remote port at least
// 49152, else when the local port is below the remote one; else "Outbound".
std::string_view closed_connection_direction(std::uint16_t local_port, std::uint16_t remote_port);

// IPv4 dotted or compressed IPv6.
std::string endpoint_address_text(const os::TableEndpoint& endpoint);

CloseOutcomeBatch close_tcp_connections(const CloseOptions& options, const HostSockets& host);

// One "Block" entry per closed connection, all stamped `now_ms`; completes
// dry_run and supported. A poisoned lock writes nothing.
CloseConnectionsResult log_closed_connections(state::SharedShellState& shell, CloseOutcomeBatch outcome,
                                              bool dry_run, std::uint64_t now_ms);

// The command's JSON answer, keys in the result's order.
std::string respond_close_connections_result(const CloseConnectionsResult& result);

struct ListeningSocketRow {
  std::string_view protocol;  // "TCP" or "UDP"
  std::uint16_t local_port = 0;
  std::string local_addr;
  std::uint32_t pid = 0;
  std::optional<std::string> process;

  bool operator==(const ListeningSocketRow&) const = default;
};

std::vector<ListeningSocketRow> list_listening_sockets(const HostSockets& host);
// The JSON array of the rows.
std::string listening_sockets_json(const std::vector<ListeningSocketRow>& rows);

}  // namespace quarnel::monitors
