#include "protocol/utf16.h"

#include "common/utf8.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

std::optional<std::string> utf16le_to_utf8(common::ByteView bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = le16(bytes, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > bytes.size()) return std::nullopt;
      const char32_t low = le16(bytes, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      common::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      common::append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace quarnel::protocol
