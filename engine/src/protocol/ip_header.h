// Network-layer facts of a captured packet and the entry point of its
// classification.
//
// `parse_ip_header_fields` reads what rules can test of the IP header (version,
// TTL, DSCP, upper protocol, fragmentation, IPv4 options) and hands the
// transport bytes of unfragmented packets and first fragments to the
// classifier. Pure functions of the bytes: no state, no lock; every read is
// checked against the captured length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "config/enums.h"
#include "core/flow_model.h"

namespace quarnel::protocol {

config::L3Protocol ip_protocol_to_l3(std::uint8_t number) noexcept;

struct Ipv6FragmentHeader {
  std::size_t offset = 0;          // of the Fragment header in the packet
  std::size_t next_header_at = 0;  // of the byte that names it (6 or inside an extension header)
};
// The Fragment header of a raw IPv6 packet, after at most eight headers.
std::optional<Ipv6FragmentHeader> ipv6_fragment_header(common::ByteView packet) noexcept;

// Fills the IP facts of the context and classifies the transport bytes.
void parse_ip_header_fields(core::PacketContext& ctx, common::ByteView packet);

}  // namespace quarnel::protocol
