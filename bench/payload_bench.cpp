// Payload summaries and field extraction per packet: the content class and
// data-loss scan over the largest payload they look at, and the extractor
// dispatch on typical first messages.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/content_summary.h"
#include "protocol/extractor_dispatch.h"

namespace {
using namespace quarnel;
using Bytes = std::vector<std::uint8_t>;

Bytes text_payload(std::size_t n) {
  const std::string line = "GET /api/v1/items?id=42&token=abc HTTP/1.1\r\nHost: example.com\r\n";
  Bytes b;
  while (b.size() < n) b.insert(b.end(), line.begin(), line.end());
  b.resize(n);
  return b;
}

Bytes random_payload(std::size_t n) {
  std::mt19937 rng(1);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

void BM_ContentSummaryText2K(benchmark::State& state) {
  const Bytes p = text_payload(2048);
  for (auto _ : state) {
    core::FlowMetadata meta;
    protocol::store_payload_preview(meta, p);
    protocol::store_content_summary(meta, p, config::L7Protocol::Http);
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_ContentSummaryText2K);

void BM_ContentSummaryCiphertext(benchmark::State& state) {
  const Bytes p = random_payload(1400);
  for (auto _ : state) {
    core::FlowMetadata meta;
    protocol::store_content_summary(meta, p, config::L7Protocol::Https);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_ContentSummaryCiphertext);

// The content class alone, per kind of head: which classes cost. The byte
// counts (and the entropy from them) are paid only where the entropy can
// answer: 148 bytes or more, on a protocol that expects ciphertext or
// cleartext; everywhere else one pass counts the text bytes.
void BM_ContentClass(benchmark::State& state) {
  struct Kind {
    const char* name;
    Bytes bytes;
    config::L7Protocol l7;
  };
  const Kind kinds[] = {
      {"random 512 on Https (encrypted)", random_payload(512), config::L7Protocol::Https},
      {"random 512 on Unknown (high entropy)", random_payload(512), config::L7Protocol::Unknown},
      {"text 512 on Dns (cleartext, from the counts)", text_payload(512), config::L7Protocol::Dns},
      {"text 512 on Http (cleartext, text pass only)", text_payload(512), config::L7Protocol::Http},
      {"random 100 on Dns (too short for the entropy)", random_payload(100), config::L7Protocol::Dns},
      {"random 300 on Https", random_payload(300), config::L7Protocol::Https},
  };
  const Kind& k = kinds[state.range(0)];
  state.SetLabel(k.name);
  for (auto _ : state) benchmark::DoNotOptimize(protocol::classify_content(k.bytes, k.l7));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::min<std::size_t>(k.bytes.size(), 512)));
}
BENCHMARK(BM_ContentClass)->DenseRange(0, 5);

void BM_DispatchSip(benchmark::State& state) {
  const std::string msg =
      "INVITE sip:bob@biloxi.example.com SIP/2.0\r\nVia: SIP/2.0/UDP pc33.atlanta.example.com\r\n"
      "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\nTo: <sip:bob@biloxi.example.com>\r\n"
      "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\nCSeq: 314159 INVITE\r\n\r\n";
  const Bytes p(msg.begin(), msg.end());
  for (auto _ : state) {
    core::FlowMetadata meta;
    protocol::apply_udp_extractors(meta, config::L7Protocol::Sip, p);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_DispatchSip);

void BM_DispatchDnsResponse(benchmark::State& state) {
  Bytes p = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 4, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
             3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  for (std::uint8_t i = 1; i <= 4; ++i) {
    const Bytes rr = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, i};
    p.insert(p.end(), rr.begin(), rr.end());
  }
  for (auto _ : state) {
    core::FlowMetadata meta;
    protocol::apply_udp_extractors(meta, config::L7Protocol::Dns, p);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_DispatchDnsResponse);

}  // namespace
