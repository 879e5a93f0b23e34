// Packet header parsing: from the first bytes of a raw IP datagram to the
// FlowKey it belongs to, and the hash that places a key in the flow table.
//
// These run on the capture threads for every packet before any queueing, so
// they are pure functions over a byte span: they read only the header bytes
// they need, allocate nothing, and never fail loudly. Every read is checked
// against the captured length whatever the packet's own length fields say; a
// packet that cannot be read yields no key (and the packet path drops it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/flow_model.h"

namespace quarnel::core {

using ByteSpan = std::span<const std::uint8_t>;

// The key of a raw IPv4 or IPv6 datagram (no link-layer header), or nothing
// for an empty, truncated, non-first-fragment or unknown-version packet and
// for an IPv6 extension chain that is malformed or longer than seven headers.
std::optional<FlowKey> parse_packet_flow_key(ByteSpan packet) noexcept;

// The key of a transport header. `transport` runs from the start of the
// transport header to the end of the packet; `src` and `dst` share a family.
FlowKey build_flow_key(std::uint8_t ip_protocol, ByteSpan transport, const IpAddress& src,
                       const IpAddress& dst) noexcept;

struct Ipv6UpperLayer {
  std::uint8_t protocol;  // upper-layer protocol number
  std::size_t offset;     // of its header within the bytes after the fixed header; may lie past their end
  bool operator==(const Ipv6UpperLayer&) const = default;
};

// Walks the IPv6 extension headers that follow the 40-byte fixed header.
// At most seven are followed; a chain that needs an eighth, a truncated
// header, or a non-first fragment yields nothing.
std::optional<Ipv6UpperLayer> walk_ipv6_extension_headers(std::uint8_t next_header, ByteSpan rest) noexcept;

// 64-bit FNV-1a over the source address, destination address, source port
// and destination port (each low byte first) and the Protocol byte. Family,
// flow information and scope id are not hashed.
std::uint64_t flow_key_hash(const FlowKey& key) noexcept;

// A key with its hash computed once, for lookups that need the hash twice
// (shard choice and bucket).
struct HashedFlowKey {
  const FlowKey& key;
  std::uint64_t hash;
  explicit HashedFlowKey(const FlowKey& k) noexcept : key(k), hash(flow_key_hash(k)) {}
};

// Transparent hasher and equality so maps of FlowKey can be probed with a
// HashedFlowKey without hashing again.
struct FlowKeyHash {
  using is_transparent = void;
  std::size_t operator()(const FlowKey& k) const noexcept { return static_cast<std::size_t>(flow_key_hash(k)); }
  std::size_t operator()(const HashedFlowKey& k) const noexcept { return static_cast<std::size_t>(k.hash); }
};
struct FlowKeyEq {
  using is_transparent = void;
  bool operator()(const FlowKey& a, const FlowKey& b) const noexcept { return a == b; }
  bool operator()(const HashedFlowKey& a, const FlowKey& b) const noexcept { return a.key == b; }
  bool operator()(const FlowKey& a, const HashedFlowKey& b) const noexcept { return a == b.key; }
};

}  // namespace quarnel::core

template <>
struct std::hash<quarnel::core::FlowKey> {
  std::size_t operator()(const quarnel::core::FlowKey& key) const noexcept {
    return static_cast<std::size_t>(quarnel::core::flow_key_hash(key));
  }
};
