// Cleartext payload accumulation across TCP segments.
//
// Many protocol fields are not in the first packet of a connection: an HTTP
// status line split over segments, a login sent after a banner, a TLS 1.2
// server certificate spanning several segments. For TCP connections of
// twenty inspectable protocols whose characteristic field is still unknown,
// each direction's segments are kept, stitched by sequence number, and the
// field extractors run again over the stitched bytes whenever they hold more
// than the current packet. Segments that overlap held ones with different
// bytes are reported through `overlap_seen` (an evasion sign).
//
// Bounded: 16,384 bytes and 32 segments per direction (beyond either the
// entry is dropped) and 1,023 entries (beyond, the table is emptied). One
// thread owns a table (the packet pump, through PacketAnalysis): no lock,
// and entries, segments and the stitched bytes reuse their memory.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "config/enums.h"
#include "core/flow_model.h"
#include "protocol/segment_table.h"

namespace quarnel::protocol {

struct CleartextBuffer {
  HeldSegments segments;
  std::size_t total_bytes = 0;
  bool overlap = false;
  void reset() {
    total_bytes = 0;
    overlap = false;
  }
};

// True when the protocol's target field is present (and for every protocol
// that is not accumulated).
bool cleartext_target_known(const core::PacketContext& ctx, config::L7Protocol p);
// Runs the extractors of `p` over stitched bytes, filling unset fields.
void apply_cleartext_extractors(core::PacketContext& ctx, common::ByteView stitched, config::L7Protocol p);
// True when the bytes do not open with a TLS handshake record or hold a
// complete run of handshake records followed by something else.
bool tls_handshake_complete(common::ByteView b);

class CleartextTable {
 public:
  static constexpr std::size_t kMaxBytes = 16384;
  static constexpr std::size_t kMaxSegments = 32;
  static constexpr std::size_t kMaxEntries = 1023;

  void accumulate(core::PacketContext& ctx, common::ByteView packet);
  // Forgets every connection.
  void clear() { map_.clear(); }
  std::size_t size() const { return map_.size(); }
  bool contains(const core::FlowKey& key) const { return map_.contains(key); }

 private:
  // Entries and segments kept for reuse: as many entries as the table holds
  // (a direction whose field never comes keeps its entry until the table is
  // emptied, so hundreds are alive at once and all come back together) and
  // a segment each.
  SegmentTable<CleartextBuffer, kMaxEntries + 1, kMaxEntries + 1> map_;
  common::Bytes stitched_;  // the stitched bytes of the current packet
};

}  // namespace quarnel::protocol
