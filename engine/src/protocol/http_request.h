// HTTP/1 request heads: the request line and the JA4H fingerprint.
//
// JA4H summarises a request head (method, version, whether cookies and a
// referer were sent, the header names in order, the first language) so that
// clients can be recognised by how they ask rather than what they ask for.
// Pure functions of the payload bytes; anything that is not a request head
// yields nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel::protocol {

// (method, path) as byte views into `payload`.
std::optional<std::pair<std::string_view, std::string_view>> parse_http_request_line(
    std::span<const std::uint8_t> payload);

std::optional<std::string> ja4h_fingerprint(std::span<const std::uint8_t> payload);
// The same written into `out` (replaced, its capacity kept): false, and
// `out` empty, when there is none.
bool ja4h_fingerprint_into(std::span<const std::uint8_t> payload, std::string& out);

}  // namespace quarnel::protocol
