#include "core/router_advert.h"

#include <algorithm>

#include "core/packet_key.h"

namespace quarnel::core {
namespace {

constexpr std::size_t kIpv6HeaderLen = 40;
constexpr std::uint8_t kIcmpv6 = 58;
constexpr std::uint8_t kRouterAdvertisement = 134;
constexpr std::size_t kRaFixedLen = 16;
constexpr std::size_t kMaxOptions = 32;

constexpr std::uint8_t kOptSourceLinkLayer = 1;
constexpr std::uint8_t kOptPrefixInformation = 3;
constexpr std::uint8_t kOptRdnss = 25;

config::IpAddress ipv6_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::array<std::uint8_t, 16> octets{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, octets.begin());
  return config::IpAddress::v6(octets);
}

}  // namespace

std::optional<RouterAdvertisement> parse_router_advertisement(std::span<const std::uint8_t> packet,
                                                              std::uint64_t now_ms) {
  if (packet.size() < kIpv6HeaderLen || (packet[0] >> 4) != 6) return std::nullopt;
  const auto rest = packet.subspan(kIpv6HeaderLen);
  const auto upper = walk_ipv6_extension_headers(packet[6], rest);
  if (!upper || upper->protocol != kIcmpv6 || upper->offset >= rest.size()) return std::nullopt;
  const auto msg = rest.subspan(upper->offset);
  if (msg.size() < kRaFixedLen || msg[0] != kRouterAdvertisement) return std::nullopt;

  RouterAdvertisement ra;
  ra.managed = (msg[5] & 0x80) != 0;
  ra.other_config = (msg[5] & 0x40) != 0;
  ra.router_lifetime = static_cast<std::uint16_t>((msg[6] << 8) | msg[7]);

  std::size_t at = kRaFixedLen;
  for (std::size_t n = 0; n < kMaxOptions; ++n) {
    if (msg.size() - at < 2) break;  // no room for an option header
    const std::uint8_t type = msg[at];
    const std::size_t units = msg[at + 1];
    if (units == 0) break;
    const std::size_t len = units * 8;
    if (len > msg.size() - at) break;
    const auto opt = msg.subspan(at, len);
    switch (type) {
      case kOptSourceLinkLayer: {
        // Eight bytes at least: the six address bytes are inside the option.
        MacAddress mac{};
        std::copy_n(opt.begin() + 2, 6, mac.begin());
        ra.source_link_layer = mac;
        break;
      }
      case kOptPrefixInformation:
        if (units >= 4) ra.prefixes.push_back(RaPrefix{ipv6_at(opt, 16), opt[2]});
        break;
      case kOptRdnss:
        if (units >= 3)
          for (std::size_t a = 8; a + 16 <= len; a += 16) ra.rdnss.push_back(ipv6_at(opt, a));
        break;
      default:
        break;
    }
    at += len;
  }
  ra.source = ipv6_at(packet, 8);
  ra.seen_ms = now_ms;
  return ra;
}

void record_router_advertisement(RaObservationStore& store, std::span<const std::uint8_t> packet,
                                 std::uint64_t now_ms) {
  auto ra = parse_router_advertisement(packet, now_ms);
  if (!ra) return;
  std::lock_guard lock(store.mu);
  if (store.observations.size() >= RaObservationStore::kObservationLimit) store.observations.pop_front();
  store.observations.push_back(std::move(*ra));
  if (store.arrivals.size() >= RaObservationStore::kArrivalLimit) store.arrivals.pop_front();
  store.arrivals.push_back(now_ms);
  ++store.total;
}

std::vector<RaDiffItem> ra_baseline_diff(const RouterAdvertisement& ra, const RaBaseline& baseline) {
  std::vector<RaDiffItem> out;
  if (!baseline.seeded) return out;
  if (ra.router_lifetime != 0 && !baseline.routers.contains(ra.source))
    out.emplace_back(RaNewRouter{ra.source, ra.source_link_layer});
  for (const auto& a : ra.rdnss)
    if (!baseline.rdnss.contains(a)) out.emplace_back(RaNewRdnss{a});
  for (const auto& p : ra.prefixes)
    if (!baseline.prefixes.contains(p)) out.emplace_back(RaNewPrefix{p});
  return out;
}

}  // namespace quarnel::core
