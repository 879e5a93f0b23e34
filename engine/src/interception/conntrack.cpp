#include "interception/conntrack.h"

#include <filesystem>
#include <unordered_set>

#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "core/packet_key.h"

namespace quarnel::interception {

namespace {

core::SocketAddr to_socket_addr(const os::TableEndpoint& e) {
  core::SocketAddr a;
  a.ip.family = e.family == os::AddrFamily::V4 ? config::IpAddress::Family::V4 : config::IpAddress::Family::V6;
  a.ip.bytes = e.addr;
  if (a.ip.is_v4()) std::fill(a.ip.bytes.begin() + 4, a.ip.bytes.end(), std::uint8_t{0});
  a.port = e.port;
  return a;
}

bool all_zero(const os::TableEndpoint& e) {
  const std::size_t n = e.family == os::AddrFamily::V4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (e.addr[i] != 0) return false;
  return true;
}

bool kept_tcp_state(os::TcpState s) {
  return s == os::TcpState::SynSent || s == os::TcpState::SynReceived || s == os::TcpState::Established;
}

// ::ffff:a.b.c.d, as an IPv6 table lists the IPv4 peers of a dual-stack socket.
bool is_v4_mapped(const os::TableEndpoint& e) {
  if (e.family != os::AddrFamily::V6) return false;
  for (int i = 0; i < 10; ++i)
    if (e.addr[i] != 0) return false;
  return e.addr[10] == 0xff && e.addr[11] == 0xff;
}

os::TableEndpoint unmapped(const os::TableEndpoint& e) {
  os::TableEndpoint v4;
  v4.family = os::AddrFamily::V4;
  std::copy(e.addr.begin() + 12, e.addr.end(), v4.addr.begin());
  v4.port = e.port;
  return v4;
}

}  // namespace

bool is_loopback_address(const config::IpAddress& a) noexcept {
  if (a.is_v4()) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.bytes == kOne) return true;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff && a.bytes[12] == 127;
}

std::vector<ConnTableRow> rows_from_snapshot(const os::ConnTableSnapshot& snap) {
  std::vector<ConnTableRow> rows;
  auto add = [&](core::SocketAddr local, core::SocketAddr remote, config::Protocol proto, std::uint32_t pid) {
    if (is_loopback_address(local.ip) || is_loopback_address(remote.ip)) return;
    rows.push_back(ConnTableRow{core::FlowKey{local, remote, proto}, pid});
  };
  // An IPv4 connection on a dual-stack socket is listed with IPv4-mapped
  // addresses; it is keyed as the IPv4 connection it is, so that it matches
  // the packets of that connection and stays one flow.
  for (const auto* table : {&snap.tcp4, &snap.tcp6}) {
    if (!*table) continue;
    for (const auto& r : **table) {
      if (!kept_tcp_state(r.state) || all_zero(r.remote)) continue;
      const bool mapped = is_v4_mapped(r.local) && is_v4_mapped(r.remote);
      add(to_socket_addr(mapped ? unmapped(r.local) : r.local), to_socket_addr(mapped ? unmapped(r.remote) : r.remote),
          config::Protocol::Tcp, r.pid);
    }
  }
  for (const auto* table : {&snap.udp4, &snap.udp6}) {
    if (!*table) continue;
    for (const auto& r : **table) {
      core::SocketAddr local = to_socket_addr(is_v4_mapped(r.local) ? unmapped(r.local) : r.local);
      core::SocketAddr remote;
      remote.ip.family = local.ip.family;
      add(local, remote, config::Protocol::Udp, r.pid);
    }
  }
  return rows;
}

std::vector<ConnTableRow> snapshot_connection_tables(os::ConnectionTables& tables) {
  return rows_from_snapshot(tables.snapshot());
}

std::optional<std::string> resolve_pid_image_path(os::ConnectionTables& tables, std::uint32_t pid,
                                                  const ProcessPathFallback& fallback) {
  if (auto path = tables.process_image_path(pid); path && !path->empty() && common::valid_utf8(*path)) return path;
  if (!fallback) return std::nullopt;
  return fallback(pid);
}

