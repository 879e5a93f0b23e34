// The embedded page: a lookup with its decompression per entry kind (the
// largest script, the largest WebAssembly image, the index page) beside a
// plain copy of the same bytes already uncompressed in memory (what a table
// without compression would cost per request), with the ratio; the perfect-
// hash lookup alone; and the headless UI host's first page load over one
// loopback connection (the index page, the bridge script and every script
// and style sheet the page names).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/ui_host.h"

namespace {

using quarnel::shell::AssetEntry;
using quarnel::shell::embedded_asset_table;

const AssetEntry* largest(std::string_view suffix) {
  const AssetEntry* best = nullptr;
  for (const auto& e : embedded_asset_table().entries())
    if (e.path.ends_with(suffix) && (best == nullptr || e.original_size > best->original_size)) best = &e;
  return best;
}

std::map<std::string, double> g_ours_ns;

void get_entry(benchmark::State& state, std::string_view suffix, bool ours) {
  const AssetEntry* e = largest(suffix);
  if (e == nullptr) {
    state.SkipWithError("no such entry");
    return;
  }
  const std::string plain = *embedded_asset_table().get(e->path);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (ours) {
      auto bytes = embedded_asset_table().get(e->path);
      benchmark::DoNotOptimize(bytes->data());
    } else {
      std::string copy = plain;
      benchmark::DoNotOptimize(copy.data());
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e->original_size));
  state.counters["compressed_bytes"] = static_cast<double>(e->data.size());
  state.counters["bytes"] = static_cast<double>(e->original_size);
  if (ours)
    g_ours_ns[std::string(suffix)] = ns;
  else if (g_ours_ns.contains(std::string(suffix)))
    state.counters["ours/copy_time"] = g_ours_ns[std::string(suffix)] / ns;
}

void BM_TableGet_Script(benchmark::State& s) { get_entry(s, ".js", true); }
void BM_UncompressedCopy_Script(benchmark::State& s) { get_entry(s, ".js", false); }
void BM_TableGet_Wasm(benchmark::State& s) { get_entry(s, ".wasm", true); }
void BM_UncompressedCopy_Wasm(benchmark::State& s) { get_entry(s, ".wasm", false); }
void BM_TableGet_Index(benchmark::State& s) { get_entry(s, "/index.html", true); }
void BM_UncompressedCopy_Index(benchmark::State& s) { get_entry(s, "/index.html", false); }
BENCHMARK(BM_TableGet_Script)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UncompressedCopy_Script)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableGet_Wasm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncompressedCopy_Wasm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableGet_Index)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UncompressedCopy_Index)->Unit(benchmark::kMicrosecond);

void BM_Find(benchmark::State& state) {
  const auto entries = embedded_asset_table().entries();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(embedded_asset_table().find(entries[i++ % entries.size()].path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Find);

void BM_HeadlessFirstPageLoad(benchmark::State& state) {
  namespace http = boost::beast::http;
  auto context = quarnel::shell::build_app_context(embedded_asset_table());
  quarnel::shell::EventHub hub;
  auto host = quarnel::shell::UiHost::start(
      *context, hub, [](std::string_view, std::string_view, quarnel::commands::CommandReply) { return false; }, {});
  if (!host) {
    state.SkipWithError("the host did not start");
    return;
  }
  // What the first load fetches: the page, the bridge, and the files it names.
  const std::string index = *embedded_asset_table().get("/index.html");
  std::vector<std::string> targets{"/", std::string(quarnel::shell::kUiBridgePath)};
  const std::regex named(R"re((?:src|href)="(/assets/[^"]+))re");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), named); it != std::sregex_iterator(); ++it)
    targets.push_back((*it)[1]);
  std::size_t bytes = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), (*host)->port()});
    boost::beast::flat_buffer buf;
    bytes = 0;
    for (const auto& t : targets) {
      http::request<http::empty_body> req{http::verb::get, t, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string((*host)->port()));
      http::write(s, req);
      http::response_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      http::read(s, buf, parser);
      bytes += parser.get().body().size();
    }
  }
  state.counters["requests"] = static_cast<double>(targets.size());
  state.counters["bytes"] = static_cast<double>(bytes);
  (*host)->stop();
}
BENCHMARK(BM_HeadlessFirstPageLoad)->Unit(benchmark::kMillisecond);

}  // namespace
