#include "assetgen/asset_gen.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/file_read.h"

namespace quarnel::assetgen {
namespace fs = std::filesystem;

common::Result<std::vector<SourceFile>> read_dist(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return common::fail(fmt::format("{} is not a directory", dir.string()));
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return common::fail(fmt::format("cannot walk {}: {}", dir.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return common::fail(fmt::format("cannot walk {}: {}", dir.string(), ec.message()));
    const auto status = it->symlink_status(ec);
    if (ec) return common::fail(fmt::format("cannot stat {}: {}", it->path().string(), ec.message()));
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status))
      return common::fail(fmt::format("{} is not a regular file; the page folder holds only files",
                                      it->path().string()));
    auto bytes = common::read_file_bytes<std::string>(it->path(), kMaxAssetBytes, common::FileLinks::refuse);
    if (!bytes) return common::fail_with(fmt::format("cannot read {}", it->path().string()), bytes.error());
    std::string rel = "/";
    rel += it->path().lexically_relative(dir).generic_string();
    files.push_back(SourceFile{std::move(rel), std::move(*bytes)});
  }
  std::ranges::sort(files, {}, &SourceFile::path);
  if (files.empty()) return common::fail(fmt::format("{} holds no files", dir.string()));
  return files;
}

std::string script_hash_source(std::string_view text) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + common::base64_encode(std::span<const std::uint8_t>(digest, len)) + "'";
}

namespace {

// Position of `needle` (lower-case ASCII) in `hay` from `from`, ignoring case.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && common::ascii_lower(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

constexpr auto is_space = common::is_ascii_space;

// Whether the attributes of an opening tag (the text between "<script" and
// ">") name a "src" attribute.
bool has_src_attribute(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    const std::size_t name_start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name.push_back(common::ascii_lower(attrs[k]));
    if (name == "src") return true;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        if (i < attrs.size()) ++i;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
    if (i == name_start) ++i;
  }
  return false;
}

// End of an opening tag whose attributes start at `from`: the first '>'
// outside quotes.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> inline_script_texts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (find_nocase(html.substr(lt, 7), "<script", 0) != 0 || lt + 7 >= html.size() ||
        !(is_space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
      pos = lt + 1;
      continue;
    }
    const std::size_t gt = tag_end(html, lt + 7);
    if (gt == std::string_view::npos) break;
    const std::size_t close = find_nocase(html, "</script", gt + 1);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(html.substr(lt + 7, gt - (lt + 7)))) out.push_back(html.substr(gt + 1, close - gt - 1));
    pos = close + 8;
  }
  return out;
}

common::Result<PerfectHash> build_perfect_hash(std::span<const std::string> paths) {
  const auto n = static_cast<std::uint32_t>(paths.size());
  if (n == 0) return common::fail("no paths to map");
  if (std::set<std::string_view>(paths.begin(), paths.end()).size() != paths.size())
    return common::fail("duplicate paths");
  const std::uint32_t bucket_count = std::max<std::uint32_t>(1, (n + 4) / 5);

  for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
    const std::uint64_t key = common::mix64(0x51554152'4e454c00ull + attempt);
    std::vector<shell::AssetHashParts> hashes(n);
    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) {
      hashes[i] = shell::asset_path_hash(paths[i], key);
      buckets[hashes[i].bucket % bucket_count].push_back(i);
    }
    std::vector<std::uint32_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHash out{key, std::vector<shell::Displacement>(bucket_count, {0, 0}), std::vector<std::uint32_t>(n)};
    std::vector<bool> taken(n, false);
    bool ok = true;
    std::vector<std::uint32_t> slots;
    for (const std::uint32_t b : order) {
      if (buckets[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          slots.clear();
          bool fits = true;
          for (const std::uint32_t i : buckets[b]) {
            const std::uint32_t row = shell::asset_row(hashes[i], {d1, d2}, n);
            if (taken[row] || std::ranges::find(slots, row) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(row);
          }
          if (!fits) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            taken[slots[k]] = true;
            out.rows_for[buckets[b][k]] = slots[k];
          }
          out.displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return out;
  }
  return common::fail("no perfect hash found for the paths");
}

common::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view bytes, int quality) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(quality, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()) == BROTLI_FALSE)
    return common::fail("brotli compression failed");
  out.resize(size);
  return out;
}

