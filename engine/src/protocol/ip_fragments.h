// IP fragment reassembly for analysis.
//
// Fragmented datagrams hide their transport header from a packet-by-packet
// classifier. Fragments of each IPv4 and IPv6 datagram are collected and,
// when the last missing one arrives, one whole datagram is handed back for
// header parsing and classification. It is an analysis copy: the captured
// fragments are judged and forwarded as they are. Fragments that overlap
// stored ones with different bytes set `overlap_seen` (an evasion sign); the
// bytes stored first are the ones used.
//
// Bounded: 65,535 held bytes and 64 fragments per datagram, fragment ends
// below 65,536 (a fragment that breaks a limit gives the datagram up), and
// 1,024 datagrams per family (beyond, that family's table is emptied).
// One thread owns the tables (the packet pump, through PacketAnalysis): no
// lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/bytes.h"
#include "core/flow_model.h"

namespace quarnel::protocol {

struct FragmentSet {
  bool last_seen = false;
  std::size_t total_length = 0;
  std::optional<common::Bytes> header;
  std::map<std::size_t, common::Bytes> fragments;
  std::size_t fragment_count = 0;
  std::size_t held_bytes = 0;
  bool overlap = false;
};

enum class FragmentOutcome { Incomplete, GivenUp, Complete };

// Adds one fragment; on Complete, `datagram` holds the header followed by the
// whole payload.
FragmentOutcome add_fragment(FragmentSet& set, std::size_t offset, bool more_fragments, common::ByteView header,
                             common::ByteView payload, common::Bytes& datagram);

struct Ipv4FragmentKey {
  std::array<std::uint8_t, 4> src{};
  std::array<std::uint8_t, 4> dst{};
  std::uint16_t id = 0;
  std::uint8_t protocol = 0;
  bool operator==(const Ipv4FragmentKey&) const = default;
};
struct Ipv6FragmentKey {
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint32_t id = 0;
  bool operator==(const Ipv6FragmentKey&) const = default;
};
struct FragmentKeyHash {
  std::size_t operator()(const Ipv4FragmentKey& k) const noexcept;
  std::size_t operator()(const Ipv6FragmentKey& k) const noexcept;
};

class FragmentTables {
 public:
  static constexpr std::size_t kResetEntries = 1024;
  static constexpr std::size_t kMaxHeldBytes = 65535;
  static constexpr std::size_t kMaxFragments = 64;

  // The whole datagram when this fragment completes one.
  std::optional<common::Bytes> reassemble(core::PacketContext& ctx, common::ByteView packet);
  // Forgets every datagram of both families.
  void clear() {
    v4_.clear();
    v6_.clear();
  }
  std::size_t v4_size() const { return v4_.size(); }
  std::size_t v6_size() const { return v6_.size(); }

 private:
  std::unordered_map<Ipv4FragmentKey, FragmentSet, FragmentKeyHash> v4_;
  std::unordered_map<Ipv6FragmentKey, FragmentSet, FragmentKeyHash> v6_;
  common::Bytes v6_header_;  // the unfragmentable part of the current IPv6 fragment
};

}  // namespace quarnel::protocol
