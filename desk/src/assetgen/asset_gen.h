// The build step that turns the built web user interface (desk/ui's dist
// folder) into the asset table compiled into quarnel-desk.
//
// Every file becomes one row: its path relative to the folder ("/" separated,
// with a leading "/") and its bytes as one brotli stream with a 22-bit window.
// Beside the rows go the script hashes the page's content security policy
// admits (one per ".js" file, duplicates kept, and per HTML file the hashes of
// its inline scripts) and a perfect-hash map over the paths. The same sources
// always give the same output: files are taken in path order and the map's
// key is searched from a fixed start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "shell/asset_table.h"

namespace quarnel::assetgen {

inline constexpr int kBrotliWindowBits = 22;
// Measured on the page's 81 MB (two workers): quality 5 takes 10 s for 15.8 MB,
// 9 takes 31 s for 15.2 MB, 11 minutes more for a few percent. Decompression
// costs about the same at every quality, so the build takes the fast one.
inline constexpr int kDefaultBrotliQuality = 5;
// No file of the page comes near this; a larger one means a broken build.
inline constexpr std::uint64_t kMaxAssetBytes = 512ull << 20;

struct SourceFile {
  std::string path;  // "/assets/x.js"
  std::string bytes;
};

struct GeneratedRow {
  std::string path;
  std::vector<std::uint8_t> stream;
  std::uint64_t original_size = 0;
};

struct GeneratedAssets {
  std::uint64_t key = 0;
  std::vector<shell::Displacement> displacements;
  std::vector<GeneratedRow> rows;  // in row order
  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;  // by page path
};

// Every regular file under `dir`, in path order. Symbolic links and other
// special files are refused, so the table holds exactly what the build wrote.
common::Result<std::vector<SourceFile>> read_dist(const std::filesystem::path& dir);

// "'sha256-<Base64 of SHA-256(text)>'".
std::string script_hash_source(std::string_view text);

// The text between the tags of every script element without a "src"
// attribute, in document order (comments skipped).
std::vector<std::string_view> inline_script_texts(std::string_view html);

// The perfect-hash map: a key and one displacement pair per bucket such that
// every path lands in its own row. `rows_for` answers, per input path, its row.
struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<shell::Displacement> displacements;
  std::vector<std::uint32_t> rows_for;
};
common::Result<PerfectHash> build_perfect_hash(std::span<const std::string> paths);

common::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view bytes, int quality);

common::Result<GeneratedAssets> generate_assets(std::vector<SourceFile> files, int quality = kDefaultBrotliQuality);

// The generated table as a live AssetTable over the generator's own memory
// (what tests and the benchmark use). Keeps `assets` referenced: it must
// outlive the view.
struct TableView {
  std::vector<shell::AssetEntry> entries;
  std::vector<shell::ScriptHash> global;
  std::vector<std::vector<shell::ScriptHash>> page_lists;
  std::vector<shell::PageScriptHashes> pages;
  shell::AssetTable table{shell::AssetTableParts{}};
};
std::unique_ptr<TableView> view_of(const GeneratedAssets& assets);

// Writes `<out>/embedded_assets.bin` (every stream, back to back) and
// `<out>/embedded_assets.cpp` (the rows, hashes and map as constant data,
// the streams included from the .bin by the assembler). A file whose content
// would not change is left alone, so an unchanged page rebuilds nothing.
common::Result<void> write_sources(const GeneratedAssets& assets, const std::filesystem::path& out_dir);

// The `size` x `size` image of an icon file (.ico) as RGBA rows, top row
// first. Only 32-bit uncompressed bitmap images are read (what the icon set
// holds); anything else, or bytes that do not fit, is an error.
common::Result<std::vector<std::uint8_t>> ico_image_rgba(std::string_view ico, std::uint32_t size);

// `<out>`: a source file defining default_window_icon() over `rgba`.
common::Result<void> write_icon_source(std::span<const std::uint8_t> rgba, std::uint32_t size,
                                       const std::filesystem::path& out);

}  // namespace quarnel::assetgen
