// Fuzz target: the small text codecs every reader of keys, signatures and
// rules relies on: Base64 (standard and URL-safe), hex, CIDR texts and domain
// normalisation. Round-trip invariants where a writer exists: a text that
// decodes is the one canonical encoding of its bytes, bytes always survive
// encoding and decoding, a parsed network formats to a text that parses to the
// same network, and a normalised domain is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/base64.h"
#include "config/rule_types.h"
#include "core/address.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check(common::base64_decode(common::base64_encode(bytes)) == common::Bytes(bytes.begin(), bytes.end()));
  check(common::base64url_decode(common::base64url_encode(bytes)) == common::Bytes(bytes.begin(), bytes.end()));
  check(common::hex_decode(common::hex_encode(bytes)) == common::Bytes(bytes.begin(), bytes.end()));
  if (auto d = common::base64_decode(text)) check(common::base64_encode(*d) == text);
  if (auto d = common::base64url_decode(text)) check(common::base64url_encode(*d) == text);
  if (auto d = common::hex_decode(text)) check(common::hex_encode(*d) == common::ascii_lowercase(text));

  if (size <= 256) {
    if (auto net = core::parse_cidr(text)) {
      const std::string formatted = config::format_cidr(*net);
      const auto again = core::parse_cidr(formatted);
      check(again && *again == *net);
    }
    const std::string domain = core::normalize_domain(text);
    check(core::normalize_domain(domain) == domain);
  }
  return 0;
}
