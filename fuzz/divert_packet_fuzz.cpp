// Fuzz target: raw IP packets into the capture path's own readers (the
// receive thread's classification, extension-chain guard and payload
// prefix; the reinject step's connection key and TCP reset builder).
// Checks that no input reads out of bounds and that what comes out is
// self-consistent: a payload prefix never exceeds 2,048 bytes or the packet,
// a reset is 40 or 60 bytes with RST set, and a connection key reads the
// same whichever way round its ends are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/packet_key.h"
#include "interception/windivert_recv.h"
#include "interception/windivert_reinject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  using namespace quarnel::interception;
  const std::span<const std::uint8_t> packet(data, size);

  (void)classify_unparsed(packet);
  if (size >= 40) (void)ipv6_chain_guard(packet);
  if (auto payload = transport_payload_prefix(packet)) {
    if (payload->empty() || payload->size() > kPrefillPayloadMax || payload->size() > size) std::abort();
  }
  if (auto key = core::parse_packet_flow_key(packet)) {
    const auto ctx = prefill_context(*key, packet, {}, true);
    if (ctx.payload_len != size) std::abort();
  }
  for (const bool forward : {true, false}) {
    if (auto rst = build_tcp_rst(packet, forward)) {
      if (rst->size() != 40 && rst->size() != 60) std::abort();
      const std::size_t tcp = rst->size() - 20;
      if (((*rst)[tcp + 13] & 0x04) == 0) std::abort();
    }
  }
  if (auto key = tcp_flow_pair_key(packet)) {
    if (make_flow_pair_key(key->second, key->first) != *key) std::abort();
  }
  return 0;
}
