#include "protocol/packet_analysis.h"

#include "protocol/ip_header.h"

namespace quarnel::protocol {

void PacketAnalysis::analyse(core::PacketContext& ctx, common::ByteView packet) {
  if (auto datagram = fragments_.reassemble(ctx, packet)) {
    parse_ip_header_fields(ctx, *datagram);
    ctx.meta.ip_fragmented = true;
  } else {
    parse_ip_header_fields(ctx, packet);
  }
  hellos_.reassemble(ctx, packet);
  cleartext_.accumulate(ctx, packet);
  scans_.detect(ctx, packet);
}

void PacketAnalysis::clear() {
  fragments_.clear();
  hellos_.clear();
  cleartext_.clear();
  scans_.clear();
}

}  // namespace quarnel::protocol
