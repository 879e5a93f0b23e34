// A minimal BER/DER walker for the first message of SNMP, LDAP and Kerberos.
//
// The extractors only need to step over elements and look inside a few of
// them, so this reads tag-length headers and nothing else: single-byte tags,
// and lengths in the three forms those protocols use for small messages (one
// byte below 0x80, 0x81 plus one byte, 0x82 plus two bytes big-endian). Any
// other length form, or a header that runs past the data, is refused.
// Content ranges are always cut to the enclosing range, so a walker built on
// these calls can never leave the bytes it was handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace quarnel::protocol {

struct BerHeader {
  std::uint8_t tag = 0;
  std::size_t header_len = 0;  // tag byte plus length bytes
  std::size_t length = 0;      // declared content length (may exceed the data)
};

// The header of the element at `at` in `data`.
std::optional<BerHeader> ber_header(common::ByteView data, std::size_t at);

struct BerElement {
  std::uint8_t tag = 0;
  common::ByteView content;  // declared content, cut to the data present
  bool complete = false;     // the whole declared content is present
  std::size_t end = 0;       // offset just after the declared content
};

// The element at `at`; its content is cut to `data`.
std::optional<BerElement> ber_element(common::ByteView data, std::size_t at);

// Searches the elements of `range` (a constructed element's content) for the
// first one tagged `tag`, stepping over others, each of which must end inside
// `range`. The found element's content is cut to `range`.
std::optional<BerElement> ber_find(common::ByteView range, std::uint8_t tag);

}  // namespace quarnel::protocol
