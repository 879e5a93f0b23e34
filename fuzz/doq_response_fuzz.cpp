// The DNS-over-QUIC answer framing on arbitrary bytes (what a server sends on
// a stream, capped at 65,535 bytes as the stream read caps it): decoding
// never reads past the two-byte prefix's message, and fails only with its
// three texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/codec.h"
#include "dns/doq_provider.h"

using namespace quarnel::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kDoqMaxResponseBytes) return 0;
  std::span<const std::uint8_t> bytes(data, size);
  auto answer = doq_decode_response(bytes);
  if (answer) {
    if (size < 2) std::abort();
    const std::size_t length = (std::size_t{data[0]} << 8) | data[1];
    if (length + 2 > size) std::abort();
    // The same message as the codec reads from the framed bytes alone.
    if (!parse_message(bytes.subspan(2, length))) std::abort();
    return 0;
  }
  const std::string& text = answer.error().short_text();
  if (!text.starts_with("DoQ: response too short (") && !text.starts_with("DoQ: length prefix (") &&
      text != "DoQ: response parse failed")
    std::abort();
  return 0;
}
