// IocRegistry: every threat indicator the firewall knows, looked up by the
// flow matching on the packet path.
//
// Four indexes (address, lower-case domain, JA4 text, lower-case SHA-256)
// map a key to the list of entries filed under it, in filing order. Each
// index is split into shards; the four indexes together form one immutable
// snapshot published through a SwapCell. A lookup takes the snapshot with
// one atomic add, finds its key in one shard and hands back a view of the
// list: no lock, no allocation, and it never waits for a writer. Writers
// (operator insertions, the refresh) are serialised by one mutex and
// publish a new snapshot copy-on-write: an insertion copies only the shards
// it touches and shares the rest, a refresh builds every shard afresh and
// swaps all four indexes in at once, operator indicators included, so a
// lookup sees either the old registry or the new one whole, never a
// half-filled one.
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
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/swap_cell.h"
#include "intelligence/feed_config.h"
#include "intelligence/feed_fetch.h"
#include "intelligence/ioc_entry.h"

namespace quarnel::intelligence {

using FeedList = std::vector<FeedConfig>;

namespace registry_detail {

struct IpKeyHash {
  std::size_t operator()(const IpAddress& a) const noexcept;
};
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

using IpShard = std::unordered_map<IpAddress, IocList, IpKeyHash>;
using TextShard = std::unordered_map<std::string, IocList, TextKeyHash, std::equal_to<>>;

template <typename Shard>
using ShardSet = std::vector<std::shared_ptr<const Shard>>;

// One published state of the four indexes.
struct Indexes {
  ShardSet<IpShard> by_ip;
  ShardSet<TextShard> by_domain;
  ShardSet<TextShard> by_ja4;
  ShardSet<TextShard> by_sha256;
};

}  // namespace registry_detail

// The entries filed under one key, viewed in place. The view keeps the
// registry state it was read from alive: read it and let it go (a refresh
// cannot free that state while a view holds it).
class IocMatches {
 public:
  std::span<const IocEntry> entries() const noexcept { return {list_->data(), list_->size()}; }
  std::size_t size() const noexcept { return list_->size(); }
  const IocEntry& operator[](std::size_t i) const noexcept { return (*list_)[i]; }
  auto begin() const noexcept { return list_->begin(); }
  auto end() const noexcept { return list_->end(); }
  // A copy that outlives the view.
  IocList to_vector() const { return *list_; }

 private:
  friend class IocRegistry;
  IocMatches(common::SwapCell<registry_detail::Indexes>::Ref ref, const IocList* list)
      : ref_(std::move(ref)), list_(list) {}
  common::SwapCell<registry_detail::Indexes>::Ref ref_;
  const IocList* list_;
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

  std::optional<IocMatches> lookup_ip(const IpAddress& address) const noexcept;
  std::optional<IocMatches> lookup_domain(std::string_view domain) const noexcept;
  std::optional<IocMatches> lookup_ja4(std::string_view ja4) const noexcept;
  std::optional<IocMatches> lookup_sha256(std::string_view sha256) const noexcept;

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

  // The shared state (ioc_registry_state.h); for the registry's own files.
  struct State;

 private:
  template <auto Index, typename Key>
  std::optional<IocMatches> lookup(const Key& key) const noexcept;
  friend IocRegistry new_ioc_registry(FeedList feeds, IocRegistryOptions options);
  friend common::Result<void> register_custom_feed(const IocRegistry& registry, FeedConfig feed);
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

}  // namespace quarnel::intelligence
