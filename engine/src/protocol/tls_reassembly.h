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
// The table is sharded, each shard under its own reader/writer lock.
#pragma once

#include <cstdint>
#include <map>

#include "common/bytes.h"
#include "common/sharded_map.h"
#include "core/flow_model.h"
#include "core/packet_key.h"

namespace quarnel::protocol {

struct TlsHelloBuffer {
  common::Bytes assembled;
  std::map<std::uint32_t, common::Bytes> segments;
  std::size_t total_bytes = 0;
};

class TlsHelloTable {
 public:
  static constexpr std::size_t kMaxBytes = 16384;
  static constexpr std::size_t kMaxSegments = 32;
  static constexpr std::size_t kResetEntries = 1024;

  void reassemble(core::PacketContext& ctx, common::ByteView packet);
  std::size_t size() const { return map_.size(); }
  bool contains(const core::FlowKey& key) const { return map_.contains(key); }

 private:
  common::ShardedMap<core::FlowKey, TlsHelloBuffer, core::FlowKeyHash, core::FlowKeyEq> map_;
};

// The process-wide table.
void reassemble_tls_client_hello(core::PacketContext& ctx, common::ByteView packet);

}  // namespace quarnel::protocol