common::Result<GeneratedAssets> generate_assets(std::vector<SourceFile> files, int quality) {
  if (files.empty()) return common::fail("no files to embed");
  std::ranges::sort(files, {}, &SourceFile::path);
  GeneratedAssets out;

  for (const auto& f : files) {
    if (f.path.ends_with(".js")) out.global_hashes.push_back(script_hash_source(f.bytes));
    if (f.path.ends_with(".html")) {
      std::vector<std::string> page;
      for (const auto text : inline_script_texts(f.bytes)) page.push_back(script_hash_source(text));
      if (!page.empty()) out.page_hashes.emplace_back(f.path, std::move(page));
    }
  }

  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  auto map = build_perfect_hash(paths);
  if (!map) return std::unexpected(map.error());
  out.key = map->key;
  out.displacements = std::move(map->displacements);

  // Two workers: the build machine is shared, and the two large images
  // dominate anyway.
  std::vector<common::Result<std::vector<std::uint8_t>>> streams(files.size(), std::vector<std::uint8_t>{});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) streams[i] = brotli_compress(files[i].bytes, quality);
  };
  {
    std::jthread helper(work);
    work();
  }
  out.rows.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!streams[i]) return common::fail_with(fmt::format("cannot compress {}", files[i].path), streams[i].error());
    auto& row = out.rows[map->rows_for[i]];
    row.path = files[i].path;
    row.stream = std::move(*streams[i]);
    row.original_size = files[i].bytes.size();
  }
  return out;
}

std::unique_ptr<TableView> view_of(const GeneratedAssets& assets) {
  auto v = std::make_unique<TableView>();
  for (const auto& r : assets.rows) v->entries.push_back(shell::AssetEntry{r.path, r.stream, r.original_size});
  for (const auto& h : assets.global_hashes) v->global.push_back(shell::ScriptHash{shell::HashKind::script, h});
  for (const auto& [page, list] : assets.page_hashes) {
    auto& l = v->page_lists.emplace_back();
    for (const auto& h : list) l.push_back(shell::ScriptHash{shell::HashKind::script, h});
  }
  for (std::size_t i = 0; i < assets.page_hashes.size(); ++i)
    v->pages.push_back(shell::PageScriptHashes{assets.page_hashes[i].first, v->page_lists[i]});
  v->table = shell::AssetTable(
      shell::AssetTableParts{assets.key, assets.displacements, v->entries, v->global, v->pages});
  return v;
}

namespace {

// A C++ string literal for any bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f || c == '?') {
      out += fmt::format("\\{:03o}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

common::Result<void> write_if_changed(const fs::path& path, std::string_view bytes) {
  auto old = common::read_file_bytes<std::string>(path, kMaxAssetBytes * 4);
  if (old && *old == bytes) return {};
  return common::write_file_atomic(path, bytes);
}

}  // namespace

common::Result<void> write_sources(const GeneratedAssets& assets, const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return common::fail(fmt::format("cannot create {}: {}", out_dir.string(), ec.message()));

  std::string blob;
  std::vector<std::uint64_t> offsets;
  for (const auto& r : assets.rows) {
    offsets.push_back(blob.size());
    blob.append(reinterpret_cast<const char*>(r.stream.data()), r.stream.size());
  }
  const fs::path blob_path = fs::absolute(out_dir / "embedded_assets.bin");
  if (auto r = write_if_changed(blob_path, blob); !r) return r;

  std::string cpp;
  cpp += "// Generated by quarnel-assetgen from the built web user interface; do not edit.\n";
  // The assembler reads the streams from the .bin; naming its digest here
  // makes a compiler cache see every change of it.
  cpp += fmt::format("// streams: {} bytes, digest {}\n", blob.size(), script_hash_source(blob));
  cpp += "#include \"shell/asset_table.h\"\n\n";
  cpp += "asm(\".pushsection .rodata.quarnel_assets,\\\"a\\\",@progbits\\n\"\n";
  cpp += "    \".balign 16\\n\"\n";
  cpp += "    \".globl quarnel_embedded_asset_streams\\n\"\n";
  cpp += "    \".hidden quarnel_embedded_asset_streams\\n\"\n";
  cpp += "    \"quarnel_embedded_asset_streams:\\n\"\n";
  std::string incbin = ".incbin \"" + blob_path.string() + "\"\n";
  cpp += "    " + literal(incbin) + "\n";
  cpp += "    \".byte 0\\n\"\n";  // the symbol stays valid when the page is empty
  cpp += "    \".popsection\\n\");\n\n";
  cpp += "extern \"C\" const unsigned char quarnel_embedded_asset_streams[];\n\n";
  cpp += "namespace quarnel::shell {\nnamespace {\n\n";
  cpp += "constexpr Displacement kDisplacements[] = {\n";
  for (const auto& d : assets.displacements) cpp += fmt::format("    {{{}u, {}u}},\n", d.d1, d.d2);
  cpp += "};\n\n";
  cpp += "const AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < assets.rows.size(); ++i) {
    const auto& r = assets.rows[i];
    cpp += fmt::format("    {{{}, {{quarnel_embedded_asset_streams + {}, {}}}, {}}},\n", literal(r.path), offsets[i],
                       r.stream.size(), r.original_size);
  }
  cpp += "};\n\n";
  const auto hash_list = [&](std::string_view name, const std::vector<std::string>& list) {
    cpp += fmt::format("constexpr ScriptHash {}[] = {{\n", name);
    for (const auto& h : list) cpp += fmt::format("    {{HashKind::script, {}}},\n", literal(h));
    if (list.empty()) cpp += "    {HashKind::script, {}},\n";  // arrays cannot be empty
    cpp += "};\n";
  };
  hash_list("kGlobalHashes", assets.global_hashes);
  for (std::size_t i = 0; i < assets.page_hashes.size(); ++i)
    hash_list(fmt::format("kPageHashes{}", i), assets.page_hashes[i].second);
  cpp += "\nconstexpr PageScriptHashes kPages[] = {\n";
  for (std::size_t i = 0; i < assets.page_hashes.size(); ++i)
    cpp += fmt::format("    {{{}, kPageHashes{}}},\n", literal(assets.page_hashes[i].first), i);
  if (assets.page_hashes.empty()) cpp += "    {{}, {}},\n";
  cpp += "};\n\n";
  cpp += fmt::format(
      "const AssetTable kTable(AssetTableParts{{{}ull, kDisplacements, kEntries, "
      "std::span<const ScriptHash>(kGlobalHashes).first({}), std::span<const PageScriptHashes>(kPages).first({})}});\n\n",
      assets.key, assets.global_hashes.size(), assets.page_hashes.size());
  cpp += "}  // namespace\n\nconst AssetTable& embedded_asset_table() { return kTable; }\n\n}  // namespace quarnel::shell\n";
  return write_if_changed(out_dir / "embedded_assets.cpp", cpp);
}

