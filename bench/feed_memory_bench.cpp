// Peak heap of a threat feed, per byte of its body: the parse into the
// compact store the refresh keeps (beside, on the same body in the same run,
// the parse into a plain entry list and into a list grown by doubling, the
// shapes it had before), and the parse then filed into the registry's
// indexes as a refresh does. Bodies: 1 M addresses (~12 MiB, under the
// entry cap), 64 MiB of addresses and 10 M one-letter domain lines (both
// stop at the cap, one past it). Each figure is the highest count of live
// heap bytes during the work, body included, divided by the body's size.
// Also the time of one address lookup, hit and miss, in 1 M filed
// addresses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/alloc_bytes.h"
#include "intelligence/feed_fetch.h"
#include "intelligence/ioc_registry.h"
#include "intelligence/ioc_registry_state.h"
#include "intelligence/ioc_store.h"

namespace {

using namespace quarnel;
using intelligence::FeedConfig;
using intelligence::IocEntry;
using intelligence::IocList;

FeedConfig plain_feed(intelligence::FeedFormat format) {
  FeedConfig f;
  f.name = "bench-feed";
  f.format = format;
  f.default_confidence = 70;
  return f;
}

std::string address_body(std::size_t max_bytes, std::size_t max_lines) {
  std::string body;
  body.reserve(max_bytes);
  for (std::uint32_t i = 0; body.size() + 16 <= max_bytes && i < max_lines; ++i) {
    char line[24];
    const int n = std::snprintf(line, sizeof line, "%u.%u.%u.%u\n", 10 + (i >> 24), (i >> 16) & 255, (i >> 8) & 255,
                                i & 255);
    body.append(line, static_cast<std::size_t>(n));
  }
  // A received body is held at its size; spare room would count as if the
  // parse held it.
  body.shrink_to_fit();
  return body;
}

std::string one_letter_body(std::size_t lines) {
  std::string body;
  body.reserve(lines * 2);
  for (std::size_t i = 0; i < lines; ++i) {
    body.push_back(static_cast<char>('a' + i % 26));
    body.push_back('\n');
  }
  return body;
}

// The previous shape of the address parser: one list grown as it fills.
IocList grown_ip_list(std::string_view body, const FeedConfig& feed, std::string_view day) {
  IocList out;
  out.reserve(4);
  std::size_t pos = 0;
  while (pos < body.size() && out.size() <= intelligence::kMaxFeedEntries) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    auto address = config::parse_ip_address(body.substr(pos, end - pos));
    pos = end + 1;
    if (!address) continue;
    IocEntry e;
    e.threat_type = "BlockList";
    e.first_seen = day;
    e.last_seen = day;
    e.source = feed.name;
    e.confidence = feed.default_confidence;
    e.ip = *address;
    out.push_back(std::move(e));
  }
  return out;
}

// The highest live heap during `work`, body included, per byte of `body`.
template <typename Work>
double peak_per_body_byte(const std::string& body, Work&& work) {
  bench::reset_peak_heap_bytes();
  const auto base = bench::live_heap_bytes();
  work();
  const auto peak = bench::peak_heap_bytes() - base + body.capacity();
  return static_cast<double>(peak) / static_cast<double>(body.size());
}

template <typename Work>
void measure(benchmark::State& state, const std::string& body, Work&& work) {
  double ratio = 0;
  for (auto _ : state) ratio = peak_per_body_byte(body, work);
  state.counters["peak_per_body_byte"] = ratio;
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}

const std::string& body_1m() {
  static const std::string b = address_body(intelligence::kFeedBodyCap, 1'000'000);
  return b;
}
const std::string& body_64mib() {
  static const std::string b = address_body(intelligence::kFeedBodyCap, ~std::size_t{0});
  return b;
}
const std::string& body_letters() {
  static const std::string b = one_letter_body(10'000'000);
  return b;
}

// What the refresh does with a body: parse it into a compact store.
template <typename Parse>
std::shared_ptr<const intelligence::IocStore> parse_store(Parse&& parse) {
  intelligence::IocStoreBuilder builder;
  parse(builder);
  return std::make_shared<const intelligence::IocStore>(builder.finish());
}

