// ACK and RST scan detection across packets.
//
// A bare ACK or a RST without payload that belongs to no connection seen
// before is how ACK scans (firewall mapping) and RST scans probe. One packet
// cannot tell them from ordinary traffic, so the tracker counts the distinct
// destination ports that each source probes per kind over a 10-second window
// and marks the packet AckScan or RstScan from the tenth port on, once a
// 30-second warm-up after the last clearing of the connection set is over.
//
// Tables are bounded and forgotten wholesale: the connection set at 8,192
// keys (which restarts the warm-up), the source table at 1,024 sources.
//
// Locking: packets of a known connection, the common case, only take the
// read lock of one shard of the connection set. A new connection takes the
// tracker's lock, which also guards the source table; so the serial part is
// limited to the first packet of each connection. A failure while that lock
// is held turns the tracker off for good (classification goes on without
// scan marks).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "core/flow_model.h"

namespace quarnel::protocol {

class AckRstScanTracker {
 public:
  static constexpr std::int64_t kWindowNs = 10'000'000'000;
  static constexpr std::int64_t kWarmupNs = 30'000'000'000;
  static constexpr std::size_t kMarkPorts = 10;
  static constexpr std::size_t kMaxPorts = 32;
  static constexpr std::size_t kMaxConnections = 8192;
  static constexpr std::size_t kMaxSources = 1024;

  explicit AckRstScanTracker(std::shared_ptr<const common::Clock> clock);

  // Counts the packet and sets `l7_protocol` to AckScan or RstScan when its
  // source is scanning.
  void detect(core::PacketContext& ctx, common::ByteView packet);

  std::size_t known_connections() const noexcept { return known_count_.load(std::memory_order_relaxed); }
  std::size_t sources() const;
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

 private:
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const core::FlowKey& k) const noexcept;
  };
  struct AddrHash {
    std::uint64_t seed;
    std::size_t operator()(const config::IpAddress& a) const noexcept;
  };
  struct SourceProbeRecord {
    std::vector<std::uint16_t> ack_ports;
    std::vector<std::uint16_t> rst_ports;
    std::int64_t window_start = 0;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_set<core::FlowKey, KeyHash> keys;
    explicit Shard(std::uint64_t seed) : keys(0, KeyHash{seed}) {}
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(const core::FlowKey& key);
  void detect_locked(core::PacketContext& ctx, const core::FlowKey& key, int kind, std::int64_t now);

  std::shared_ptr<const common::Clock> clock_;
  std::uint64_t seed_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> known_count_{0};
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;  // insertion into the connection set, clearing, sources
  std::unordered_map<config::IpAddress, SourceProbeRecord, AddrHash> sources_;
  std::int64_t last_clear_;
};

// The process-wide tracker on the system clock, created on first use.
void detect_ack_rst_scan(core::PacketContext& ctx, common::ByteView packet);

}  // namespace quarnel::protocol
