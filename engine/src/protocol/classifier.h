// Application-protocol classification of one packet.
//
// Two sources decide a packet's protocol: a table of well-known ports and
// byte signatures at the start of the payload. For TCP the port wins unless
// it only says "web"; for UDP any port match wins and signatures are read
// only when neither port is known. Once decided, the extractors of that
// protocol fill the flow's per-protocol fields. Tunnels (GRE, IP-in-IP,
// EtherIP, VXLAN, Geneve) are looked through for TLS and HTTP facts without
// changing the outer packet's protocol.
//
// Everything here is a pure function of the bytes and the context it is
// given: no state, no lock, and no allocation unless a field is stored.
// Every read is checked against the captured bytes, whatever the packet's own
// length fields say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "config/enums.h"
#include "core/flow_model.h"

namespace quarnel::protocol {

using config::L7Protocol;

std::optional<L7Protocol> tcp_port_protocol(std::uint16_t port) noexcept;
std::optional<L7Protocol> udp_port_protocol(std::uint16_t port) noexcept;
// Protocols carried inside TLS.
bool is_tls_family(L7Protocol p) noexcept;
// 1 web, 2 name resolution, 3 file sharing, 0 anything else.
int protocol_category(L7Protocol p) noexcept;

// The first TCP payload signature that holds, or nothing (fewer than 4 bytes
// never match).
std::optional<L7Protocol> tcp_payload_signature(common::ByteView p) noexcept;
// The protocol of a UDP payload between unknown ports (Unknown when no rule
// holds).
L7Protocol udp_payload_signature(common::ByteView q) noexcept;

struct TcpSegmentView {
  std::uint32_t seq = 0;
  common::ByteView payload;  // the bytes after the TCP header, possibly empty
};
// The TCP segment of a raw IPv4 or IPv6 packet, or nothing.
std::optional<TcpSegmentView> tcp_segment_of_packet(common::ByteView packet) noexcept;

// The IP packet inside an Ethernet frame (untagged or one VLAN tag).
std::optional<common::ByteView> ethernet_ip_payload(common::ByteView frame) noexcept;

// Fills only the TLS and HTTP fields that are still absent.
void fill_unset_tls_http_fields(core::PacketContext& ctx, common::ByteView payload);

// "mss:wscale:kinds" of the TCP option bytes, e.g. "1460:8:2-1-3-1-1-4";
// nothing for no options or a kind byte left without its length.
std::optional<std::string> tcp_options_fingerprint(common::ByteView opts);

// Decides `l7_protocol` of one packet from its transport bytes (transport
// header to the end of the capture) and fills the per-protocol fields.
void classify_payload(core::PacketContext& ctx, std::uint8_t ip_protocol, common::ByteView transport);

}  // namespace quarnel::protocol
