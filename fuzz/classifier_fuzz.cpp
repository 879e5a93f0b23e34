// Fuzz target: raw IP packets into the classification entry point (header
// fields, TCP/UDP classification, tunnels, every extractor), and the same
// bytes as TCP option bytes and as an Ethernet frame. Checks that no input
// reads out of bounds and that classification of TCP and UDP always stores
// a protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/classifier.h"
#include "protocol/ip_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  const std::span<const std::uint8_t> bytes(data, size);
  core::PacketContext ctx;
  if (size >= 4) {
    ctx.src.port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    ctx.dst.port = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  }
  protocol::parse_ip_header_fields(ctx, bytes);
  for (std::uint8_t proto : {6, 17, 47, 97, 4, 1}) {
    core::PacketContext c = ctx;
    protocol::classify_payload(c, proto, bytes);
    if ((proto == 6 && size >= 20) || (proto == 17 && size >= 8)) {
      if (!c.meta.l7_protocol) std::abort();
    }
  }
  (void)protocol::tcp_options_fingerprint(bytes);
  (void)protocol::ethernet_ip_payload(bytes);
  (void)protocol::tcp_segment_of_packet(bytes);
  return 0;
}
