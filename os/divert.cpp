#include "os/divert.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/byte_order.h"

namespace quarnel::os {

std::uint32_t divert_last_error() noexcept { return static_cast<std::uint32_t>(errno); }

void set_divert_last_error(std::uint32_t code) noexcept { errno = static_cast<int>(code); }

namespace {

std::uint32_t sum_words(const std::uint8_t* p, std::size_t n, std::uint32_t acc) noexcept {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  return acc;
}

std::uint16_t fold(std::uint32_t acc) noexcept {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc & 0xffff);
}

// Where the checksums of one packet live.
struct ChecksumLayout {
  bool ok = false;
  bool v4 = false;
  std::size_t ip_header = 0;     // IPv4 header length; 0 for IPv6
  std::size_t l4_offset = 0;     // transport header start
  std::size_t l4_len = 0;        // transport header + payload
  std::uint8_t proto = 0;
  std::size_t csum_at = 0;       // offset of the transport checksum; 0 when none
};

ChecksumLayout layout_of(std::span<const std::uint8_t> p) noexcept {
  ChecksumLayout l;
  if (p.empty()) return l;
  const unsigned version = p[0] >> 4;
  std::size_t ip_len = 0;
  if (version == 4) {
    if (p.size() < 20) return l;
    l.v4 = true;
    l.ip_header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    ip_len = common::be16(p, 2);
    if (l.ip_header < 20 || ip_len < l.ip_header || ip_len > p.size()) return l;
    l.proto = p[9];
    l.l4_offset = l.ip_header;
    // A non-first fragment has no transport header to sum over.
    if ((common::be16(p, 6) & 0x1fff) != 0 || (common::be16(p, 6) & 0x2000) != 0) {
      l.ok = true;
      return l;
    }
  } else if (version == 6) {
    if (p.size() < 40) return l;
    ip_len = 40 + static_cast<std::size_t>(common::be16(p, 4));
    if (ip_len > p.size()) return l;
    l.proto = p[6];
    l.l4_offset = 40;
  } else {
    return l;
  }
  l.l4_len = ip_len - l.l4_offset;
  switch (l.proto) {
    case 6:
      if (l.l4_len >= 20) l.csum_at = l.l4_offset + 16;
      break;
    case 17:
      if (l.l4_len >= 8) l.csum_at = l.l4_offset + 6;
      break;
    case 1:
    case 58:
      if (l.l4_len >= 4) l.csum_at = l.l4_offset + 2;
      break;
    default:
      break;
  }
  l.ok = true;
  return l;
}

std::uint16_t transport_sum(std::span<const std::uint8_t> p, const ChecksumLayout& l) noexcept {
  std::uint32_t acc = 0;
  // ICMP over IPv4 has no pseudo-header.
  if (!(l.v4 && l.proto == 1)) {
    if (l.v4) {
      acc = sum_words(&p[12], 8, acc);
    } else {
      acc = sum_words(&p[8], 32, acc);
    }
    acc += static_cast<std::uint32_t>(l.l4_len >> 16) + static_cast<std::uint32_t>(l.l4_len & 0xffff);
    acc += l.proto;
  }
  acc = sum_words(&p[l.l4_offset], l.l4_len, acc);
  return fold(acc);
}

}  // namespace

std::size_t divert_packet_length(std::span<const std::uint8_t> p) noexcept {
  if (p.empty()) return 0;
  const unsigned version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) return static_cast<std::size_t>(p[2] << 8 | p[3]);
  if (version == 6 && p.size() >= 40) return 40 + static_cast<std::size_t>(p[4] << 8 | p[5]);
  return 0;
}

bool divert_calc_checksums(std::span<std::uint8_t> p) noexcept {
  const ChecksumLayout l = layout_of(p);
  if (!l.ok) return false;
  if (l.v4) {
    common::store_be16(p, 10, 0);
    common::store_be16(p, 10, fold(sum_words(p.data(), l.ip_header, 0)));
  }
  if (l.csum_at) {
    common::store_be16(p, l.csum_at, 0);
    std::uint16_t c = transport_sum(p, l);
    if (l.proto == 17 && c == 0) c = 0xffff;  // a UDP sum of zero is sent as all ones
    common::store_be16(p, l.csum_at, c);
  }
  return true;
}

bool divert_checksums_valid(std::span<const std::uint8_t> p) noexcept {
  const ChecksumLayout l = layout_of(p);
  if (!l.ok) return false;
  if (l.v4 && fold(sum_words(p.data(), l.ip_header, 0)) != 0) return false;
  if (l.csum_at) {
    if (l.proto == 17 && l.v4 && common::be16(p, l.csum_at) == 0) return true;  // IPv4 UDP without checksum
    if (transport_sum(p, l) != 0) return false;
  }
  return true;
}

}  // namespace quarnel::os
