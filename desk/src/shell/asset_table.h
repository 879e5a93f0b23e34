// The web user interface compiled into quarnel-desk, and the rules by which
// a page request is answered from it.
//
// Every file of the built page is one brotli stream in constant data; a
// perfect-hash map over the paths (asset_hash.h) finds the one candidate row
// for a path, so a lookup is one hash, one comparison and one decompression.
// The table itself caches nothing; a server that answers many clients keeps
// an AssetCache beside it, which decompresses each entry at most once.
// Beside the entries the table carries the script hashes the page's content
// security policy admits: one for every script file, and per HTML page the
// hashes of its inline scripts.
//
// The table is a view over data that outlives it: the generated table in the
// program image, or a table a test generated in memory.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_hash.h"

namespace quarnel::shell {

// How much of the content its type is told from (asset_mime).
inline constexpr std::size_t kAssetSniffBytes = 64;

struct AssetEntry {
  std::string_view path;  // "/index.html": leading "/", "/" separators, case-sensitive
  std::span<const std::uint8_t> data;  // one complete brotli stream
  std::uint64_t original_size = 0;     // decompressed length
};

enum class HashKind : std::uint8_t { script, style };

// "'sha256-<standard Base64 of the digest>'", 53 characters.
struct ScriptHash {
  HashKind kind = HashKind::script;
  std::string_view source;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const ScriptHash> hashes;
};

struct AssetTableParts {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const AssetEntry> entries;  // in row order
  std::span<const ScriptHash> global_hashes;
  std::span<const PageScriptHashes> page_hashes;
};

class AssetTable {
 public:
  constexpr explicit AssetTable(AssetTableParts parts) : parts_(parts) {}

  // The row holding `path`, or none.
  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of `path`; none when the path is not in the table
  // or its stream does not decompress to its recorded length.
  std::optional<std::string> get(std::string_view path) const;
  // The global list followed by `page`'s own list.
  std::vector<std::string_view> script_hashes_for(std::string_view page) const;

  std::span<const AssetEntry> entries() const { return parts_.entries; }
  std::span<const ScriptHash> global_hashes() const { return parts_.global_hashes; }
  std::span<const PageScriptHashes> page_hashes() const { return parts_.page_hashes; }

 private:
  AssetTableParts parts_;
};

// The decompressed entries of one table, each decompressed at most once and
// then shared, read-only, by every answer that sends it: any number of
// readers of the largest file cost one copy of it, however many come at
// once or go away before their answer. What is decompressed stays for the
// program's life (the whole page is a few tens of MB). Thread-safe.
class AssetCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  explicit AssetCache(const AssetTable& table);
  const AssetTable& table() const { return table_; }

  // None while `entry` (a row of the table) has not been decompressed yet;
  // then its bytes, or null when its stream does not decompress.
  std::optional<Bytes> peek(const AssetEntry& entry) const;
  // Decompresses `entry` on the first call; later calls, and calls that
  // come meanwhile (they wait for the first), get the same bytes.
  Bytes load(const AssetEntry& entry);

  // The first kAssetSniffBytes of the content (what its type is told from),
  // once known from a load or a sniff; none before.
  std::optional<std::string_view> first_bytes(const AssetEntry& entry) const;
  // Decompresses the first bytes alone, once (a window of the stream at
  // most, never the whole of a large file).
  void sniff(const AssetEntry& entry);

 private:
  struct Slot {
    std::once_flag once;
    std::atomic<bool> done{false};
    Bytes bytes;
    std::once_flag sniff_once;
    std::atomic<bool> sniffed{false};
    std::string first;
  };
  Slot& slot_of(const AssetEntry& entry) const;

  const AssetTable& table_;
  std::unique_ptr<Slot[]> slots_;
};

// The table compiled into the program (generated at build time from the
// built web user interface). Defined by the generated asset library.
const AssetTable& embedded_asset_table();

// ---- serving -------------------------------------------------------------------

inline constexpr std::string_view kCspHeader = "Content-Security-Policy";
inline constexpr std::string_view kAssetNotFound = "asset not found: ";

struct AssetAnswer {
  bool found = false;
  std::string path;  // the entry served; when not found, the decoded request path
  std::string mime;
  std::optional<std::string> policy;  // the Content-Security-Policy value (HTML answers only)
  std::string body;  // the entry's bytes, or "asset not found: <path>"
};

// The URL path with one trailing "/" removed and percent-escapes decoded; an
// escape that is not two hex digits stays as written.
std::string decode_asset_path(std::string_view url_path);

// The MIME type of an answer: from the content where it identifies itself
// (WebAssembly, PNG, JPEG, HTML; its first kAssetSniffBytes), else from the
// path's extension, else "application/octet-stream".
std::string_view asset_mime(std::string_view path, std::string_view content);

// The paths a request is answered from, in the order they are tried: the
// decoded path, then with ".html", then with "/index.html", then
// "/index.html".
std::array<std::string, 4> asset_candidates(std::string_view url_path);

// Whether an answer from `path` is a page: it carries the policy.
bool is_html_asset(std::string_view path);

// Answers one page request from the table: the decoded path, then the path
// with ".html", then with "/index.html", then "/index.html"; each miss is
// logged at debug level. HTML answers carry the policy with the global and
// the page's own script hashes. `url_path` is the request target's path
// (no query, no fragment).
AssetAnswer serve_asset(const AssetTable& table, std::string_view url_path);

}  // namespace quarnel::shell
