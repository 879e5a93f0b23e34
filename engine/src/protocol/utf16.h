// UTF-16LE text as SMB2 and TDS carry it.
//
// Decoding is strict: an odd byte count or an unpaired surrogate refuses the
// whole text instead of substituting replacement characters, because the
// extractors treat a damaged name as no name.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"

namespace quarnel::protocol {

// UTF-8 text of the UTF-16LE bytes, or nothing when they are not valid.
std::optional<std::string> utf16le_to_utf8(common::ByteView bytes);

}  // namespace quarnel::protocol
