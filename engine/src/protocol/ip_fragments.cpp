#include "protocol/ip_fragments.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/hash_mix.h"
#include "protocol/ip_header.h"

namespace quarnel::protocol {

using common::ByteView;
using common::Bytes;

namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

template <typename Key, typename Map>
std::optional<Bytes> collect(Map& map, const Key& key, core::PacketContext& ctx, std::size_t offset, bool more,
                             ByteView header, ByteView payload) {
  if (map.size() >= FragmentTables::kResetEntries && !map.contains(key)) map.clear();
  FragmentOutcome outcome = FragmentOutcome::Incomplete;
  bool overlap = false;
  Bytes datagram;
  FragmentSet& set = map[key];
  outcome = add_fragment(set, offset, more, header, payload, datagram);
  overlap = set.overlap;
  if (overlap) ctx.meta.overlap_seen = true;
  if (outcome == FragmentOutcome::Incomplete) return std::nullopt;
  map.erase(key);
  if (outcome == FragmentOutcome::GivenUp) return std::nullopt;
  return datagram;
}

}  // namespace

std::size_t FragmentKeyHash::operator()(const Ipv4FragmentKey& k) const noexcept {
  std::uint32_t s = 0;
  std::uint32_t d = 0;
  std::memcpy(&s, k.src.data(), 4);
  std::memcpy(&d, k.dst.data(), 4);
  const std::uint64_t a = (static_cast<std::uint64_t>(s) << 32) | d;
  const std::uint64_t b = (static_cast<std::uint64_t>(k.id) << 8) | k.protocol;
  return static_cast<std::size_t>(common::mix64(a ^ common::mix64(b)));
}

std::size_t FragmentKeyHash::operator()(const Ipv6FragmentKey& k) const noexcept {
  std::uint64_t h = common::mix64(k.id);
  for (std::size_t i = 0; i < 16; i += 8) {
    h = common::mix64(h ^ load64(k.src.data() + i));
    h = common::mix64(h ^ load64(k.dst.data() + i));
  }
  return static_cast<std::size_t>(h);
}

FragmentOutcome add_fragment(FragmentSet& set, std::size_t o, bool more, ByteView header, ByteView payload,
                             Bytes& datagram) {
  const std::size_t n = payload.size();
  if (set.held_bytes + n > FragmentTables::kMaxHeldBytes || set.fragment_count >= FragmentTables::kMaxFragments ||
      o + n >= 65536) {
    return FragmentOutcome::GivenUp;
  }
  if (o == 0 && !set.header) set.header = Bytes(header.begin(), header.end());
  if (!more) {
    set.last_seen = true;
    set.total_length = o + n;
  }
  for (const auto& [so, bytes] : set.fragments) {
    const std::size_t lo = std::max(so, o);
    const std::size_t hi = std::min(so + bytes.size(), o + n);
    if (lo < hi && std::memcmp(bytes.data() + (lo - so), payload.data() + (lo - o), hi - lo) != 0) set.overlap = true;
  }
  if (n > 0 && !set.fragments.contains(o)) {
    set.fragments.emplace(o, Bytes(payload.begin(), payload.end()));
    ++set.fragment_count;
    set.held_bytes += n;
  }
  if (!set.last_seen || !set.header) return FragmentOutcome::Incomplete;
  // Walk in offset order; a gap means not yet complete.
  std::size_t covered = 0;
  for (const auto& [so, bytes] : set.fragments) {
    if (covered >= set.total_length) break;
    if (so > covered) return FragmentOutcome::Incomplete;
    covered = std::max(covered, so + bytes.size());
  }
  if (covered < set.total_length) return FragmentOutcome::Incomplete;
  datagram.clear();
  datagram.reserve(set.header->size() + set.total_length);
  datagram.insert(datagram.end(), set.header->begin(), set.header->end());
  covered = 0;
  for (const auto& [so, bytes] : set.fragments) {
    if (covered >= set.total_length) break;
    const std::size_t end = std::min(so + bytes.size(), set.total_length);
    if (end <= covered) continue;
    datagram.insert(datagram.end(), bytes.begin() + static_cast<std::ptrdiff_t>(covered - so),
                    bytes.begin() + static_cast<std::ptrdiff_t>(end - so));
    covered = end;
  }
  return FragmentOutcome::Complete;
}

std::optional<Bytes> FragmentTables::reassemble(core::PacketContext& ctx, ByteView p) {
  const std::size_t n = p.size();
  if (n == 0) return std::nullopt;
  const std::uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (n < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > n) return std::nullopt;
    const std::uint16_t w = common::be16(p, 6);
    const bool more = (w & 0x2000) != 0;
    const std::size_t offset = static_cast<std::size_t>(w & 0x1FFF) * 8;
    if (!more && offset == 0) return std::nullopt;
    Ipv4FragmentKey key;
    std::memcpy(key.src.data(), p.data() + 12, 4);
    std::memcpy(key.dst.data(), p.data() + 16, 4);
    key.id = common::be16(p, 4);
    key.protocol = p[9];
    auto datagram = collect(v4_, key, ctx, offset, more, p.first(ihl), p.subspan(ihl));
    if (datagram && datagram->size() > 19) {
      common::store_be16(*datagram, 2, static_cast<std::uint16_t>(std::min<std::size_t>(datagram->size(), 65535)));
      (*datagram)[6] = 0;
      (*datagram)[7] = 0;
    }
    return datagram;
  }
  if (version != 6) return std::nullopt;
  const auto frag = ipv6_fragment_header(p);
  if (!frag || n < 40) return std::nullopt;
  const std::uint16_t w = common::be16(p, frag->offset + 2);
  const bool more = (w & 1) != 0;
  const std::size_t offset = static_cast<std::size_t>(w >> 3) * 8;
  if (!more && offset == 0) return std::nullopt;
  Ipv6FragmentKey key;
  std::memcpy(key.src.data(), p.data() + 8, 16);
  std::memcpy(key.dst.data(), p.data() + 24, 16);
  key.id = common::be32(p, frag->offset + 4);
  // The unfragmentable part, with the byte that named the Fragment header
  // now naming what follows it.
  Bytes& header = v6_header_;
  header.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(frag->offset));
  header[frag->next_header_at] = p[frag->offset];
  auto datagram = collect(v6_, key, ctx, offset, more, header, p.subspan(frag->offset + 8));
  if (!datagram) return std::nullopt;
  if (datagram->size() <= 5) return std::nullopt;
  const std::size_t len = datagram->size() < 40 ? 0 : std::min<std::size_t>(datagram->size() - 40, 65535);
  if (datagram->size() >= 6) common::store_be16(*datagram, 4, static_cast<std::uint16_t>(len));
  return datagram;
}

}  // namespace quarnel::protocol
