// The ETW DNS listener's hot spots: one DNS-client event recorded into the
// domain maps (on the listener thread, for every resolution on the
// machine), and the packet path's domain look-ups, hit and miss.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/ip_address.h"
#include "core/domain_maps.h"
#include "interception/etw_dns_listener.h"

namespace {

using namespace quarnel;

void BM_RecordDnsEvent(benchmark::State& state) {
  core::IpDomainMap ip_map;
  core::PidDomainMap pid_map;
  const std::u16string name = u"www.example.com";
  const std::u16string results = u"type:  5 edge.example.net;93.184.216.34;2606:2800:220:1:248:1893:25c8:1946;";
  std::uint32_t pid = 1;
  for (auto _ : state) {
    interception::record_etw_dns_event(ip_map, pid_map, name.c_str(), pid++ & 0x3FF, results.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDnsEvent);

void BM_LookupDomain(benchmark::State& state) {
  core::IpDomainMap ip_map;
  const auto name = std::make_shared<const std::string>("www.example.com");
  for (std::uint32_t i = 0; i < 20'000; ++i) {
    ip_map.insert(config::IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                        static_cast<std::uint8_t>(i)),
                  name, 1);
  }
  const bool hit = state.range(0) != 0;
  const config::IpAddress probe = hit ? config::IpAddress::v4(10, 0, 7, 7) : config::IpAddress::v4(192, 0, 2, 1);
  for (auto _ : state) {
    auto d = ip_map.lookup_domain(probe);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupDomain)->Arg(1)->Arg(0);

}  // namespace
