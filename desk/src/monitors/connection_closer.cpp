#include "monitors/connection_closer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <utility>

#include "bridge/process/process_name_cache.h"
#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/written_text.h"
#include "common/typed_read.h"
#include "common/time_text.h"
#include "interception/windivert_reinject.h"
#include "monitors/ring_writer.h"
#include "os/paths.h"

namespace quarnel::monitors {

const std::array<std::string_view, 59> kVpnClientNames{
    "openvpn",       "wireguard",     "softether",    "vpnclient",       "wiresock",      "amnezia",
    "nordvpn",       "nordlynx",      "expressvpn",   "protonvpn",       "mullvad",       "surfshark",
    "windscribe",    "cyberghost",    "ipvanish",     "tunnelbear",      "hotspotshield", "privateinternetaccess",
    "pia-service",   "pia-client",    "torguard",     "vyprvpn",         "purevpn",       "atlasvpn",
    "hideme",        "windscribeservice", "astrill",  "airvpn",          "privadovpn",    "azirevpn",
    "vpnagent",      "vpnui",         "acwebsecagent", "anyconnect",     "pangpa",        "pangps",
    "globalprotect", "forticlient",   "fortisslvpn",  "fortivpn",        "pulsesecure",   "pulseui",
    "dsaccessservice", "cvpnd",       "checkpointvpn", "perimeter81",    "netextender",   "f5fpclient",
    "f5vpn",         "zsatunnel",     "zsaservice",   "zsatray",         "warp-svc",      "cloudflarewarp",
    "tailscaled",    "tailscale-ipn", "twingate",     "netbird",         "openconnect"};

namespace {

bool is_remote_admin_port(std::uint16_t port) {
  return std::find(kRemoteAdminPorts.begin(), kRemoteAdminPorts.end(), port) != kRemoteAdminPorts.end();
}

bool is_ipv6_loopback(const os::TableEndpoint& e) {
  for (std::size_t i = 0; i < 15; ++i)
    if (e.addr[i] != 0) return false;
  return e.addr[15] == 1;
}

// ::ffff:a.b.c.d: an IPv4 peer of a dual-stack socket, as the IPv6 table lists it.
bool is_v4_mapped(const os::TableEndpoint& e) {
  if (e.family != os::AddrFamily::V6) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (e.addr[i] != 0) return false;
  return e.addr[10] == 0xff && e.addr[11] == 0xff;
}

os::TableEndpoint unmapped_endpoint(const os::TableEndpoint& e) {
  if (!is_v4_mapped(e)) return e;
  os::TableEndpoint out;
  out.family = os::AddrFamily::V4;
  std::copy(e.addr.begin() + 12, e.addr.end(), out.addr.begin());
  out.port = e.port;
  return out;
}

interception::FlowEndpoint flow_endpoint(const os::TableEndpoint& e) {
  interception::FlowEndpoint out;
  out.family = e.family == os::AddrFamily::V4 ? 4 : 6;
  out.addr = e.addr;
  out.port = e.port;
  return out;
}

// Image paths for one call: the process-wide cache first, then what this
// call already asked, then the tables.
class PathLookup {
 public:
  explicit PathLookup(const HostSockets& host) : host_(host) {}
  const std::optional<std::string>& operator()(std::uint32_t pid) {
    auto it = cache_.find(pid);
    if (it != cache_.end()) return it->second;
    std::optional<std::string> path = host_.cached_name ? host_.cached_name(pid) : bridge::lookup_process_name(pid);
    if (!path && host_.tables) path = host_.tables->process_image_path(pid);
    return cache_.emplace(pid, std::move(path)).first->second;
  }

