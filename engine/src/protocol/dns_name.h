// Readers for names in DNS messages (RFC 1035 section 3.1 and 4.1.4).
//
// Two forms are needed: reading the labels of a query name in place (no
// compression, which a first question never needs) and stepping over any
// name, compressed or not, to reach the records behind it. Both have hard
// step limits so a crafted message costs bounded work.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace quarnel::protocol {

// Steps over the name at `at` (at most 128 steps): a zero byte ends it, a
// byte of 0xC0 or more is a two-byte compression pointer that also ends it,
// 64 to 191 fails. Returns the offset after the name.
std::optional<std::size_t> skip_dns_name(common::ByteView msg, std::size_t at);

struct DnsLabels {
  std::string name;    // labels joined with "."
  std::size_t end = 0; // offset after the terminating zero byte
};

// Reads uncompressed labels from `at` up to the zero byte. A length byte of
// 64 or more (pointers included), a label running past the data, more than
// `max_labels` labels, or a label refused by `label_ok` gives nothing. A
// missing terminator is refused unless `end_terminates` is set.
struct DnsLabelRules {
  std::size_t max_labels = 127;
  bool end_terminates = false;       // the end of the data ends the name
  bool (*label_ok)(common::ByteView) = nullptr;
};
std::optional<DnsLabels> read_dns_labels(common::ByteView msg, std::size_t at, const DnsLabelRules& rules);
// The same with the name written into `name` (replaced, its capacity kept):
// the offset after the name, or nothing.
std::optional<std::size_t> read_dns_labels_into(common::ByteView msg, std::size_t at, const DnsLabelRules& rules,
                                                std::string& name);

}  // namespace quarnel::protocol
