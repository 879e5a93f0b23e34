#include "protocol/ber.h"

#include "protocol/payload_text.h"

namespace quarnel::protocol {

std::optional<BerHeader> ber_header(common::ByteView data, std::size_t at) {
  if (!fits(data.size(), at, 2)) return std::nullopt;
  BerHeader h;
  h.tag = data[at];
  const std::uint8_t first = data[at + 1];
  if (first < 0x80) {
    h.header_len = 2;
    h.length = first;
  } else if (first == 0x81) {
    if (!fits(data.size(), at, 3)) return std::nullopt;
    h.header_len = 3;
    h.length = data[at + 2];
  } else if (first == 0x82) {
    if (!fits(data.size(), at, 4)) return std::nullopt;
    h.header_len = 4;
    h.length = be16(data, at + 2);
  } else {
    return std::nullopt;
  }
  return h;
}

std::optional<BerElement> ber_element(common::ByteView data, std::size_t at) {
  auto h = ber_header(data, at);
  if (!h) return std::nullopt;
  BerElement e;
  e.tag = h->tag;
  const std::size_t start = at + h->header_len;
  e.complete = fits(data.size(), start, h->length);
  e.content = data.subspan(start, e.complete ? h->length : data.size() - start);
  e.end = start + h->length;
  return e;
}

std::optional<BerElement> ber_find(common::ByteView range, std::uint8_t tag) {
  std::size_t pos = 0;
  while (pos < range.size()) {
    auto e = ber_element(range, pos);
    if (!e) return std::nullopt;
    if (e->tag == tag) return e;
    if (!e->complete) return std::nullopt;
    pos = e->end;
  }
  return std::nullopt;
}

}  // namespace quarnel::protocol