 private:
  const HostSockets& host_;
  std::unordered_map<std::uint32_t, std::optional<std::string>> cache_;
};

std::optional<std::string> file_name_of(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return std::string(path_file_name(*path));
}

}  // namespace

SelfIdentity this_process_identity() {
  return SelfIdentity{static_cast<std::uint32_t>(::getpid()), os::program_dir()};
}

HostSockets system_host_sockets(std::shared_ptr<interception::RstArmedFlows> reset_set) {
  static os::ProcConnectionTables tables;
  HostSockets host;
  host.tables = &tables;
  host.closer = &os::system_socket_closer();
  host.self = this_process_identity();
  host.reset_set = std::move(reset_set);
  return host;
}

std::string_view path_file_name(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool is_self_process(std::uint32_t pid, const std::optional<std::string>& image_path, const SelfIdentity& self) {
  if (pid == self.pid) return true;
  if (!image_path || self.program_dir.empty()) return false;
  const std::string name = common::ascii_lowercase(path_file_name(*image_path));
  if (!name.starts_with("quarnel")) return false;
  // Only the programs shipped beside this one: the image's own folder must be
  // the program directory, compared as normalised absolute paths.
  const std::filesystem::path image(*image_path);
  if (!image.is_absolute()) return false;
  return image.parent_path().lexically_normal() == self.program_dir.lexically_normal();
}

bool is_vpn_process(const std::optional<std::string>& image_path) {
  if (!image_path) return false;
  const std::string name = common::ascii_lowercase(path_file_name(*image_path));
  return std::any_of(kVpnClientNames.begin(), kVpnClientNames.end(),
                     [&](std::string_view fragment) { return name.find(fragment) != std::string::npos; });
}

std::string_view closed_connection_direction(std::uint16_t local_port, std::uint16_t remote_port) {
  if (local_port <= 49151 && remote_port >= 49152) return "Inbound";
  if (local_port < remote_port) return "Inbound";
  return "Outbound";
}

std::string endpoint_address_text(const os::TableEndpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = endpoint.family == os::AddrFamily::V4 ? AF_INET : AF_INET6;
  if (!::inet_ntop(family, endpoint.addr.data(), text, sizeof text)) return {};
  return text;
}

CloseOutcomeBatch close_tcp_connections(const CloseOptions& options, const HostSockets& host) {
  CloseOutcomeBatch out;
  auto& c = out.counts;
  if (!host.tables) return out;
  PathLookup image_path(host);
  std::set<std::uint32_t> pids;
  const auto snapshot = host.tables->snapshot();

  // Whether the row's process is spared as this firewall or a VPN client.
  struct Exemption {
    bool self = false;
    bool vpn = false;
  };
  const auto exemption = [&](std::uint32_t pid) {
    const auto& path = image_path(pid);
    Exemption e;
    e.self = is_self_process(pid, path, host.self);
    e.vpn = !(options.include_vpn || options.pid) && is_vpn_process(path);
    return e;
  };

  // One IPv4 connection; `row` may be a dual-stack socket's row of the IPv6
  // table, whose ends are IPv4-mapped: it is closed as listed, shown and
  // tested by its IPv4 addresses.
  const auto close_ipv4 = [&](const os::TcpTableRow& row) {
    const os::TableEndpoint local = unmapped_endpoint(row.local);
    const os::TableEndpoint remote = unmapped_endpoint(row.remote);
    if (options.pid && row.pid != *options.pid) return;
    if (row.state != os::TcpState::Established) return;
    if (local.addr[0] == 127 || remote.addr[0] == 127) {
      ++c.skipped_loopback;
      return;
    }
    const Exemption e = exemption(row.pid);
    if (e.self || e.vpn || options.include_remote_admin) {
      if (e.self) {
        ++c.skipped_self;
        return;
      }
      if (e.vpn) {
        ++c.skipped_vpn;
        return;
      }
    } else if (is_remote_admin_port(local.port)) {
      ++c.skipped_remote_admin;
      return;
    }
    ++c.eligible;
    pids.insert(row.pid);
    if (options.dry_run) return;
    const os::CloseResult result =
        host.closer ? host.closer->close_tcp(row.local, row.remote) : os::close_result_of(ENOTSUP);
    if (result.outcome == os::CloseOutcome::Closed) {
      ++c.closed;
      out.closed.push_back(ClosedConnection{row.pid, file_name_of(image_path(row.pid)), endpoint_address_text(local),
                                            local.port, endpoint_address_text(remote), remote.port,
                                            closed_connection_direction(local.port, remote.port)});
    } else if (result.outcome == os::CloseOutcome::Gone) {
      // Ended by itself between the table's reading and the request: what
      // the operator asked for, not a failure.
      ++c.gone;
    } else {
      ++c.failed;
      if (result.outcome == os::CloseOutcome::Denied) c.denied = true;
    }
  };
  if (snapshot.tcp4)
    for (const auto& row : *snapshot.tcp4) close_ipv4(row);
  if (snapshot.tcp6)
    for (const auto& row : *snapshot.tcp6)
      if (is_v4_mapped(row.local) && is_v4_mapped(row.remote)) close_ipv4(row);

  std::vector<interception::FlowPairKey> pairs;
  if (snapshot.tcp6) {
    for (const auto& row : *snapshot.tcp6) {
      if (is_v4_mapped(row.local) && is_v4_mapped(row.remote)) continue;  // closed above
      if (row.state != os::TcpState::Established) continue;
      if (options.pid && row.pid != *options.pid) continue;
      if (is_ipv6_loopback(row.local) || is_ipv6_loopback(row.remote)) continue;
      const Exemption e = exemption(row.pid);
      if (e.self) continue;
      if (e.vpn) {
        ++c.skipped_vpn;
        continue;
      }
      if (!options.include_remote_admin && is_remote_admin_port(row.local.port)) continue;
      ++c.ipv6_unclosable;
      pairs.push_back(interception::make_flow_pair_key(flow_endpoint(row.local), flow_endpoint(row.remote)));
    }
  }
  if (!options.dry_run && !pairs.empty() && host.reset_set) {
    // The set stops taking keys at its limit; every pair was still handed over.
    (void)interception::arm_rst_flows(*host.reset_set, pairs);
    c.ipv6_armed = static_cast<std::uint32_t>(std::min<std::size_t>(pairs.size(), UINT32_MAX));
  }
  c.apps = static_cast<std::uint32_t>(pids.size());
  return out;
}

CloseConnectionsResult log_closed_connections(state::SharedShellState& shell, CloseOutcomeBatch outcome, bool dry_run,
                                              std::uint64_t now_ms) {
  CloseConnectionsResult result = outcome.counts;
  result.dry_run = dry_run;
  result.supported = true;
  if (outcome.closed.empty()) return result;
  const std::string stamp = common::format_epoch_ms(now_ms);
  std::vector<state::FlowLogEntry> entries;
  entries.reserve(outcome.closed.size());
  for (auto& closed : outcome.closed) {
    state::FlowLogEntry& e = entries.emplace_back();
    e.timestamp = stamp;
    e.verdict = "Block";
    e.src_ip = std::move(closed.local_addr);
    e.src_port = closed.local_port;
    e.dst_ip = std::move(closed.remote_addr);
    e.dst_port = closed.remote_port;
    e.protocol = "Tcp";
    e.direction = std::string(closed.direction);
    e.process_name = closed.process_name ? std::move(*closed.process_name) : "pid " + std::to_string(closed.pid);
    e.src_is_bogon = false;
    e.dst_is_bogon = false;
  }
  (void)append_ring_entries(shell, entries);
  return result;
}

const common::RecordSpec<CloseConnectionsResult>& record_spec(common::Tag<CloseConnectionsResult>) {
  using R = CloseConnectionsResult;
  static const auto spec = common::RecordSpec<R>("CloseConnectionsResult")
                               .field("eligible", &R::eligible)
                               .field("closed", &R::closed)
                               .field("failed", &R::failed)
                               .field("apps", &R::apps)
                               .field("skipped_loopback", &R::skipped_loopback)
                               .field("skipped_self", &R::skipped_self)
                               .field("skipped_remote_admin", &R::skipped_remote_admin)
                               .field("skipped_vpn", &R::skipped_vpn)
                               .field("ipv6_unclosable", &R::ipv6_unclosable)
                               .field("ipv6_armed", &R::ipv6_armed)
                               .field("denied", &R::denied)
                               .field("dry_run", &R::dry_run)
                               .field("supported", &R::supported)
                               .field("gone", &R::gone);
  return spec;
}

std::string respond_close_connections_result(const CloseConnectionsResult& r) { return common::write_json(r); }

std::vector<ListeningSocketRow> list_listening_sockets(const HostSockets& host) {
  std::vector<ListeningSocketRow> rows;
  if (!host.tables) return rows;
  PathLookup image_path(host);
  const auto snapshot = host.tables->snapshot();
  for (const auto* table : {&snapshot.tcp4, &snapshot.tcp6}) {
    if (!*table) continue;
    for (const auto& row : **table)
      if (row.state == os::TcpState::Listen)
        rows.push_back({"TCP", row.local.port, endpoint_address_text(row.local), row.pid, std::nullopt});
  }
  for (const auto* table : {&snapshot.udp4, &snapshot.udp6}) {
    if (!*table) continue;
    for (const auto& row : **table)
      rows.push_back({"UDP", row.local.port, endpoint_address_text(row.local), row.pid, std::nullopt});
  }
  for (auto& row : rows) row.process = file_name_of(image_path(row.pid));
  return rows;
}

// The protocol is one of two constant texts: written, never read.
const common::RecordSpec<ListeningSocketRow>& record_spec(common::Tag<ListeningSocketRow>) {
  using R = ListeningSocketRow;
  static const auto spec = common::RecordSpec<R>("ListeningSocketRow")
                               .field<common::WrittenText>("protocol", &R::protocol)
                               .field("local_port", &R::local_port)
                               .field("local_addr", &R::local_addr)
                               .field("pid", &R::pid)
                               .field("process", &R::process);
  return spec;
}

std::string listening_sockets_json(const std::vector<ListeningSocketRow>& rows) { return common::write_json(rows); }

}  // namespace quarnel::monitors
