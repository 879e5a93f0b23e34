// The replies that the server and the handler make up from the raw query
// bytes alone, without parsing the message: SERVFAIL when resolving failed,
// the truncated UDP reply when an answer is too long for UDP, and FORMERR for
// a query with more than one question. Each echoes the query's ID and RD bit,
// carries opcode 0 and RA clear; each is none when the query is shorter than
// the 12-byte header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dns/message.h"

namespace quarnel::dns {

// Header with QR, RCODE 2, the query's QDCOUNT and zero other counts, then
// every byte of the query after its header, unchanged.
std::optional<Bytes> build_servfail_reply(std::span<const std::uint8_t> query);

// Header with QR and TC, RCODE 0, the query's QDCOUNT and zero other counts,
// then every byte of the query after its header, unchanged.
std::optional<Bytes> build_truncated_reply(std::span<const std::uint8_t> query);

// Exactly 12 bytes: the query's ID, QR, RCODE 1, all counts zero.
std::optional<Bytes> build_formerr_reply(std::span<const std::uint8_t> query);

}  // namespace quarnel::dns
