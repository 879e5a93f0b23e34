// Peak heap of a threat feed, per byte of its body: the parse alone (beside
// the same parse into a list grown by doubling, the shape it had before),
// and the parse then filed into the registry's indexes as a refresh does.
// Bodies: 1 M addresses (~15 MiB, under the entry cap), 64 MiB of addresses
// and 10 M one-letter domain lines (both stop at the cap, one past it).
// Each figure is the highest count of live heap bytes during the work, body
// included, divided by the body's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/alloc_bytes.h"
#include "intelligence/feed_fetch.h"
#include "intelligence/ioc_registry_state.h"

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

// The parser beside the grown-list peer on the same body, in the same run.
void BM_ParseAddresses(benchmark::State& state) {
  const auto& body = state.range(0) ? body_64mib() : body_1m();
  const auto feed = plain_feed(intelligence::FeedFormat::PlainIpList);
  double peer = 0;
  double ours = 0;
  for (auto _ : state) {
    peer = peak_per_body_byte(body, [&] { benchmark::DoNotOptimize(grown_ip_list(body, feed, "2026-01-01")); });
    ours = peak_per_body_byte(
        body, [&] { benchmark::DoNotOptimize(intelligence::parse_plain_ip_list(body, feed, "2026-01-01")); });
  }
  state.counters["peak_per_body_byte"] = ours;
  state.counters["grown_peak_per_body_byte"] = peer;
  state.counters["grown_over_ours"] = peer / ours;
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
void BM_ParseOneLetterDomains(benchmark::State& state) {
  const auto& body = body_letters();
  const auto feed = plain_feed(intelligence::FeedFormat::PlainDomainList);
  measure(state, body,
          [&] { benchmark::DoNotOptimize(intelligence::parse_plain_domain_list(body, feed, "2026-01-01")); });
}
// Parsed, then filed into a fresh set of indexes while the list is kept (a
// refresh keeps each feed's last list to file again should it fail).
void BM_ParseAndFileAddresses(benchmark::State& state) {
  const auto& body = body_1m();
  const auto feed = plain_feed(intelligence::FeedFormat::PlainIpList);
  measure(state, body, [&] {
    const IocList list = intelligence::parse_plain_ip_list(body, feed, "2026-01-01");
    intelligence::registry_detail::Staged staged;
    for (const auto& e : list) intelligence::registry_detail::stage_entry(staged, e);
    benchmark::DoNotOptimize(intelligence::registry_detail::shard_staged(std::move(staged)));
  });
}

BENCHMARK(BM_ParseAddresses)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOneLetterDomains)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFileAddresses)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
