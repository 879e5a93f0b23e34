// The DNS wire codec: parse and serialise messages (RFC 1035, EDNS(0) of RFC 6891).
//
// Parsing reads outside bytes, so every read is bounds-checked and fails with
// a short text instead of trusting a count or length: compression pointers
// must point strictly backwards (so a loop cannot form), names stay within
// 255 bytes, labels of the reserved types 01 and 10 are refused, the data of
// A, AAAA and the name-carrying types must have exactly their layout, and at
// most one OPT record (owned by the root) is accepted. Bytes after the last
// record are ignored, as most resolvers do.
//
// Serialising compresses owner names, question names and the names inside
// the data of the RFC 1035 record types (never those of newer types, per RFC
// 3597), and refuses what the wire cannot carry: a response code above 15
// without an EDNS record, more than 65,535 entries in a section, or a message
// longer than 65,535 bytes (the TCP length prefix could not frame it).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "dns/message.h"

namespace quarnel::dns {

inline constexpr std::size_t kHeaderLength = 12;
inline constexpr std::size_t kMaxMessageLength = 65535;

common::Result<Message> parse_message(std::span<const std::uint8_t> bytes);

common::Result<Bytes> serialize_message(const Message& message);
// Appends to `out` (which is cleared first); lets a caller reuse one buffer.
common::Result<void> serialize_message_into(const Message& message, Bytes& out);

}  // namespace quarnel::dns
