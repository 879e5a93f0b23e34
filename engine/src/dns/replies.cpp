#include "dns/replies.h"

#include "dns/codec.h"

namespace quarnel::dns {

namespace {

// The query's header with the given flag bytes, the query's QDCOUNT, the
// other counts zero, followed by `tail` bytes of the query after its header.
std::optional<Bytes> echo_header(std::span<const std::uint8_t> query, std::uint8_t byte2_base, std::uint8_t byte3,
                                 bool keep_qdcount, bool keep_body) {
  if (query.size() < kHeaderLength) return std::nullopt;
  Bytes out;
  out.reserve(keep_body ? query.size() : kHeaderLength);
  out.push_back(query[0]);
  out.push_back(query[1]);
  out.push_back(static_cast<std::uint8_t>(byte2_base | (query[2] & 0x01)));  // RD copied
  out.push_back(byte3);
  out.push_back(keep_qdcount ? query[4] : 0);
  out.push_back(keep_qdcount ? query[5] : 0);
  out.insert(out.end(), 6, 0);
  if (keep_body) out.insert(out.end(), query.begin() + kHeaderLength, query.end());
  return out;
}

}  // namespace

std::optional<Bytes> build_servfail_reply(std::span<const std::uint8_t> query) {
  return echo_header(query, 0x80, 0x02, true, true);
}

std::optional<Bytes> build_truncated_reply(std::span<const std::uint8_t> query) {
  return echo_header(query, 0x82, 0x00, true, true);
}

std::optional<Bytes> build_formerr_reply(std::span<const std::uint8_t> query) {
  return echo_header(query, 0x80, 0x01, false, false);
}

}  // namespace quarnel::dns
