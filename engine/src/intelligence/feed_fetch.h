// Fetching one threat feed and parsing it into indicators.
//
// The download is guarded against server-side request forgery and DNS
// rebinding: the feed's host is refused when it is, or resolves only to,
// an internal or reserved address (every special range, and the mapped,
// NAT64 and 6to4 spellings of internal IPv4 addresses), and the connection
// is pinned to the screened addresses, so a second lookup cannot lead it
// elsewhere. The client follows no redirects, speaks only http and https,
// goes to the pinned addresses directly (no proxy), and caps every body at
// 64 MiB while it streams in, whatever the format. A status outside 2xx is
// a failed fetch: the caller keeps that feed's previous indicators instead
// of replacing them with the parse of an error page. URLs in error texts
// and logs have their user part and query masked (feeds carry API keys
// there); tokens are never part of a text.
//
// The blocking work (resolution, transfer, parsing) runs on a thread of its
// own; the calling task waits without blocking the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/task.h"
#include "intelligence/feed_config.h"
#include "intelligence/ioc_entry.h"
#include "intelligence/ioc_store.h"

namespace quarnel::intelligence {

template <typename T>
using Task = common::Task<T>;

inline constexpr std::string_view kIocFeedLogTarget = "quarnel_engine::intelligence::ioc_feed";
inline constexpr std::string_view kFeedUserAgent = "Quarnel-IOC-Fetcher/1.0";
inline constexpr std::size_t kFeedBodyCap = 67'108'864;

// The entries in feed order, or one error text.
using FetchResult = std::expected<IocList, std::string>;
// The same as one compact store (what the refresh keeps).
using StoreFetchResult = std::expected<std::shared_ptr<const IocStore>, std::string>;
// Nothing, or one error text; the entries went to a sink.
using ParseStatus = std::expected<void, std::string>;

using HostResolver = std::function<common::Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;

// The operating system's resolver; a bracketed IPv6 literal resolves to itself.
common::Result<std::vector<IpAddress>> system_feed_resolver(const std::string& host, std::uint16_t port);

struct FetchEnvironment {
  HostResolver resolve = system_feed_resolver;
  // Which addresses the screening refuses. Tests swap in a policy under
  // which loopback counts as outside; nothing else should.
  std::function<bool(const IpAddress&)> is_internal;  // unset: core::is_internal_or_reserved_address
  // Roots in PEM trusted instead of the system store: tests' own CA only.
  std::string ca_pem;
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  std::chrono::milliseconds timeout{30'000};
  // Set true to end every fetch in progress (the engine is stopping).
  std::shared_ptr<const std::atomic<bool>> abort;
};

Task<FetchResult> fetch_ioc_feed(FeedConfig feed, FetchEnvironment env);
// Default env: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
Task<FetchResult> fetch_ioc_feed(FeedConfig feed);

// The same, blocking the calling thread.
FetchResult fetch_ioc_feed_blocking(const FeedConfig& feed, const FetchEnvironment& env);
StoreFetchResult fetch_ioc_feed_store_blocking(const FeedConfig& feed, const FetchEnvironment& env);
// The same into `sink`; on an error the sink may hold part of the entries.
ParseStatus fetch_ioc_feed_into(const FeedConfig& feed, const FetchEnvironment& env, IocSink& sink);

// ---- parsers (the body already received and checked) ----------------------

// "%Y-%m-%d" of a Unix time in seconds, UTC.
std::string utc_day_text(std::int64_t unix_secs);

// Entries one feed may deliver. Bodies are capped, but a 64 MiB list of
// one-letter lines would still make tens of millions of entries of a few
// hundred bytes each. The parsers collect at most one past the cap, and a
// fetch that gets more fails (the feed keeps what it had).
inline constexpr std::size_t kMaxFeedEntries = 1'000'000;
// "{feed}: more than {cap} entries" when `entries` went past the cap.
std::optional<std::string> feed_entry_overflow(const IocList& entries, const FeedConfig& feed,
                                               std::size_t cap = kMaxFeedEntries);
std::optional<std::string> feed_entry_overflow(std::size_t count, const FeedConfig& feed,
                                               std::size_t cap = kMaxFeedEntries);

// The parsers take the cap as their last argument (tests use small ones).

IocList parse_feodo_csv(std::string_view body, const FeedConfig& feed, std::string_view day,
                        std::size_t cap = kMaxFeedEntries);
IocList parse_plain_ip_list(std::string_view body, const FeedConfig& feed, std::string_view day,
                            std::size_t cap = kMaxFeedEntries);
IocList parse_plain_domain_list(std::string_view body, const FeedConfig& feed, std::string_view day,
                                std::size_t cap = kMaxFeedEntries);
// Errors: "ThreatFox parse failed: {}" and "ThreatFox: missing data array".
FetchResult parse_threatfox_json(std::string_view body, const FeedConfig& feed, std::string_view day,
                                 std::size_t cap = kMaxFeedEntries);
// Errors: "MISP parse failed: {}" and "MISP: missing response.Attribute array".
FetchResult parse_misp_json(std::string_view body, const FeedConfig& feed, std::string_view day,
                            std::uint64_t now_secs, std::size_t cap = kMaxFeedEntries);

// The same parsers into a sink, which they empty first. The entries go in
// as the list versions return them.
void parse_feodo_csv(std::string_view body, const FeedConfig& feed, std::string_view day, IocSink& sink,
                     std::size_t cap = kMaxFeedEntries);
void parse_plain_ip_list(std::string_view body, const FeedConfig& feed, std::string_view day, IocSink& sink,
                         std::size_t cap = kMaxFeedEntries);
void parse_plain_domain_list(std::string_view body, const FeedConfig& feed, std::string_view day, IocSink& sink,
                             std::size_t cap = kMaxFeedEntries);
ParseStatus parse_threatfox_json(std::string_view body, const FeedConfig& feed, std::string_view day, IocSink& sink,
                                 std::size_t cap = kMaxFeedEntries);
ParseStatus parse_misp_json(std::string_view body, const FeedConfig& feed, std::string_view day,
                            std::uint64_t now_secs, IocSink& sink, std::size_t cap = kMaxFeedEntries);

// Decimal digits with an optional leading "+", at most 65535; else none.
std::optional<std::uint16_t> parse_feed_port(std::string_view text);

}  // namespace quarnel::intelligence
