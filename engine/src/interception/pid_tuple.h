// Process attribution for diverted packets: a table from connection tuples to
// the owning process, refreshed from the connection tables on a short
// interval.
//
// Diverted packets carry addresses and ports but no process. The poller
// rewrites the table from each snapshot (looking each process up at most once
// per poll) and forgets tuples not listed for 10 seconds, so a connection
// stays attributable briefly after it left the operating system's tables.
// TCP tuples are keyed by (protocol, local, remote); UDP sockets by
// (protocol, local) alone, since a datagram socket talks to many peers. A
// third map keys the connections by (protocol, local) too, so that a packet
// whose exact tuple is not listed finds its local socket's process without a
// scan; a UDP packet whose local address is not listed falls back to a socket
// bound to the wildcard address on its port (0.0.0.0, or :: which also
// receives IPv4). The maps are sharded: the poller writes while the pump
// reads, each touching only the shard of its key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/shared_text.h"
#include "common/sharded_map.h"
#include "core/flow_model.h"
#include "core/packet_key.h"
#include "interception/conntrack.h"
#include "os/conn_table.h"

namespace quarnel::interception {

// The texts are shared: the poller makes each process's once per poll, and a
// packet's look-up takes a reference, not a copy.
struct PidTupleEntry {
  common::SharedText image_path;
  common::SharedText user;
  std::uint32_t pid = 0;
  std::int64_t seen_at_ns = 0;  // monotonic time of the last poll that listed the tuple
};

// Keys are FlowKeys {local, remote, protocol}; socket-map and local-map keys
// leave the remote end at its default (unspecified IPv4, port 0).
struct PidTupleTable {
  common::ShardedMap<core::FlowKey, PidTupleEntry, core::FlowKeyHash, core::FlowKeyEq> connections;
  common::ShardedMap<core::FlowKey, PidTupleEntry, core::FlowKeyHash, core::FlowKeyEq> sockets;
  // The connection map's entries by (protocol, local socket address): the
  // last connection listed on that local socket.
  common::ShardedMap<core::FlowKey, PidTupleEntry, core::FlowKeyHash, core::FlowKeyEq> locals;
  // Raised at the end of every poll (the only writer): equal values mean the
  // maps answer as they did.
  std::atomic<std::uint64_t> generation{0};
};

struct PidTupleHit {
  common::SharedText image_path;
  common::SharedText user;
  std::uint32_t pid = 0;

  bool operator==(const PidTupleHit&) const = default;
};

inline constexpr std::uint64_t kPidTupleMinPollMs = 50;
inline constexpr std::int64_t kPidTupleRetentionNs = 10'000'000'000;

// The configured interval raised to 50 ms.
std::uint64_t effective_pid_tuple_poll_ms(std::uint64_t configured);

// Told of every process a poll lists, once per poll, with its image path, so
// that facts about new processes can be looked up before their packets ask
// (the provenance resolver's prefetch). Must not wait.
using PidTupleObserver = std::function<void(std::uint32_t pid, const std::optional<std::string>& image_path)>;

// One poll at monotonic time `now_ns`: refresh every listed tuple, then drop
// entries listed 10 s or more before `now_ns`. `fallback` serves image paths
// the tables cannot tell.
void pid_tuple_poll_once(PidTupleTable& table, os::ConnectionTables& tables, std::int64_t now_ns,
                         const ProcessPathFallback& fallback = {}, const PidTupleObserver& observer = {});

// UDP by local socket alone, else the wildcard-bound socket of the local
// port; otherwise the exact tuple, else an entry with the same protocol and
// local socket address. Never a scan.
std::optional<PidTupleHit> lookup_pid_tuple(const PidTupleTable& table, config::Protocol protocol,
                                            const core::SocketAddr& local, const core::SocketAddr& remote);

// Polls at once and then every interval until `stop` is cancelled; blocking,
// run it on a thread of its own.
void run_pid_tuple_poller(std::shared_ptr<PidTupleTable> table, std::shared_ptr<os::ConnectionTables> tables,
                          common::CancellationToken stop, std::uint64_t poll_ms,
                          std::shared_ptr<const common::Clock> clock = common::system_clock(),
                          ProcessPathFallback fallback = {}, PidTupleObserver observer = {});

}  // namespace quarnel::interception