// The store beside the list parser and the grown-list peer on the same
// body, in the same run.
void BM_ParseAddresses(benchmark::State& state) {
  const auto& body = state.range(0) ? body_64mib() : body_1m();
  const auto feed = plain_feed(intelligence::FeedFormat::PlainIpList);
  double grown = 0;
  double list = 0;
  double ours = 0;
  for (auto _ : state) {
    grown = peak_per_body_byte(body, [&] { benchmark::DoNotOptimize(grown_ip_list(body, feed, "2026-01-01")); });
    list = peak_per_body_byte(
        body, [&] { benchmark::DoNotOptimize(intelligence::parse_plain_ip_list(body, feed, "2026-01-01")); });
    ours = peak_per_body_byte(body, [&] {
      benchmark::DoNotOptimize(parse_store(
          [&](intelligence::IocSink& sink) { intelligence::parse_plain_ip_list(body, feed, "2026-01-01", sink); }));
    });
  }
  state.counters["peak_per_body_byte"] = ours;
  state.counters["list_peak_per_body_byte"] = list;
  state.counters["grown_peak_per_body_byte"] = grown;
  state.counters["list_over_ours"] = list / ours;
  state.counters["grown_over_ours"] = grown / ours;
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
void BM_ParseOneLetterDomains(benchmark::State& state) {
  const auto& body = body_letters();
  const auto feed = plain_feed(intelligence::FeedFormat::PlainDomainList);
  measure(state, body, [&] {
    benchmark::DoNotOptimize(parse_store(
        [&](intelligence::IocSink& sink) { intelligence::parse_plain_domain_list(body, feed, "2026-01-01", sink); }));
  });
}

intelligence::registry_detail::Indexes file_stores(std::shared_ptr<const intelligence::IocStore> store) {
  std::vector<std::uint64_t> filed;
  return intelligence::registry_detail::build_indexes({std::move(store)}, 0, filed);
}

// Parsed, then filed into a fresh set of indexes that share the store (a
// refresh keeps each feed's store to file again should its next fetch fail).
void BM_ParseAndFileAddresses(benchmark::State& state) {
  const auto& body = body_1m();
  const auto feed = plain_feed(intelligence::FeedFormat::PlainIpList);
  measure(state, body, [&] {
    auto store = parse_store(
        [&](intelligence::IocSink& sink) { intelligence::parse_plain_ip_list(body, feed, "2026-01-01", sink); });
    benchmark::DoNotOptimize(file_stores(std::move(store)));
  });
}

// One address lookup in a registry of 20 000 filed addresses (filed one by
// one, as operator indicators are): a hit (one entry, built into the
// answer) and a miss.
void BM_LookupAddress(benchmark::State& state) {
  static const auto registry = [] {
    auto r = intelligence::new_ioc_registry({});
    for (std::uint32_t i = 0; i < 20'000; ++i) {
      IocEntry e;
      e.ip = config::IpAddress::v4(10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
      e.threat_type = "BlockList";
      e.first_seen = "2026-01-01";
      e.last_seen = "2026-01-01";
      e.source = "bench-feed";
      e.confidence = 70;
      r.index_entry(e);
    }
    return r;
  }();
  const bool hit = state.range(0) != 0;
  std::uint32_t i = 0;
  for (auto _ : state) {
    const std::uint32_t n = (i++ * 7919) % 20'000;
    const auto probe = config::IpAddress::v4(hit ? 10 : 11, 0, static_cast<std::uint8_t>(n >> 8),
                                             static_cast<std::uint8_t>(n));
    benchmark::DoNotOptimize(registry.lookup_ip(probe));
  }
}

// The same in a registry holding one feed of 1 M addresses, as a refresh
// files it: one store, one set of indexes.
void BM_LookupFeedAddress(benchmark::State& state) {
  static const auto registry = [] {
    auto r = intelligence::new_ioc_registry({});
    const auto feed = plain_feed(intelligence::FeedFormat::PlainIpList);
    const std::string& body = body_1m();
    auto store = parse_store(
        [&](intelligence::IocSink& sink) { intelligence::parse_plain_ip_list(body, feed, "2026-01-01", sink); });
    intelligence::IocRegistry::state_of(r).indexes.store(
        std::make_shared<const intelligence::registry_detail::Indexes>(file_stores(std::move(store))));
    return r;
  }();
  const bool hit = state.range(0) != 0;
  std::uint32_t i = 0;
  for (auto _ : state) {
    // The body's addresses are 10.x.y.z counting up from 10.0.0.0.
    const std::uint32_t n = (i++ * 7919) % 1'000'000;
    const auto probe = config::IpAddress::v4(hit ? 10 : 11, static_cast<std::uint8_t>(n >> 16),
                                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
    benchmark::DoNotOptimize(registry.lookup_ip(probe));
  }
}

BENCHMARK(BM_LookupAddress)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_LookupFeedAddress)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_ParseAddresses)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOneLetterDomains)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFileAddresses)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
