// The names behind addresses: which domain an address was answered for, and
// which domain each process asked for last, as the DNS-client events of the
// operating system report them.
//
// Two sharded maps per engine (`DomainMaps`), filled by that engine's ETW DNS
// listener (one insert per answer address and one per event, all on the
// listener's thread) and read by its packet path, the connection poller and
// the status code. Nothing here is process-wide: two engines in one process
// each name addresses from their own listener's events. Each
// shard has its own reader/writer lock. A packet-path read never waits: it
// takes the shard's read lock only when it is free at once and treats a
// shard being written as "no name yet", and it copies nothing but a
// reference count, since the texts are shared immutable strings.
//
// Each map counts its writes (`generation`), so a reader that keeps what it
// learnt of an address can tell, with one load and no lock, that nothing
// was written since.
//
// Bounds are kept by counting and wholesale removal just before each insert
// rather than by per-entry bookkeeping: the address map drops entries
// written 1,800 s ago or earlier once it holds 32,768, and empties itself
// when that was not enough; the process map empties itself at 16,384. Ages
// come from the map's clock, so tests drive them with a manual clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/shared_text.h"
#include "common/sharded_map.h"
#include "config/ip_address.h"

namespace quarnel::core {

using common::SharedText;

struct IpAddressHash {
  std::size_t operator()(const config::IpAddress& a) const noexcept;
};

struct IpDomainEntry {
  SharedText domain;          // the queried name, as the event gave it
  std::int64_t seen_mono_ns;  // when the entry was last written
  std::uint32_t pid;          // the process that asked
};

struct PidDomainEntry {
  SharedText domain;   // the name of the process's latest DNS event
  SharedText results;  // that event's answer text, as given
};

class IpDomainMap {
 public:
  static constexpr std::size_t kCapacity = 32'768;
  static constexpr std::int64_t kMaxAgeSecs = 1'800;

  explicit IpDomainMap(std::shared_ptr<const common::Clock> clock = common::system_clock(),
                       std::size_t shard_count = common::default_shard_count());

  // Applies the bound, then writes (domain, now, pid) over any entry of the address.
  void insert(const config::IpAddress& address, SharedText domain, std::uint32_t pid);

  // Packet path: the domain of an address, or null when absent or when its
  // shard is being written at this instant. Never waits, never allocates.
  SharedText lookup_domain(const config::IpAddress& address) const;
  // Packet path: the domain of an address when its entry was written less
  // than kMaxAgeSecs whole seconds ago and, when `pid` is given, by that
  // process; null otherwise or while the shard is being written. Never
  // waits, never allocates.
  SharedText lookup_fresh_domain(const config::IpAddress& address, std::optional<std::uint32_t> pid) const;
  // The same; on a hit, `fresh_until` is set to the monotonic time from which
  // the entry is too old (unchanged otherwise).
  SharedText lookup_fresh_domain(const config::IpAddress& address, std::optional<std::uint32_t> pid,
                                 std::int64_t& fresh_until) const;
  // Raised after every write (insert, clear): equal values mean no write
  // completed in between.
  std::uint64_t generation() const noexcept { return generation_.load(); }
  // The whole entry, waiting for the shard if need be (status and tests).
  std::optional<IpDomainEntry> get(const config::IpAddress& address) const;

  std::size_t size() const { return map_.size(); }
  // Empties every shard, each under its write lock.
  void clear() {
    map_.clear();
    ++generation_;
  }
  const common::Clock& clock() const { return *clock_; }

 private:
  void apply_bound();

  common::ShardedMap<config::IpAddress, IpDomainEntry, IpAddressHash> map_;
  std::shared_ptr<const common::Clock> clock_;
  std::atomic<std::uint64_t> generation_{0};
};

class PidDomainMap {
 public:
  static constexpr std::size_t kCapacity = 16'384;

  explicit PidDomainMap(std::size_t shard_count = common::default_shard_count());

  // Empties the map when it holds kCapacity entries or more, then writes.
  void insert(std::uint32_t pid, SharedText domain, SharedText results);

  // Packet path: the latest domain of a process, or null; never waits.
  SharedText lookup_domain(std::uint32_t pid) const;
  std::optional<PidDomainEntry> get(std::uint32_t pid) const;
  // Raised after every write, as IpDomainMap's.
  std::uint64_t generation() const noexcept { return generation_.load(); }

  std::size_t size() const { return map_.size(); }
  void clear() {
    map_.clear();
    ++generation_;
  }

 private:
  common::ShardedMap<std::uint32_t, PidDomainEntry> map_;
  std::atomic<std::uint64_t> generation_{0};
};

// The two maps of one engine (or of the desktop's observer while no engine
// runs): the listener that fills them and every reader hold the same record.
struct DomainMaps {
  explicit DomainMaps(std::shared_ptr<const common::Clock> clock = common::system_clock()) : ip(std::move(clock)) {}
  DomainMaps(const DomainMaps&) = delete;
  DomainMaps& operator=(const DomainMaps&) = delete;

  // Empties both maps, each under its shards' write locks.
  void clear() {
    ip.clear();
    pid.clear();
  }

  IpDomainMap ip;
  PidDomainMap pid;
};

}  // namespace quarnel::core
