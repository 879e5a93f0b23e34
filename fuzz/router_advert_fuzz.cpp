// Fuzz target: captured IP packets into the router-advertisement parser and
// the observation store. Checks that no input reads out of bounds, that an
// observation keeps the limits of its message (at most 32 options, so at most
// 32 prefixes and a bounded count of DNS servers), and that the baseline diff
// of an observation against a seeded baseline built from itself is empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/router_advert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::core;
  const std::span<const std::uint8_t> packet(data, size);
  auto ra = parse_router_advertisement(packet, 7);
  if (ra) {
    if (ra->prefixes.size() > 32) std::abort();
    if (ra->rdnss.size() * 16 > size) std::abort();
    RaBaseline base;
    base.seeded = true;
    base.routers.insert(ra->source);
    base.rdnss.insert(ra->rdnss.begin(), ra->rdnss.end());
    base.prefixes.insert(ra->prefixes.begin(), ra->prefixes.end());
    if (!ra_baseline_diff(*ra, base).empty()) std::abort();
  }
  static RaObservationStore store;
  record_router_advertisement(store, packet, 7);
  if (store.observations.size() > RaObservationStore::kObservationLimit) std::abort();
  return 0;
}
