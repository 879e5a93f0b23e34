// The remote block list: the hosts-format text it is written in, its
// installation with the guard against lists that parse to nothing, its
// on-disk cache, its download and the engine's periodic refresh with back-off.
//
// Downloads go through `BlocklistHttpClient` (the shared libcurl client of
// common/http): one GET per request
// with a 30-second limit, http and https only, no redirects followed (a list
// is fetched from the address configured, never from wherever a captive
// portal or a compromised mirror points), and the body capped at
// `kMaxBlocklistBodyBytes`, so a hostile or broken source cannot exhaust
// memory. A transfer runs on a thread of its own; the waiting task is never
// blocked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/http/http_client.h"
#include "common/result.h"
#include "dns/blocklist.h"

namespace quarnel::dns {

// Largest list body accepted from a source, and largest cache file read back.
inline constexpr std::size_t kMaxBlocklistBodyBytes = 64u << 20;

// Hosts-format text to a set of normalised names.
std::shared_ptr<const NameSet> parse_blocklist_text(std::string_view text);

// Installs `text` into the remote list and the cache file, or refuses a text
// that parses to no names (the list and the cache stay as they were).
// Returns the number of names installed.
common::Result<std::size_t> apply_blocklist_download(BlocklistResolver& resolver, std::string_view text,
                                                     std::string_view source_label);

// Reads the cache file back at start-up and installs what it holds; the
// number of names, or the read error (an absent file is ENOENT).
common::Result<std::size_t> restore_blocklist_cache(BlocklistResolver& resolver, const std::filesystem::path& path);

using HttpResponse = common::HttpResponse;

class BlocklistHttpClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{30'000};
    std::size_t max_body_bytes = kMaxBlocklistBodyBytes;
    // When set, every connection goes only to an address this accepts
    // (checked on the address being connected to, after resolution, so a
    // name that resolves to an internal address is refused too) and no
    // proxy is used. The engine sets `is_public_peer`.
    std::function<bool(int family, const std::uint8_t* address)> allow_peer{};
  };
  // Fails when libcurl cannot be initialised.
  static common::Result<std::shared_ptr<BlocklistHttpClient>> create(Options options);
  static common::Result<std::shared_ptr<BlocklistHttpClient>> create() { return create(Options{}); }

  // One blocking GET; any status is a response, transport failures are errors.
  common::Result<HttpResponse> get(const std::string& url) const;

  std::chrono::milliseconds timeout() const noexcept { return options_.timeout; }

  // The same on a thread of its own, awaited without blocking.
  Task<common::Result<HttpResponse>> fetch(std::string url) const;

 private:
  explicit BlocklistHttpClient(Options options) : options_(options) {}
  Options options_;
};

// The peer screen of list downloads: true only for public addresses
// (loopback, private, link-local, unique-local, reserved and cloud-metadata
// addresses refused, IPv4-mapped IPv6 judged as IPv4). `family` is AF_INET
// with 4 bytes or AF_INET6 with 16.
bool is_public_peer(int family, const std::uint8_t* address);

// The body as text: the Content-Type charset (UTF-8 when none), a byte-order
// mark taking precedence, malformed sequences replaced by U+FFFD.
std::string decode_http_body(const HttpResponse& response);
// The same, taking over the body when it is UTF-8 already.
std::string decode_http_body(HttpResponse&& response);

// GET, status check and decoding; every failure is logged ("Blocklist feed
// {}: {}") and yields nothing.
Task<std::optional<std::string>> download_blocklist_source(std::string url, std::shared_ptr<BlocklistHttpClient> client);

// The delay after the n-th consecutive failure (n >= 1).
std::chrono::seconds blocklist_backoff_delay(std::uint32_t failures, std::uint64_t interval_secs);

struct BlocklistRefreshOptions {
  // Waits the delay; true when the token fired first. Unset: a timer raced
  // against the token.
  std::function<Task<bool>(std::chrono::seconds delay, const common::CancellationToken& token)> wait;
};

// The engine's refresh task: first attempt 60 s after the start, then every
// interval, with back-off after failures. Ends when the token fires during a wait.
Task<void> run_blocklist_refresh(std::string url, common::CancellationToken cancel,
                                 std::shared_ptr<BlocklistResolver> resolver, std::uint64_t interval_secs,
                                 BlocklistRefreshOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
Task<void> run_blocklist_refresh(std::string url, common::CancellationToken cancel,
                                 std::shared_ptr<BlocklistResolver> resolver, std::uint64_t interval_secs);

}  // namespace quarnel::dns
