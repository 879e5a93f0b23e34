// Capture without a driver: polling the connection tables.
//
// When packets cannot be diverted, the pump still learns of connections by
// reading the TCP and UDP tables with their owning processes on a fixed
// interval. Every connection that appeared since the previous poll becomes a
// synthetic packet without payload, which the pump enriches, evaluates and
// records like a captured one; the mode observes only and never reads its
// verdicts. Loopback rows are left out on every table so that this mode and
// the diverting modes see the same traffic. The table reader and the
// image-path lookup here also serve the PID-tuple poller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "core/flow_model.h"
#include "interception/pump_channels.h"
#include "os/conn_table.h"

namespace quarnel::interception {

inline constexpr std::string_view kConntrackLogTarget = "quarnel_engine::interception::conntrack";

// One kept row: local address as `src`, remote as `dst` (the unspecified
// address of the family with port 0 for UDP).
struct ConnTableRow {
  core::FlowKey key;
  std::uint32_t pid = 0;

  bool operator==(const ConnTableRow&) const = default;
};

// 127.0.0.0/8, ::1, or an IPv4-mapped address inside 127.0.0.0/8.
bool is_loopback_address(const config::IpAddress& a) noexcept;

// Kept rows of one reading, in the order TCP IPv4, TCP IPv6, UDP IPv4, UDP
// IPv6: TCP rows in SYN-SENT, SYN-RECEIVED or ESTABLISHED with a remote
// address that is not all zero, every UDP row, and no row with a loopback
// end. A table that cannot be read contributes nothing. The IPv4 connections
// of dual-stack sockets, which the IPv6 tables list as ::ffff:a.b.c.d, are
// keyed with their IPv4 addresses, as their packets are.
std::vector<ConnTableRow> rows_from_snapshot(const os::ConnTableSnapshot& snap);
std::vector<ConnTableRow> snapshot_connection_tables(os::ConnectionTables& tables);

// The process-path fallback of the pollers: the engine hands them the one of
// interception/process_name_hook.h (the desktop's process-name cache once the
// desktop has set it); tests hand their own. An empty function is no fallback.
using ProcessPathFallback = std::function<std::optional<std::string>(std::uint32_t pid)>;

// The image path of a process; the fallback when the tables cannot tell;
// nothing when neither can.
std::optional<std::string> resolve_pid_image_path(os::ConnectionTables& tables, std::uint32_t pid,
                                                  const ProcessPathFallback& fallback = {});

// When a poller ticks next: one interval after the previous tick, or, when
// the poll ran past that (a slow table read), one interval after `now`, so
// that polls never run back to back.
std::chrono::steady_clock::time_point next_poll_time(std::chrono::steady_clock::time_point tick,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::milliseconds interval);

// "quarnel.exe" and "quarnel-desk.exe".
// The Windows names, and the same programs as they are named on Linux.
inline constexpr std::string_view kOwnExecutableNames[] = {"quarnel.exe", "quarnel-desk.exe", "quarnel", "quarnel-desk"};

// A path lower-cased (ASCII) with every "/" turned into "\".
std::string normalize_exe_path(std::string_view path);

// The running program's own executable path, normalized, computed once;
// nothing when it cannot be read or is not valid UTF-8.
const std::optional<std::string>& own_exe_path();

// Whether `path` names one of the product's executables in the directory of
// `own` (a normalized own path). With no own path the answer is false: a
// program merely named like ours must not escape attribution.
bool is_own_process_path(std::string_view path, const std::optional<std::string>& own);
bool is_own_process_path(std::string_view path);

// The synthetic packet for one newly seen row.
PumpPacket conntrack_packet(const ConnTableRow& row, std::uint64_t packet_id, std::optional<std::string> process_path);

// Poll intervals below 1 ms cannot drive a timer; 0 is raised to 1.
std::uint64_t effective_conntrack_poll_ms(std::uint64_t configured);

// The polling back end. Polls at once and then every interval; ends when the
// packet channel is closed or `stop` is cancelled (the runtime going away).
class ConntrackPoller final : public Interceptor {
 public:
  ConntrackPoller(std::shared_ptr<os::ConnectionTables> tables, std::uint64_t poll_ms, common::CancellationToken stop,
                  ProcessPathFallback fallback = {})
      : tables_(std::move(tables)), poll_ms_(poll_ms), stop_(std::move(stop)), fallback_(std::move(fallback)) {}
  common::Result<void> run(PacketSender& packets, VerdictReceiver& verdicts) override;

 private:
  std::shared_ptr<os::ConnectionTables> tables_;
  std::uint64_t poll_ms_;
  common::CancellationToken stop_;
  ProcessPathFallback fallback_;
};

common::Result<void> run_conntrack_poller(os::ConnectionTables& tables, PacketSender& packets,
                                          VerdictReceiver& verdicts, std::uint64_t poll_ms,
                                          const common::CancellationToken& stop,
                                          const ProcessPathFallback& fallback = {});

}  // namespace quarnel::interception