std::chrono::steady_clock::time_point next_poll_time(std::chrono::steady_clock::time_point tick,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::milliseconds interval) {
  const auto next = tick + interval;
  return next > now ? next : now + interval;
}

std::string normalize_exe_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = c == '/' ? '\\' : common::ascii_lower(c);
  return out;
}

const std::optional<std::string>& own_exe_path() {
  static const std::optional<std::string> own = []() -> std::optional<std::string> {
    std::error_code ec;
    const std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || path.empty() || !common::valid_utf8(path)) return std::nullopt;
    return normalize_exe_path(path);
  }();
  return own;
}

bool is_own_process_path(std::string_view path, const std::optional<std::string>& own) {
  // Compared as normalize_exe_path would leave it, without building the
  // normalized copy: this runs for packets attributed from the tuple table.
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos || !own) return false;
  const std::string_view name = path.substr(slash + 1);
  bool ours = false;
  for (auto n : kOwnExecutableNames) ours = ours || common::eq_ignore_case(name, n);
  if (!ours) return false;
  const auto own_slash = own->rfind('\\');
  if (own_slash != slash) return false;
  for (std::size_t i = 0; i < slash; ++i) {
    const char c = path[i] == '/' ? '\\' : common::ascii_lower(path[i]);
    if (c != (*own)[i]) return false;
  }
  return true;
}

bool is_own_process_path(std::string_view path) { return is_own_process_path(path, own_exe_path()); }

PumpPacket conntrack_packet(const ConnTableRow& row, std::uint64_t packet_id, std::optional<std::string> process_path) {
  PumpPacket p;
  p.packet_id = packet_id;
  auto& c = p.ctx;
  c.process_path = std::move(process_path);
  c.pid = row.pid;
  c.src = row.key.src;
  c.dst = row.key.dst;
  c.protocol = row.key.protocol;
  c.direction = config::Direction::Unknown;
  c.ip_version = row.key.src.ip.is_v4() ? 4 : 6;
  c.l3_protocol = config::L3Protocol::Unknown;
  c.payload_len = 0;
  return p;
}

std::uint64_t effective_conntrack_poll_ms(std::uint64_t configured) { return configured == 0 ? 1 : configured; }

common::Result<void> run_conntrack_poller(os::ConnectionTables& tables, PacketSender& packets,
                                          VerdictReceiver& /*verdicts: never read*/,
                                          std::uint64_t poll_ms, const common::CancellationToken& stop,
                                          const ProcessPathFallback& fallback) {
  const std::uint64_t interval = effective_conntrack_poll_ms(poll_ms);
  LOG_INFO(kConntrackLogTarget, "DivIvavEzedo: polling connection tables every {} ms", interval);
  LOG_INFO(kConntrackLogTarget,
           "DivIvavEzedo: loopback (127.0.0.0/8, ::1) excluded for cross-mode consistency with WinDivert");
  using KeySet = std::unordered_set<core::FlowKey, core::FlowKeyHash, core::FlowKeyEq>;
  KeySet previous;
  std::uint64_t next_id = 1;
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    const auto rows = snapshot_connection_tables(tables);
    KeySet current;
    current.reserve(rows.size());
    for (const auto& r : rows) current.insert(r.key);
    for (const auto& r : rows) {
      if (previous.contains(r.key)) continue;
      if (!packets.send(conntrack_packet(r, next_id++, resolve_pid_image_path(tables, r.pid, fallback)))) {
        LOG_WARN(kConntrackLogTarget, "DivIvavEzedo: channel closed, stopping");
        return {};
      }
    }
    previous = std::move(current);
    next_tick = next_poll_time(next_tick, std::chrono::steady_clock::now(), std::chrono::milliseconds(interval));
    if (stop.wait_until(next_tick)) return {};
    if (packets.is_closed()) {
      LOG_WARN(kConntrackLogTarget, "DivIvavEzedo: channel closed, stopping");
      return {};
    }
  }
}

common::Result<void> ConntrackPoller::run(PacketSender& packets,
                                          VerdictReceiver& verdicts) {
  return run_conntrack_poller(*tables_, packets, verdicts, poll_ms_, stop_, fallback_);
}

}  // namespace quarnel::interception
