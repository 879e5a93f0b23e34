// Router advertisements seen on the wire, and what one adds to a network's
// known routers, DNS servers and prefixes.
//
// IPv6 hosts take their default routers, prefixes and DNS servers from
// Router Advertisements, so a rogue advertiser can redirect a whole network.
// The packet path offers every captured IPv6 packet to
// record_router_advertisement, which parses an advertisement (RFC 4861 with
// the RDNSS option of RFC 8106) into an observation and appends it to the
// shared store; the desktop's router-advertisement monitor reads the store
// and compares observations with its stored per-network baseline through
// ra_baseline_diff.
//
// The parser reads only inside the captured bytes: every option header and
// body is checked against the message's end, at most 32 options are walked,
// and a malformed option ends the walk. Parsing happens before the store's
// lock is taken; the locked section is two bounded ring appends and a count.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "config/ip_address.h"

namespace quarnel::core {

using MacAddress = std::array<std::uint8_t, 6>;

struct RaPrefix {
  config::IpAddress address;
  std::uint8_t length = 0;

  bool operator==(const RaPrefix&) const = default;
};

struct RouterAdvertisement {
  std::vector<config::IpAddress> rdnss;  // in packet order, repeats kept
  std::vector<RaPrefix> prefixes;        // in packet order, repeats kept
  config::IpAddress source;              // the IPv6 source (the router's link-local address)
  std::uint64_t seen_ms = 0;             // wall clock, ms since 1970-01-01 UTC
  std::uint16_t router_lifetime = 0;     // seconds; 0: not a default router
  std::optional<MacAddress> source_link_layer;
  bool managed = false;       // M flag
  bool other_config = false;  // O flag

  bool operator==(const RouterAdvertisement&) const = default;
};

// The process-wide record shared by the pump and the monitor.
struct RaObservationStore {
  static constexpr std::size_t kObservationLimit = 128;
  static constexpr std::size_t kArrivalLimit = 512;

  std::mutex mu;
  std::deque<RouterAdvertisement> observations;  // oldest first
  std::deque<std::uint64_t> arrivals;            // seen_ms values, oldest first
  std::uint64_t total = 0;
};

// The observation of one captured IP packet (starting with its IP header),
// or nothing when it is not an IPv6 Router Advertisement.
std::optional<RouterAdvertisement> parse_router_advertisement(std::span<const std::uint8_t> packet,
                                                              std::uint64_t now_ms);

// Records the packet when it is a Router Advertisement; does nothing else.
void record_router_advertisement(RaObservationStore& store, std::span<const std::uint8_t> packet,
                                 std::uint64_t now_ms);

// Addresses order as their eight 16-bit groups, most significant first;
// prefixes by address, then length.
struct RaAddressLess {
  bool operator()(const config::IpAddress& a, const config::IpAddress& b) const noexcept { return a.bytes < b.bytes; }
};
struct RaPrefixLess {
  bool operator()(const RaPrefix& a, const RaPrefix& b) const noexcept {
    return a.address.bytes != b.address.bytes ? a.address.bytes < b.address.bytes : a.length < b.length;
  }
};

// What the monitor knows of one network.
struct RaBaseline {
  std::set<config::IpAddress, RaAddressLess> routers;
  std::set<config::IpAddress, RaAddressLess> rdnss;
  std::set<RaPrefix, RaPrefixLess> prefixes;
  bool seeded = false;
};

struct RaNewRouter {
  config::IpAddress source;
  std::optional<MacAddress> source_link_layer;
  bool operator==(const RaNewRouter&) const = default;
};
struct RaNewRdnss {
  config::IpAddress address;
  bool operator==(const RaNewRdnss&) const = default;
};
struct RaNewPrefix {
  RaPrefix prefix;
  bool operator==(const RaNewPrefix&) const = default;
};
// Codes 0, 1, 2 in variant order.
using RaDiffItem = std::variant<RaNewRouter, RaNewRdnss, RaNewPrefix>;

// What the observation adds to the baseline: a new default router, then new
// DNS servers, then new prefixes, each in the observation's order. Nothing
// for a baseline that is not seeded.
std::vector<RaDiffItem> ra_baseline_diff(const RouterAdvertisement& ra, const RaBaseline& baseline);

}  // namespace quarnel::core
