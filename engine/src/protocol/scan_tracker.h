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
// One thread owns a tracker (the packet pump, through PacketAnalysis), on
// the clock it is given: no lock. A failure while a table grows turns the
// tracker off for good (classification goes on without scan marks).
//
// Every new TCP connection enters the connection set, so the set is made at
// once for its bound (the keys in one array, found through an index of
// their hashes): entering a connection costs no allocation, where a node
// per key did.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/linear_probe.h"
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

  // Forgets every connection and source (and restarts the warm-up), keeping
  // the tables' memory.
  void clear();

  std::size_t known_connections() const noexcept { return known_.size(); }
  std::size_t sources() const noexcept { return sources_.size(); }
  bool failed() const noexcept { return failed_; }

 private:
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const core::FlowKey& k) const noexcept;
  };
  // The connection set: keys in insertion order, and an index slot per key
  // with 32 bits of its hash (the home position comes from them) and its
  // place in the array plus one (0: empty).
  class KeySet {
   public:
    explicit KeySet(KeyHash hash);
    bool contains(const core::FlowKey& key) const noexcept;
    void insert(const core::FlowKey& key);  // only a key not yet there
    void clear() noexcept;
    std::size_t size() const noexcept { return keys_.size(); }

   private:
    KeyHash hash_;
    std::vector<core::FlowKey> keys_;
    common::TaggedProbeIndex index_;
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

  void count_new(core::PacketContext& ctx, const core::FlowKey& key, int kind, std::int64_t now);

  std::shared_ptr<const common::Clock> clock_;
  std::uint64_t seed_;
  KeySet known_;
  std::unordered_map<config::IpAddress, SourceProbeRecord, AddrHash> sources_;
  std::int64_t last_clear_;
  bool failed_ = false;
};

}  // namespace quarnel::protocol
