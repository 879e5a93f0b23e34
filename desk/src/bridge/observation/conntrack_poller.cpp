#include "bridge/observation/conntrack_poller.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "bridge/observation/etw_host.h"
#include "bridge/process/process_name_cache.h"
#include "bridge/sources/source_context.h"
#include "common/hash_mix.h"
#include "common/log.h"
#include "common/utf8.h"

namespace quarnel::bridge {
namespace {

config::IpAddress ip_of(const os::TableEndpoint& e) {
  if (e.family == os::AddrFamily::V4) return config::IpAddress::v4(e.addr[0], e.addr[1], e.addr[2], e.addr[3]);
  return config::IpAddress::v6(e.addr);
}

config::IpAddress unspecified_like(const config::IpAddress& a) {
  return a.is_v4() ? config::IpAddress::v4(0, 0, 0, 0) : config::IpAddress::v6({});
}

bool v4_loopback(const os::TableEndpoint& e) { return e.addr[0] == 127; }

bool v6_loopback(const os::TableEndpoint& e) {
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.addr == kLoopback;
}

bool all_zero(const os::TableEndpoint& e) {
  return std::all_of(e.addr.begin(), e.addr.end(), [](std::uint8_t b) { return b == 0; });
}

bool kept_tcp_state(os::TcpState s) {
  return s == os::TcpState::SynSent || s == os::TcpState::SynReceived || s == os::TcpState::Established;
}

void saturating_add(std::uint64_t& counter, std::uint64_t n) {
  counter = counter > UINT64_MAX - n ? UINT64_MAX : counter + n;
}

SharedText shared_text(std::optional<std::string> text) {
  if (!text || text->empty()) return nullptr;
  // Linux paths and account names are bytes; the records are JSON text.
  return std::make_shared<const std::string>(common::utf8_lossy(*text));
}

std::optional<std::string> optional_of(const SharedText& text) {
  if (!text) return std::nullopt;
  return *text;
}

std::uint64_t now_ms(const common::Clock& clock) {
  const auto ms = clock.wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::size_t ConnKeyHash::operator()(const ConnKey& k) const noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(k.protocol) << 32 | k.pid;
  const auto mix_address = [&](const ConnSocketAddress& a) {
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, a.ip.bytes.data(), 8);
    std::memcpy(&hi, a.ip.bytes.data() + 8, 8);
    h = common::mix64(h ^ lo);
    h = common::mix64(h ^ hi ^ (static_cast<std::uint64_t>(a.port) << 8) ^ static_cast<std::uint64_t>(a.ip.family));
  };
  mix_address(k.local);
  mix_address(k.remote);
  return static_cast<std::size_t>(h);
}

std::string_view conntrack_direction(const ConnKey& key) {
  if (key.protocol == ConnProtocol::Udp) return "Outbound";
  const std::uint16_t l = key.local.port, r = key.remote.port;
  if (l < 49152 && r >= 49152) return "Inbound";
  return l < r ? "Inbound" : "Outbound";
}

std::string_view l7_protocol_for_port(std::uint16_t port) {
  switch (port) {
    case 21: return "Ftp";
    case 22: return "Ssh";
    case 25: case 465: case 587: return "Smtp";
    case 53: return "Dns";
    case 80: case 8080: return "Http";
    case 88: return "Kerberos";
    case 137: case 138: case 139: return "Netbios";
    case 443: case 8443: return "Https";
    case 445: return "Smb";
    case 853: return "DnsOverTls";
    case 989: case 990: return "Ftps";
    case 993: return "Imaps";
    case 995: return "Pop3s";
    case 1812: case 1813: return "Radius";
    case 3389: return "Rdp";
    default: return {};
  }
}

std::string_view conntrack_state_text(std::uint32_t state) {
  switch (state) {
    case 3: return "SynSent";
    case 4: return "SynRcvd";
    case 5: return "Established";
    default: return {};
  }
}

bool conntrack_key_changed(const ConnMap& previous, const ConnKey& key, const ConnInfo& info) {
  const auto it = previous.find(key);
  if (it == previous.end()) return false;
  const ConnInfo& before = it->second;
  if (info.bytes > before.bytes) return true;
  if (info.tcp_state && before.tcp_state) return *info.tcp_state != *before.tcp_state;
  return info.tcp_state.has_value() != before.tcp_state.has_value();
}

void trim_pid_cache(PidTextCache& cache) {
  if (cache.size() <= kConntrackPidCacheBound) return;
  std::size_t drop = cache.size() / 2;
  for (auto it = cache.begin(); it != cache.end() && drop > 0; --drop) it = cache.erase(it);
}

ObservedFlowEvent conntrack_flow_event(std::string_view kind, const ConnKey& key, const ConnInfo& info,
                                       const DomainLookup& lookup, std::uint64_t now) {
  ObservedFlowEvent e;
  e.kind = std::string(kind);
  e.src = config::format_ip_address(key.local.ip);
  e.dst = config::format_ip_address(key.remote.ip);
  e.protocol = key.protocol == ConnProtocol::Tcp ? "Tcp" : "Udp";
  e.dst_port = key.remote.port;
  e.timestamp_ms = now;
  e.process_path = optional_of(info.process_path);
  e.user_name = optional_of(info.user_name);
  if (info.pid != 0) e.pid = info.pid;
  if (lookup) e.domain = lookup(key.remote.ip);
  // UDP counts only tell that something moved; they are never reported.
  if (key.protocol == ConnProtocol::Tcp && info.bytes != 0) e.bytes_total = info.bytes;
  if (key.protocol == ConnProtocol::Udp) e.dst_unknown = true;
  e.direction = std::string(conntrack_direction(key));
  if (const auto l7 = l7_protocol_for_port(key.remote.port); !l7.empty()) e.l7_protocol = std::string(l7);
  if (kind == "closed") e.duration_ms = now > info.first_seen_ms ? now - info.first_seen_ms : 0;
  if (kind != "closed" && key.protocol == ConnProtocol::Tcp && info.tcp_state) {
    if (const auto s = conntrack_state_text(*info.tcp_state); !s.empty()) e.tcp_state = std::string(s);
  }
  return e;
}

void report_conntrack_flow(state::UiEventSink& ui, std::string_view kind, const ConnKey& key, const ConnInfo& info,
                           const DomainLookup& lookup, const common::Clock& clock) {
  (void)emit_conntrack_packet_event(ui, conntrack_flow_event(kind, key, info, lookup, now_ms(clock)));
}

ConntrackPoller::ConntrackPoller(ConntrackPollerInputs inputs) : in_(std::move(inputs)) {
  if (!in_.clock) in_.clock = common::system_clock();
  if (!in_.udp_bytes)
    in_.udp_bytes = [](const config::IpAddress& a, std::uint16_t p) { return lookup_udp_endpoint_bytes(a, p); };
  if (!in_.process_name) in_.process_name = [](std::uint32_t pid) { return lookup_process_name(pid); };
}

SharedText ConntrackPoller::cached_process_path(std::uint32_t pid) {
  if (const auto it = paths_.find(pid); it != paths_.end()) return it->second;
  std::optional<std::string> path;
  if (in_.tables) path = in_.tables->process_image_path(pid);
  // A process that has exited, or that we may not open, may still be known
  // to the process-name cache the ETW host fills.
  if (!path || path->empty()) path = in_.process_name(pid);
  auto text = shared_text(std::move(path));
  paths_.emplace(pid, text);
  return text;
}

SharedText ConntrackPoller::cached_process_user(std::uint32_t pid) {
  if (const auto it = users_.find(pid); it != users_.end()) return it->second;
  auto text = in_.tables ? shared_text(in_.tables->process_user(pid)) : nullptr;
  users_.emplace(pid, text);
  return text;
}

void ConntrackPoller::read_tables(ConnMap& cur, std::uint64_t poll_ms) {
  if (!in_.tables) return;
  const os::ConnTableSnapshot snap = in_.tables->snapshot();
  const auto add = [&](ConnKey key, std::optional<std::uint32_t> tcp_state, std::uint64_t bytes) {
    ConnInfo info;
    info.first_seen_ms = poll_ms;
    if (const auto it = prev_.find(key); it != prev_.end()) {
      info.first_seen_ms = it->second.first_seen_ms;
      // A count never goes down; a failed read keeps the last one.
      if (tcp_state) bytes = std::max(bytes, it->second.bytes);
    }
    info.bytes = bytes;
    info.tcp_state = tcp_state;
    info.pid = key.pid;
    info.process_path = cached_process_path(key.pid);
    info.user_name = cached_process_user(key.pid);
    cur.insert_or_assign(std::move(key), std::move(info));
  };
  const auto tcp = [&](const common::Result<std::vector<os::TcpTableRow>>& table, bool v6, std::string_view failed) {
    if (!table) {
      LOG_WARN(kConntrackLogTarget, "{} failed: {}", failed, table.error().os_code);
      return;
    }
    for (const auto& row : *table) {
      if (!kept_tcp_state(row.state)) continue;
      if (v6 ? (all_zero(row.remote) || v6_loopback(row.local) || v6_loopback(row.remote))
             : (v4_loopback(row.local) || v4_loopback(row.remote)))
        continue;
      ConnKey key{ConnProtocol::Tcp, {ip_of(row.local), row.local.port}, {ip_of(row.remote), row.remote.port}, row.pid};
      add(std::move(key), static_cast<std::uint32_t>(row.state), in_.tables->tcp_connection_bytes(row).value_or(0));
    }
  };
  const auto udp = [&](const common::Result<std::vector<os::UdpTableRow>>& table, bool v6, std::string_view failed) {
    if (!table) {
      LOG_WARN(kConntrackLogTarget, "{} failed: {}", failed, table.error().os_code);
      return;
    }
    for (const auto& row : *table) {
      if (v6 ? v6_loopback(row.local) : v4_loopback(row.local)) continue;
      const config::IpAddress local = ip_of(row.local);
      ConnKey key{ConnProtocol::Udp, {local, row.local.port}, {unspecified_like(local), 0}, row.pid};
      add(std::move(key), std::nullopt, in_.udp_bytes(local, row.local.port).value_or(0));
    }
  };
  tcp(snap.tcp4, false, "GetExtendedTcpTable");
  udp(snap.udp4, false, "GetExtendedUdpTable");
  tcp(snap.tcp6, true, "GetExtendedTcpTable(v6)");
  udp(snap.udp6, true, "GetExtendedUdpTable(v6)");
}

void ConntrackPoller::report(std::string_view kind, const ConnKey& key, const ConnInfo& info) {
  ++emitted_;
  if (in_.ui) report_conntrack_flow(*in_.ui, kind, key, info, in_.lookup, *in_.clock);
}

bool ConntrackPoller::maybe_prompt(const ConnKey& key, const ConnInfo& info) {
  if (!in_.prompt_mode || !in_.prompt_mode->load(std::memory_order_relaxed)) return false;
  if (key.protocol != ConnProtocol::Tcp || !info.process_path) return false;
  // Recorded in the first poll too, so what runs at start never prompts later.
  const bool first_time = prompted_paths_.insert(*info.process_path).second;
  if (!first_time || polls_ == 0) return false;
  ObservedConnectionPrompt p;
  p.created_at = now_ms(*in_.clock);
  p.process_path = *info.process_path;
  p.process_name = std::string(process_name_of_path(p.process_path));
  p.prompt_id = "ct-" + p.process_name + "-" + std::to_string(p.created_at);
  p.src_ip = config::format_ip_address(key.local.ip);
  p.dst_ip = config::format_ip_address(key.remote.ip);
  p.dst_port = key.remote.port;
  if (in_.lookup) p.domain = in_.lookup(key.remote.ip);
  p.direction = std::string(conntrack_direction(key));
  if (in_.ui) (void)emit_observed_connection_prompt(*in_.ui, p);
  return true;
}

void ConntrackPoller::count(std::size_t created, std::size_t active) {
  if (!in_.shell) return;
  if (created > 0) {
    auto shell = in_.shell->lock();
    if (!shell.poisoned()) {
      saturating_add(shell->stats.packets_total, created);
      saturating_add(shell->stats.allowed_total, created);
      saturating_add(shell->events_received, created);
    }
  }
  auto shell = in_.shell->lock();
  if (!shell.poisoned()) shell->stats.flows_active = state::saturate_u32(active);
}

ConntrackPollCounts ConntrackPoller::poll() {
  trim_pid_cache(paths_);
  trim_pid_cache(users_);
  const std::uint64_t poll_ms = now_ms(*in_.clock);
  ConnMap cur;
  cur.reserve(prev_.size());
  read_tables(cur, poll_ms);

  ConntrackPollCounts counts;
  for (const auto& [key, info] : cur) {
    if (prev_.contains(key)) continue;
    report("created", key, info);
    ++counts.created;
    if (maybe_prompt(key, info)) ++counts.prompts;
  }
  for (const auto& [key, info] : cur) {
    if (!conntrack_key_changed(prev_, key, info)) continue;
    report("updated", key, info);
    ++counts.updated;
  }
  for (const auto& [key, info] : prev_) {
    if (cur.contains(key)) continue;
    report("closed", key, info);
    ++counts.closed;
  }
  counts.active = cur.size();
  count(counts.created, counts.active);

  const std::uint64_t number = polls_ + 1;
  if (number == 1 || number % 10 == 0)
    LOG_INFO(kConntrackLogTarget, "poll {} emitted {}+{}+{} (open+update+close); cumulative {}; {} active flows", number,
             counts.created, counts.updated, counts.closed, emitted_, counts.active);
  prev_ = std::move(cur);
  ++polls_;
  return counts;
}

void conntrack_poll_loop(ConntrackPollerInputs inputs) {
  LOG_INFO(kConntrackLogTarget, "poller starting (1500ms cadence, TCP+UDP IPv4+IPv6)");
  LOG_INFO(kConntrackLogTarget, "loopback excluded (cross-mode consistency; INCLUDE_LOOPBACK=false)");
  const PollSleep sleep = inputs.sleep ? inputs.sleep : PollSleep(sleep_and_continue);
  ConntrackPoller poller(std::move(inputs));
  while (sleep(kConntrackPollInterval)) poller.poll();
}

void spawn_conntrack_poller(ConntrackPollerInputs inputs, const std::function<void()>& start_host) {
  if (start_host)
    start_host();
  else
    start_etw_host();
  spawn_detached("conntrack-poller", [inputs = std::move(inputs)] { conntrack_poll_loop(inputs); });
}

}  // namespace quarnel::bridge