namespace {

std::uint32_t le(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

common::Result<std::vector<std::uint8_t>> ico_image_rgba(std::string_view ico, std::uint32_t size) {
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return common::fail("not an icon file");
  const std::uint32_t count = le(ico, 4, 2);
  if (ico.size() < 6 + 16ull * count) return common::fail("icon directory cut short");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16ull * i;
    const std::uint32_t w = le(ico, e, 1) == 0 ? 256 : le(ico, e, 1);
    const std::uint32_t h = le(ico, e + 1, 1) == 0 ? 256 : le(ico, e + 1, 1);
    if (w != size || h != size) continue;
    const std::uint64_t length = le(ico, e + 8, 4), offset = le(ico, e + 12, 4);
    if (offset + length > ico.size()) return common::fail("icon image outside the file");
    const std::string_view img = ico.substr(offset, length);
    if (img.size() < 40 || le(img, 0, 4) != 40) return common::fail("icon image is not an uncompressed bitmap");
    const auto bmp_w = static_cast<std::int32_t>(le(img, 4, 4));
    const auto bmp_h = static_cast<std::int32_t>(le(img, 8, 4));
    if (bmp_w != static_cast<std::int32_t>(size) || bmp_h != static_cast<std::int32_t>(2 * size) ||
        le(img, 14, 2) != 32 || le(img, 16, 4) != 0)
      return common::fail("icon image is not a 32-bit uncompressed bitmap of its size");
    const std::uint64_t pixels = 4ull * size * size;
    if (img.size() < 40 + pixels) return common::fail("icon image cut short");
    std::vector<std::uint8_t> rgba(pixels);
    for (std::uint32_t y = 0; y < size; ++y) {
      const std::size_t src_row = 40 + 4ull * size * (size - 1 - y);  // bottom row first
      for (std::uint32_t x = 0; x < size; ++x) {
        const std::size_t s = src_row + 4ull * x;
        const std::size_t d = 4ull * (y * size + x);
        rgba[d] = static_cast<std::uint8_t>(img[s + 2]);
        rgba[d + 1] = static_cast<std::uint8_t>(img[s + 1]);
        rgba[d + 2] = static_cast<std::uint8_t>(img[s]);
        rgba[d + 3] = static_cast<std::uint8_t>(img[s + 3]);
      }
    }
    return rgba;
  }
  return common::fail(fmt::format("the icon file has no {0} x {0} image", size));
}

common::Result<void> write_icon_source(std::span<const std::uint8_t> rgba, std::uint32_t size,
                                       const std::filesystem::path& out) {
  std::string cpp = "// Generated by quarnel-assetgen from the application's icon file; do not edit.\n";
  cpp += "#include \"shell/app_context.h\"\n\nnamespace quarnel::shell {\nnamespace {\n\n";
  cpp += "constexpr std::uint8_t kIcon[] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) cpp += fmt::format("{}{}", i % 16 == 0 ? "\n    " : " ", rgba[i]) + ",";
  cpp += "\n};\n\n}  // namespace\n\n";
  cpp += fmt::format("RgbaIcon default_window_icon() {{ return RgbaIcon{{{0}, {0}, kIcon}}; }}\n\n", size);
  cpp += "}  // namespace quarnel::shell\n";
  std::error_code ec;
  std::filesystem::create_directories(out.parent_path(), ec);
  return write_if_changed(out, cpp);
}

}  // namespace quarnel::assetgen
