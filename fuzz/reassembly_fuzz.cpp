// Fuzz target: a stream of packets, each prefixed by a two-byte length and a
// flag byte (protocol to assume), through the ClientHello, cleartext and IP
// fragment reassemblers, with the datagrams they complete fed to the
// classifier. Checks bounds and that no completed datagram exceeds what an
// IP header can describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "config/enums.h"
#include "protocol/cleartext_accumulation.h"
#include "protocol/ip_fragments.h"
#include "protocol/ip_header.h"
#include "protocol/tls_reassembly.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  static constexpr config::L7Protocol kProtocols[] = {
      config::L7Protocol::Https, config::L7Protocol::Http, config::L7Protocol::Smtp,
      config::L7Protocol::Kerberos, config::L7Protocol::Smb, config::L7Protocol::Http2};
  protocol::TlsHelloTable tls;
  protocol::CleartextTable clear;
  protocol::FragmentTables frags;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t len = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
    const std::uint8_t flag = data[at + 2];
    at += 3;
    if (len > size - at) break;
    const std::span<const std::uint8_t> packet(data + at, len);
    at += len;
    core::PacketContext ctx;
    ctx.src.port = 40000;
    ctx.dst.port = static_cast<std::uint16_t>(flag);
    ctx.meta.l7_protocol = kProtocols[flag % std::size(kProtocols)];
    if (auto whole = frags.reassemble(ctx, packet)) {
      if (whole->size() > 65535 + 65536) std::abort();
      core::PacketContext inner;
      protocol::parse_ip_header_fields(inner, *whole);
    }
    tls.reassemble(ctx, packet);
    clear.accumulate(ctx, packet);
  }
  return 0;
}
