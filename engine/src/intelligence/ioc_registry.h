// IocRegistry: every threat indicator the firewall knows, looked up by the
// flow matching on the packet path.
//
// The entries themselves live in compact stores (ioc_store.h): one per feed,
// shared with the refresh's last good lists, one for the operator
// indicators, and small ones for the entries filed directly. Four indexes (address, lower-case
// domain, JA4 text, lower-case SHA-256) refer into them: each index is split
// into shards, and a shard is one flat array of (key hash tag, store,
// entry) sorted by tag, entries of one key in filing order, with a small
// directory into it by the tag's top bits. The stores and the
// four indexes together form one immutable snapshot published through a
// SwapCell. A lookup takes the snapshot with one atomic add, finds its key's
// tag in one shard through the directory, compares the keys of the few entries there
// and builds the matching entries into one list sized exactly: no lock, and
// it never waits for a writer. Writers (operator insertions, the refresh)
// are serialised by one mutex and publish a new snapshot copy-on-write: an
// insertion copies only the shards it touches and shares the rest, a
// refresh builds every shard afresh and swaps all four indexes in at once,
// operator indicators included, so a lookup sees either the old registry or
// the new one whole, never a half-filled one.
//
// Operator indicators (`insert_custom_indicator`) are kept in their own
// list, which survives every refresh and is filed again into each rebuild.
// Lock order: the operator list's mutex before the writers' mutex.
//
// The handle is cheap to copy; copies share the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/swap_cell.h"
#include "intelligence/feed_config.h"
#include "intelligence/feed_fetch.h"
#include "intelligence/ioc_entry.h"
#include "intelligence/ioc_store.h"

namespace quarnel::intelligence {

using FeedList = std::vector<FeedConfig>;

namespace registry_detail {

std::uint64_t ip_key_hash(const IpAddress& a) noexcept;
std::uint64_t text_key_hash(std::string_view s) noexcept;

// One filing: entry `item` of store `store`, under a key whose hash has
// `tag` as its low 32 bits (the shard comes from the whole hash).
struct IndexRef {
  std::uint32_t tag;
  std::uint32_t store;
  std::uint32_t item;
};
// The filings of one shard, sorted by tag (equal tags in filing order),
// with a directory of buckets by the tag's top `bits` bits: bucket b holds
// refs[starts[b], starts[b + 1]). About four filings share a bucket, so a
// lookup reads the directory and one or two cache lines of filings.
struct Shard {
  std::vector<IndexRef> refs;
  std::vector<std::uint32_t> starts{0, 0};
  std::uint8_t bits = 0;

  std::size_t bucket(std::uint32_t tag) const noexcept { return bits == 0 ? 0 : tag >> (32 - bits); }
  // Sets up the directory of `refs` (sorted).
  void index_buckets();
};
using ShardSet = std::vector<std::shared_ptr<const Shard>>;

// One published state: the stores and the four indexes into them.
struct Indexes {
  std::vector<std::shared_ptr<const IocStore>> stores;
  // The last store holds direct filings (index_entry) and takes more until
  // it is full.
  bool direct_open = false;
  ShardSet by_ip;
  ShardSet by_domain;
  ShardSet by_ja4;
  ShardSet by_sha256;
};

}  // namespace registry_detail

// The entries filed under one key, in filing order: a copy built at the
// lookup, independent of later refreshes.
class IocMatches {
 public:
  std::span<const IocEntry> entries() const noexcept { return {list_.data(), list_.size()}; }
  std::size_t size() const noexcept { return list_.size(); }
  const IocEntry& operator[](std::size_t i) const noexcept { return list_[i]; }
  auto begin() const noexcept { return list_.begin(); }
  auto end() const noexcept { return list_.end(); }
  IocList to_vector() const { return list_; }

 private:
  friend class IocRegistry;
  explicit IocMatches(IocList list) : list_(std::move(list)) {}
  IocList list_;
};

// An operator indicator, already classified.
struct IndicatorDomain {
  std::string text;
};
struct IndicatorJa4 {
  std::string text;
};
struct IndicatorSha256 {
  std::string text;
};
using IndicatorValue = std::variant<IpAddress, IndicatorDomain, IndicatorJa4, IndicatorSha256>;

struct IocRegistryOptions {
  // Dates of operator indicators, last_refresh_ms, expiry.
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  // How the refresh fetches feeds (resolver, screening policy, trust).
  FetchEnvironment fetch;
};

struct RefreshOutcome;

class IocRegistry {
 public:
  static constexpr std::size_t kShards = 64;

  // Filed copies of `entry` under each key it has (address, domain, JA4,
  // SHA-256, keys used as stored); the number of lists it went into (0-4).
  // Does not change entry_count.
  std::size_t index_entry(const IocEntry& entry) const;

  // Exact-key lookups; none when nothing is filed under the key.
  std::optional<IocMatches> lookup_ip(const IpAddress& address) const;
  std::optional<IocMatches> lookup_domain(std::string_view domain) const;
  std::optional<IocMatches> lookup_ja4(std::string_view ja4) const;
  std::optional<IocMatches> lookup_sha256(std::string_view sha256) const;

  std::uint64_t entry_count() const noexcept;
  std::uint64_t last_refresh_ms() const noexcept;

  // The current feed list: a snapshot that later registrations do not change.
  std::shared_ptr<const FeedList> feeds() const;

  // Adds one operator indicator (domains and hashes lower-cased, "custom",
  // confidence 80, dated today). An indicator equal to one the operator
  // already added is dropped; the check and the filing form one critical
  // section, so concurrent equal insertions add it once.
  void insert_custom_indicator(const IndicatorValue& value, std::string_view threat_type,
                               std::string_view malware) const;

  // The operator indicators in insertion order.
  IocList custom_entries() const;

  const IocRegistryOptions& options() const noexcept;

  // The shared state (ioc_registry_state.h); for the registry's own files
  // and its benchmarks.
  struct State;
  static State& state_of(const IocRegistry& registry) noexcept { return *registry.state_; }

 private:
  template <auto Index, IocKeyKind Kind, typename Key>
  std::optional<IocMatches> lookup(const Key& key) const;
  friend IocRegistry new_ioc_registry(FeedList feeds, IocRegistryOptions options);
  friend common::Result<void> register_custom_feed(const IocRegistry& registry, FeedConfig feed);
  friend std::size_t remove_custom_feed(const IocRegistry& registry, std::string_view name);
  friend Task<RefreshOutcome> refresh_ioc_registry(IocRegistry registry);
  explicit IocRegistry(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

IocRegistry new_ioc_registry(FeedList feeds, IocRegistryOptions options = {});

// Adds `feed` to the feed list, or replaces the feed whose name is equal
// ignoring ASCII case (the replacement goes to the end). The built-in names
// are refused with "that name is reserved for a built-in feed and cannot be
// overwritten".
common::Result<void> register_custom_feed(const IocRegistry& registry, FeedConfig feed);

// True for the two built-in feeds' names, ASCII case ignored.
bool is_builtin_feed_name(std::string_view name);

// Takes every feed whose name equals `name` ignoring ASCII case out of the
// feed list, by the same copy-on-write exchange as the registration; the
// indicators already loaded from it stay. Returns how many went. The
// built-in names are the caller's to refuse.
std::size_t remove_custom_feed(const IocRegistry& registry, std::string_view name);

}  // namespace quarnel::intelligence
