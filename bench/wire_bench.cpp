// Packet-event writer (minimal and full record) and telemetry-line reading.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/packet_event.h"
#include "wire/packet_event_fields.h"
#include "wire/telemetry_line.h"

namespace {

using namespace quarnel::wire;

WirePacketEvent minimal_event() {
  WirePacketEvent e;
  e.kind = "created";
  e.src = "192.168.1.20:50123";
  e.dst = "93.184.216.34:443";
  e.protocol = "Tcp";
  e.verdict = "Allow";
  e.dst_port = 443;
  e.timestamp_ms = 1765700000000;
  e.direction = "Outbound";
  return e;
}

WirePacketEvent full_event() {
  auto e = minimal_event();
  auto set = [](auto& f) {
    using T = std::remove_reference_t<decltype(f)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>>) f = "C:\\Program Files\\value\twith escapes";
    else if constexpr (std::is_same_v<T, std::optional<bool>>) f = true;
    else if constexpr (quarnel::common::is_optional<T>::value) f = 42;
  };
  quarnel::common::for_each_field(wire_packet_event_fields, [&](const auto& field) { set(e.*field.member); });
  return e;
}

void write_events(benchmark::State& state, const WirePacketEvent& e) {
  std::string buffer;
  buffer.reserve(128);
  for (auto _ : state) {
    buffer.clear();
    serialize_wire_packet_event(e, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteMinimal(benchmark::State& state) { write_events(state, minimal_event()); }
void BM_WriteFull(benchmark::State& state) { write_events(state, full_event()); }

void BM_ReadFullTelemetryLine(benchmark::State& state) {
  std::string line = R"({"kind":"packet","data":)";
  serialize_wire_packet_event(full_event(), line);
  line += "}";
  for (auto _ : state) {
    auto envelope = parse_wire_envelope(line);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

BENCHMARK(BM_WriteMinimal);
BENCHMARK(BM_WriteFull);
BENCHMARK(BM_ReadFullTelemetryLine);

}  // namespace

BENCHMARK_MAIN();
