// Per-connection tables of held TCP segments that reuse their memory.
//
// The ClientHello and cleartext reassemblers keep, per connection, the
// segments seen so far in a map by sequence number. Connections come and go
// at packet rate, so a table that allocated every entry and every segment
// anew would allocate on most packets. This table keeps what leaves (entries
// and segment nodes with their byte buffers, each up to a bound; a buffer
// larger than a full-sized segment is let go) and hands it to the next
// connection. One thread owns a table: no lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "core/flow_model.h"
#include "core/packet_key.h"

namespace quarnel::protocol {

using HeldSegments = std::map<std::uint32_t, common::Bytes>;

// `Entry` has a member `segments` (HeldSegments) and `reset()`, which
// returns its other fields to those of a new entry.
template <typename Entry, std::size_t kSpareEntries, std::size_t kSpareSegments>
class SegmentTable {
 public:
  // Segment buffers of up to this capacity are kept for reuse.
  static constexpr std::size_t kSpareSegmentBytes = 2048;

  // Not noexcept on purpose: for a hasher that may throw, the standard
  // library keeps each node's hash beside it, so walking a bucket compares
  // stored hashes instead of hashing every key it passes (FNV-1a over up to
  // 37 bytes, one dependent multiply each).
  struct StoredHash {
    std::size_t operator()(const core::FlowKey& k) const { return static_cast<std::size_t>(core::flow_key_hash(k)); }
  };
  using Map = std::unordered_map<core::FlowKey, Entry, StoredHash, core::FlowKeyEq>;

  std::size_t size() const noexcept { return map_.size(); }
  bool contains(const core::FlowKey& key) const { return map_.contains(key); }

  // The connection's entry, made (from a kept one when there is one) when absent.
  Entry& entry(const core::FlowKey& key) {
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    if (spare_entries_.empty()) return map_.try_emplace(key).first->second;
    auto node = std::move(spare_entries_.back());
    spare_entries_.pop_back();
    node.key() = key;
    return map_.insert(std::move(node)).position->second;
  }

  // The held bytes at `seq`, made when absent (`inserted` says so).
  common::Bytes& segment(Entry& e, std::uint32_t seq, bool& inserted) {
    if (auto it = e.segments.find(seq); it != e.segments.end()) {
      inserted = false;
      return it->second;
    }
    inserted = true;
    if (spare_segments_.empty()) return e.segments.try_emplace(seq).first->second;
    auto node = std::move(spare_segments_.back());
    spare_segments_.pop_back();
    node.key() = seq;
    return e.segments.insert(std::move(node)).position->second;
  }

  // Copies `bytes` into a held segment's buffer. A buffer that must grow
  // grows at once to the size kept for reuse (or to `bytes`, when larger):
  // grown only to fit, a reused buffer would grow again for nearly every
  // larger segment it holds later.
  static void hold(common::Bytes& held, common::ByteView bytes) {
    if (held.capacity() < bytes.size()) held.reserve(std::max(bytes.size(), kSpareSegmentBytes));
    held.assign(bytes.begin(), bytes.end());
  }

  void erase(const core::FlowKey& key) {
    if (auto it = map_.find(key); it != map_.end()) erase(it);
  }

  void clear() {
    while (!map_.empty()) erase(map_.begin());
  }

 private:
  void erase(typename Map::iterator it) {
    auto node = map_.extract(it);
    Entry& e = node.mapped();
    while (!e.segments.empty() && spare_segments_.size() < kSpareSegments) {
      auto segment = e.segments.extract(e.segments.begin());
      if (segment.mapped().capacity() <= kSpareSegmentBytes) spare_segments_.push_back(std::move(segment));
    }
    e.segments.clear();
    e.reset();
    if (spare_entries_.size() < kSpareEntries) spare_entries_.push_back(std::move(node));
  }

  Map map_;
  std::vector<typename Map::node_type> spare_entries_;
  std::vector<typename HeldSegments::node_type> spare_segments_;
};

}  // namespace quarnel::protocol
