// What the DoT and DoH providers read from a server, over arbitrary bytes.
// DoT: a stream of a two-byte length and the message; a reply that reads is
// the codec's own reading of the framed bytes, and writing it back and
// framing it again reads the same. DoH: a reply reads exactly when its
// status is 2xx and its body parses, and then as the codec reads the body.
//
// Input: the first byte picks the provider (even: DoT, odd: DoH); for DoH
// two more bytes give the status.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/codec.h"
#include "dns/doh_provider.h"
#include "dns/dot_provider.h"

using namespace quarnel::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  if (data[0] % 2 == 0) {
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const std::size_t length = dot_reply_length(stream.first<2>());
    if (length > 0xffff) std::abort();
    if (length > stream.size() - 2) return 0;  // the provider's read waits for the rest
    const auto message = stream.subspan(2, length);
    auto answer = read_dot_reply(message);
    auto direct = parse_message(message);
    if (answer.has_value() != direct.has_value()) std::abort();
    if (!answer) return 0;
    if (!(*answer == *direct)) std::abort();
    auto wire = serialize_message(*answer);
    if (!wire || wire->size() > 0xffff) return 0;
    std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(wire->size() >> 8),
                                       static_cast<std::uint8_t>(wire->size())};
    if (dot_reply_length(prefix) != wire->size()) std::abort();
    auto again = read_dot_reply(*wire);
    if (!again || !(*again == *answer)) std::abort();
    return 0;
  }
  const long status = (long{data[1]} << 8) | data[2];
  const std::span<const std::uint8_t> body(data + 3, size - 3);
  auto answer = read_doh_reply(status, body);
  auto direct = parse_message(body);
  const bool success = status >= 200 && status <= 299;
  if (answer.has_value() != (success && direct.has_value())) std::abort();
  if (answer && !(*answer == *direct)) std::abort();
  return 0;
}
