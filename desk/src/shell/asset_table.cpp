#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/ascii.h"
#include "common/log.h"
#include "shell/web_policy.h"

namespace quarnel::shell {
namespace {

constexpr std::string_view kAssetLogTarget = "shell";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && common::eq_ignore_case(s.substr(0, head.size()), head);
}

// At most the first `max` bytes of an entry's content, shorter when the
// stream is (or fails). The decoder stops once it has them: it decodes at
// most one window of the stream, whatever the file's size.
std::string decompress_prefix(const AssetEntry& entry, std::size_t max) {
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(max, entry.original_size)), '\0');
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return {};
  std::size_t available_in = entry.data.size();
  const std::uint8_t* next_in = entry.data.data();
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  while (available_out > 0) {
    const auto r = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  BrotliDecoderDestroyInstance(state);
  out.resize(out.size() - available_out);
  return out;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  const auto rows = parts_.entries.size();
  if (rows == 0 || parts_.displacements.empty()) return nullptr;
  const AssetHashParts h = asset_path_hash(path, parts_.key);
  const Displacement d = parts_.displacements[h.bucket % parts_.displacements.size()];
  const AssetEntry& candidate = parts_.entries[asset_row(h, d, static_cast<std::uint32_t>(rows))];
  return candidate.path == path ? &candidate : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  // The recorded length sizes the buffer once; a stream that yields more or
  // less than it is corrupt, and corrupt is the same as missing.
  std::string out(entry->original_size, '\0');
  std::size_t out_size = out.size();
  const auto result = BrotliDecoderDecompress(entry->data.size(), entry->data.data(), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry->original_size) return std::nullopt;
  return out;
}

AssetCache::AssetCache(const AssetTable& table)
    : table_(table), slots_(std::make_unique<Slot[]>(table.entries().size())) {}

AssetCache::Slot& AssetCache::slot_of(const AssetEntry& entry) const {
  const auto rows = table_.entries();
  const auto row = static_cast<std::size_t>(&entry - rows.data());
  if (row >= rows.size()) throw std::logic_error("an asset entry of another table");
  return slots_[row];
}

std::optional<AssetCache::Bytes> AssetCache::peek(const AssetEntry& entry) const {
  const Slot& slot = slot_of(entry);
  if (!slot.done.load(std::memory_order_acquire)) return std::nullopt;
  return slot.bytes;
}

AssetCache::Bytes AssetCache::load(const AssetEntry& entry) {
  Slot& slot = slot_of(entry);
  std::call_once(slot.once, [&] {
    auto bytes = table_.get(entry.path);
    if (bytes) slot.bytes = std::make_shared<const std::string>(std::move(*bytes));
    slot.done.store(true, std::memory_order_release);
  });
  return slot.bytes;
}

std::optional<std::string_view> AssetCache::first_bytes(const AssetEntry& entry) const {
  const Slot& slot = slot_of(entry);
  if (slot.done.load(std::memory_order_acquire) && slot.bytes) return std::string_view(*slot.bytes).substr(0, kAssetSniffBytes);
  if (slot.sniffed.load(std::memory_order_acquire)) return std::string_view(slot.first);
  return std::nullopt;
}

void AssetCache::sniff(const AssetEntry& entry) {
  Slot& slot = slot_of(entry);
  std::call_once(slot.sniff_once, [&] {
    slot.first = decompress_prefix(entry, kAssetSniffBytes);
    slot.sniffed.store(true, std::memory_order_release);
  });
}

std::vector<std::string_view> AssetTable::script_hashes_for(std::string_view page) const {
  std::vector<std::string_view> out;
  out.reserve(parts_.global_hashes.size() + 4);
  for (const auto& h : parts_.global_hashes) out.push_back(h.source);
  for (const auto& p : parts_.page_hashes) {
    if (p.page != page) continue;
    for (const auto& h : p.hashes) out.push_back(h.source);
  }
  return out;
}

std::string decode_asset_path(std::string_view url_path) {
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string out;
  out.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    if (url_path[i] == '%' && i + 2 < url_path.size()) {
      const int hi = common::hex_digit_value(url_path[i + 1]);
      const int lo = common::hex_digit_value(url_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(url_path[i]);
  }
  return out;
}

std::string_view asset_mime(std::string_view path, std::string_view content) {
  static constexpr std::string_view kWasm("\0asm", 4);
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJpeg("\xff\xd8\xff", 3);
  if (content.starts_with(kWasm)) return "application/wasm";
  if (content.starts_with(kPng)) return "image/png";
  if (content.starts_with(kJpeg)) return "image/jpeg";
  const std::string_view text = common::trim_ascii_space(content.substr(0, kAssetSniffBytes));
  if (starts_with_ascii_nocase(text, "<!doctype html") || starts_with_ascii_nocase(text, "<html")) return "text/html";

  struct Ext {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr std::array<Ext, 10> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  }};
  for (const auto& e : kByExtension)
    if (ends_with(path, e.ext)) return e.mime;
  return "application/octet-stream";
}

std::array<std::string, 4> asset_candidates(std::string_view url_path) {
  std::string path = decode_asset_path(url_path);
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  return {path, path + ".html", path + "/index.html", std::string("/index.html")};
}

bool is_html_asset(std::string_view path) { return ends_with(path, ".html"); }

AssetAnswer serve_asset(const AssetTable& table, std::string_view url_path) {
  const auto candidates = asset_candidates(url_path);
  for (const auto& candidate : candidates) {
    auto bytes = table.get(candidate);
    if (!bytes) {
      LOG_DEBUG(kAssetLogTarget, "asset {} not in the table", candidate);
      continue;
    }
    AssetAnswer answer;
    answer.found = true;
    answer.path = candidate;
    answer.mime = std::string(asset_mime(candidate, *bytes));
    if (is_html_asset(candidate)) answer.policy = content_security_policy(table.script_hashes_for(candidate));
    answer.body = std::move(*bytes);
    return answer;
  }
  AssetAnswer missing;
  missing.path = candidates.front();
  missing.mime = "text/plain";
  missing.body = std::string(kAssetNotFound) + missing.path;
  return missing;
}

}  // namespace quarnel::shell
