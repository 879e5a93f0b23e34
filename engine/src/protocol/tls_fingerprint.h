// TLS handshake fingerprints and the ClientHello server name.
//
// JA3/JA3S (MD5 over a decimal text) and JA4/JA4S (truncated SHA-256 in the
// JA4+ layout) are computed from the first payload bytes of a flow. Every
// choice within the published methods is fixed here so two engines agree to
// the byte: GREASE values stay in JA3 lists but leave JA4 counts and lists,
// a ClientHello continued in a second record yields nothing, and a
// ClientHello without an extensions block still has a JA3 but no JA4.
// Everything is a pure function of a byte span; malformed, truncated or
// foreign input yields nullopt, never an error. The digests of recently seen
// fingerprint texts are kept per thread, so repeated hellos skip the hashing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnel::protocol {

// Payload starting with a TLS record holding a whole ClientHello.
std::optional<std::string> tls_record_ja3(std::span<const std::uint8_t> payload);
std::optional<std::string> tls_record_ja4(std::span<const std::uint8_t> payload);
// ClientHello body (after the 4-byte handshake header).
std::optional<std::string> ja3_fingerprint(std::span<const std::uint8_t> body);
std::optional<std::string> ja4_fingerprint(std::span<const std::uint8_t> body, char protocol_letter);
// Payload starting with a TLS record holding a whole ServerHello.
std::optional<std::string> ja3s_fingerprint(std::span<const std::uint8_t> payload);
std::optional<std::string> ja4s_fingerprint(std::span<const std::uint8_t> payload);

// Handshake message starting at the type byte; `length` bytes of it are present.
std::optional<std::string> client_hello_sni(std::span<const std::uint8_t> message, std::size_t length);

// Each of the above written into `out` instead (replaced, its capacity
// kept, so a buffer the caller reuses costs no allocation): false, and `out`
// empty, where the function above gives nothing.
bool tls_record_ja3_into(std::span<const std::uint8_t> payload, std::string& out);
bool tls_record_ja4_into(std::span<const std::uint8_t> payload, std::string& out);
bool ja3_fingerprint_into(std::span<const std::uint8_t> body, std::string& out);
bool ja4_fingerprint_into(std::span<const std::uint8_t> body, char protocol_letter, std::string& out);
bool ja3s_fingerprint_into(std::span<const std::uint8_t> payload, std::string& out);
bool ja4s_fingerprint_into(std::span<const std::uint8_t> payload, std::string& out);
bool client_hello_sni_into(std::span<const std::uint8_t> message, std::size_t length, std::string& out);

std::string_view tls_version_code(std::uint16_t version);
std::string ja4_alpn_code(std::optional<std::span<const std::uint8_t>> alpn);
std::string sha256_hex12(std::string_view text);
std::string md5_hex(std::string_view text);

// 0x0A0A, 0x1A1A, ... 0xFAFA.
constexpr bool is_grease(std::uint16_t v) { return (v >> 8) == (v & 0xFF) && (v & 0x0F) == 0x0A; }

// Twelve zeros: the hash text of an empty list.
inline constexpr std::string_view kEmptyHash12 = "000000000000";

}  // namespace quarnel::protocol
