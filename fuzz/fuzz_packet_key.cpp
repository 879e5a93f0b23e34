// Fuzz target: raw IP datagrams into the flow-key parser. Checks that no
// input reads out of bounds and that a key, when one comes out, is
// self-consistent (ports only for transports that carry them, addresses of
// one family).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/packet_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::core;
  const std::span<const std::uint8_t> packet(data, size);
  auto key = parse_packet_flow_key(packet);
  if (key) {
    if (key->src.ip.family != key->dst.ip.family) std::abort();
    if (key->protocol == Protocol::Icmp && (key->src.port != 0 || key->dst.port != 0)) std::abort();
    (void)flow_key_hash(*key);
    (void)flow_key_hash(key->reversed());
  }
  if (size > 0) (void)walk_ipv6_extension_headers(data[0], packet.subspan(1));
  return 0;
}
