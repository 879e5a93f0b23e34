// QUIC version 1 client Initial: remove its protection and read the
// ClientHello facts (JA4 with the "q" transport letter, server name, ALPN).
//
// Initial packets are protected with keys derived from the packet's own
// Destination Connection ID, so any observer can open them. Only the first
// CRYPTO frame of the first Initial in a datagram is read and nothing is
// kept between packets: a ClientHello spread over several Initials yields
// nothing (this is traced, not reassembled).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::protocol {

struct QuicInitialKeys {
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 12> iv;
  std::array<std::uint8_t, 16> hp;
};

struct QuicInitialFacts {
  std::optional<std::string> ja4;
  std::optional<std::string> sni;
  std::optional<std::string> alpn;
};

QuicInitialFacts decrypt_quic_initial(std::span<const std::uint8_t> datagram);
// The ClientHello bytes (the first CRYPTO frame's) that decrypt_quic_initial
// reads its facts from, as a view into a buffer of the calling thread,
// valid until its next call; nothing where it finds no facts.
std::optional<std::span<const std::uint8_t>> quic_initial_client_hello(std::span<const std::uint8_t> datagram);
std::optional<QuicInitialKeys> derive_quic_initial_keys(std::span<const std::uint8_t> dcid);
// RFC 9000 variable-length integer: (value, size in bytes).
std::optional<std::pair<std::uint64_t, std::size_t>> read_quic_varint(std::span<const std::uint8_t> bytes);

}  // namespace quarnel::protocol
