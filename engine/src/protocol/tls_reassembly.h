// ClientHello reassembly across TCP segments.
//
// A ClientHello larger than one segment (big key shares, many extensions)
// cannot be fingerprinted from one packet. For TLS connections whose server
// name or JA4 is still unknown, the client's segments are kept per
// connection, stitched by sequence number, and once the first TLS record is
// complete the server name, JA4 and ECH mark are filled in, so a later packet
// of the connection carries what the first one lacked.
//
// Bounded: 16,384 bytes and 32 segments per connection (beyond either, the
// connection is given up) and 1,024 connections (beyond, the table is
// emptied). No time-out: entries leave when complete, given up or reset.
//
// Connections whose ClientHello completed (stitched here, or whole in one
// packet, which the classifier reads itself) are remembered (by a 64-bit hash
// of their key, 16,384 of them, a newer one taking an older one's place
// when they meet in the array): their later segments are not held, unless
// one opens a handshake record (a new connection on the same addresses and
// ports) or the connection is held again already. Holding them would copy
// every data segment of every TLS connection until 32 of them made the entry
// give up.
//
// One thread owns a table (the packet pump, through PacketAnalysis): no
// lock. Entries and segments that leave are kept, up to a bound, with their
// buffers and reused by the next ones, so once warmed up the table holds
// segments without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "core/flow_model.h"
#include "protocol/segment_table.h"

namespace quarnel::protocol {

struct TlsHelloBuffer {
  HeldSegments segments;
  std::size_t total_bytes = 0;
  void reset() { total_bytes = 0; }
};

class TlsHelloTable {
 public:
  static constexpr std::size_t kMaxBytes = 16384;
  static constexpr std::size_t kMaxSegments = 32;
  static constexpr std::size_t kResetEntries = 1024;

  static constexpr std::size_t kCompletedSlots = 16384;

  void reassemble(core::PacketContext& ctx, common::ByteView packet);
  // Forgets every connection, held and completed.
  void clear() {
    map_.clear();
    completed_.fill(0);
  }
  std::size_t size() const { return map_.size(); }
  bool contains(const core::FlowKey& key) const { return map_.contains(key); }

 private:

  // Entries and segments kept for reuse: at most 64 and 512.
  SegmentTable<TlsHelloBuffer, 64, 512> map_;
  common::Bytes assembled_;  // the stitched bytes of the current packet
  std::string text_;         // the name or fingerprint being made from them
  // Hashes of completed connections' keys, each in the slot its low bits
  // name; 0 is an empty slot (a key hashing to 0 is not remembered).
  std::array<std::uint64_t, kCompletedSlots> completed_{};
};

}  // namespace quarnel::protocol
