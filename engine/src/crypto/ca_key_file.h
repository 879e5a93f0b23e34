// The text of the device CA's key file (`device_ca.key`), decoded apart from
// the identity it belongs to, so that every reader of the file (the identity
// loader, the fuzzer) takes the same steps. Kept out of crypto/identity.h,
// which the desktop's command sources include.
#pragma once

#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "crypto/pq/secure_bytes.h"

namespace quarnel::crypto {

// Both keys of a `device_ca.key` text, decoded; nothing when the text is not
// such a file. Whether they have the right lengths and belong together is
// the loader's probe to find out.
struct DecodedCaKey {
  pq::SecureBytes signing_key;
  common::Bytes public_key;
};
std::optional<DecodedCaKey> decode_stored_ca_key(std::string_view text);

}  // namespace quarnel::crypto
