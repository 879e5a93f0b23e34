#include "interception/pid_tuple.h"

#include <unordered_map>

#include "common/log.h"
#include "interception/conntrack.h"

namespace quarnel::interception {

std::uint64_t effective_pid_tuple_poll_ms(std::uint64_t configured) {
  return configured < kPidTupleMinPollMs ? kPidTupleMinPollMs : configured;
}

namespace {

// Addresses as the tables list them: IPv6 without flow label or scope.
core::SocketAddr plain(const core::SocketAddr& a) { return core::SocketAddr{a.ip, a.port, 0, 0}; }

core::FlowKey socket_key(config::Protocol protocol, const core::SocketAddr& local) {
  return core::FlowKey{plain(local), core::SocketAddr{}, protocol};
}

core::SocketAddr wildcard(config::IpAddress::Family family, std::uint16_t port) {
  core::SocketAddr a;
  a.ip.family = family;
  a.port = port;
  return a;
}

PidTupleHit hit_of(const PidTupleEntry& e) { return PidTupleHit{e.image_path, e.user, e.pid}; }

template <typename Map>
void drop_stale(Map& map, std::int64_t now_ns) {
  for (std::size_t i = 0; i < map.shard_count(); ++i)
    map.with_shard(i, [&](auto& shard) {
      std::erase_if(shard, [&](const auto& kv) { return kv.second.seen_at_ns <= now_ns - kPidTupleRetentionNs; });
    });
}

}  // namespace

void pid_tuple_poll_once(PidTupleTable& table, os::ConnectionTables& tables, std::int64_t now_ns,
                         const ProcessPathFallback& fallback, const PidTupleObserver& observer) {
  const auto rows = snapshot_connection_tables(tables);
  std::unordered_map<std::uint32_t, common::SharedText> paths;
  std::unordered_map<std::uint32_t, common::SharedText> users;
  for (const auto& row : rows) {
    auto path_it = paths.find(row.pid);
    if (path_it == paths.end()) {
      auto path = resolve_pid_image_path(tables, row.pid, fallback);
      if (observer) observer(row.pid, path);
      path_it = paths.emplace(row.pid, common::SharedText(std::move(path))).first;
    }
    auto user_it = users.find(row.pid);
    if (user_it == users.end()) {
      auto user = tables.process_user(row.pid);
      if (user && user->empty()) user.reset();
      user_it = users.emplace(row.pid, common::SharedText(std::move(user))).first;
    }
    PidTupleEntry entry{path_it->second, user_it->second, row.pid, now_ns};
    if (row.key.protocol == config::Protocol::Udp) {
      table.sockets.insert_or_assign(socket_key(row.key.protocol, row.key.src), std::move(entry));
    } else {
      table.locals.insert_or_assign(socket_key(row.key.protocol, row.key.src), entry);
      table.connections.insert_or_assign(row.key, std::move(entry));
    }
  }
  drop_stale(table.connections, now_ns);
  drop_stale(table.sockets, now_ns);
  drop_stale(table.locals, now_ns);
  ++table.generation;
}

std::optional<PidTupleHit> lookup_pid_tuple(const PidTupleTable& table, config::Protocol protocol,
                                            const core::SocketAddr& local, const core::SocketAddr& remote) {
  std::optional<PidTupleHit> hit;
  const auto take = [&](const PidTupleEntry& e) { hit = hit_of(e); };
  if (protocol == config::Protocol::Udp) {
    if (table.sockets.read(socket_key(protocol, local), take)) return hit;
    // A socket bound to the wildcard address receives on every local address.
    if (table.sockets.read(socket_key(protocol, wildcard(local.ip.family, local.port)), take)) return hit;
    if (local.ip.is_v4()) table.sockets.read(socket_key(protocol, wildcard(config::IpAddress::Family::V6, local.port)), take);
    return hit;
  }
  if (table.connections.read(core::FlowKey{plain(local), plain(remote), protocol}, take)) return hit;
  table.locals.read(socket_key(protocol, local), take);
  return hit;
}

void run_pid_tuple_poller(std::shared_ptr<PidTupleTable> table, std::shared_ptr<os::ConnectionTables> tables,
                          common::CancellationToken stop, std::uint64_t poll_ms,
                          std::shared_ptr<const common::Clock> clock, ProcessPathFallback fallback,
                          PidTupleObserver observer) {
  const std::uint64_t interval = effective_pid_tuple_poll_ms(poll_ms);
  LOG_INFO(kConntrackLogTarget, "PID⇄tuple poller started (WinDivert process attribution) poll_ms={}", interval);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.is_cancelled()) break;
    pid_tuple_poll_once(*table, *tables, clock->mono_ns(), fallback, observer);
    next_tick = next_poll_time(next_tick, std::chrono::steady_clock::now(), std::chrono::milliseconds(interval));
    if (stop.wait_until(next_tick)) break;
  }
  LOG_INFO(kConntrackLogTarget, "PID⇄tuple poller stopped");
}

}  // namespace quarnel::interception
