// Process attribution for diverted packets: a table from connection tuples to
// the owning process, refreshed from the connection tables on a short
// interval.
//
// Diverted packets carry addresses and ports but no process. The poller
// rewrites the table from each snapshot (looking each process up at most once
// per poll) and forgets tuples not listed for 10 seconds, so a connection
// stays attributable briefly after it left the operating system's tables.
// TCP tuples are keyed by (protocol, local, remote); UDP sockets by
// (protocol, local) alone, since a datagram socket talks to many peers. The
// maps are sharded: the poller writes while the pump reads, each touching
// only the shard of its key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/sharded_map.h"
#include "core/flow_model.h"
#include "core/packet_key.h"
#include "os/conn_table.h"

namespace quarnel::interception {

struct PidTupleEntry {
  std::optional<std::string> image_path;
  std::optional<std::string> user;
  std::uint32_t pid = 0;
  std::int64_t seen_at_ns = 0;  // monotonic time of the last poll that listed the tuple
};

// Keys are FlowKeys {local, remote, protocol}; socket-map keys leave the
// remote end at its default (unspecified IPv4, port 0).
struct PidTupleTable {
  common::ShardedMap<core::FlowKey, PidTupleEntry, core::FlowKeyHash, core::FlowKeyEq> connections;
  common::ShardedMap<core::FlowKey, PidTupleEntry, core::FlowKeyHash, core::FlowKeyEq> sockets;
};

struct PidTupleHit {
  std::optional<std::string> image_path;
  std::optional<std::string> user;
  std::uint32_t pid = 0;

  bool operator==(const PidTupleHit&) const = default;
};

inline constexpr std::uint64_t kPidTupleMinPollMs = 50;
inline constexpr std::int64_t kPidTupleRetentionNs = 10'000'000'000;

// The configured interval raised to 50 ms.
std::uint64_t effective_pid_tuple_poll_ms(std::uint64_t configured);

// One poll at monotonic time `now_ns`: refresh every listed tuple, then drop
// entries listed 10 s or more before `now_ns`.
void pid_tuple_poll_once(PidTupleTable& table, os::ConnectionTables& tables, std::int64_t now_ns);

// UDP by local socket alone; otherwise the exact tuple, else the first entry
// with the same protocol and local socket address.
std::optional<PidTupleHit> lookup_pid_tuple(const PidTupleTable& table, config::Protocol protocol,
                                            const core::SocketAddr& local, const core::SocketAddr& remote);

// Polls at once and then every interval until `stop` is cancelled; blocking,
// run it on a thread of its own.
void run_pid_tuple_poller(std::shared_ptr<PidTupleTable> table, std::shared_ptr<os::ConnectionTables> tables,
                          common::CancellationToken stop, std::uint64_t poll_ms,
                          std::shared_ptr<const common::Clock> clock = common::system_clock());

}  // namespace quarnel::interception
