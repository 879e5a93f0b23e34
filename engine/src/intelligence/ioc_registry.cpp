#include "intelligence/ioc_registry.h"

#include <algorithm>
#include <array>
#include <functional>

#include "common/ascii.h"
#include "common/hash_mix.h"
#include "core/address.h"
#include "intelligence/ioc_registry_state.h"

namespace quarnel::intelligence {

namespace registry_detail {

std::uint64_t ip_key_hash(const IpAddress& a) noexcept {
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | a.bytes[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | a.bytes[i];
  return common::mix64(hi ^ common::mix64(lo ^ (a.is_v6() ? 0x9E3779B97F4A7C15ull : 0)));
}

std::uint64_t text_key_hash(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

// What an index costs per filing.
static_assert(sizeof(IndexRef) == 12);

namespace {

constexpr std::array<IocKeyKind, 4> kKinds{IocKeyKind::Ip, IocKeyKind::Domain, IocKeyKind::Ja4, IocKeyKind::Sha256};

// Entries of one store of direct filings.
constexpr std::size_t kDirectStoreEntries = 64;

std::size_t shard_index(std::uint64_t hash) noexcept { return common::mix64(hash) % IocRegistry::kShards; }

ShardSet& index_of(Indexes& indexes, IocKeyKind kind) noexcept {
  switch (kind) {
    case IocKeyKind::Ip: return indexes.by_ip;
    case IocKeyKind::Domain: return indexes.by_domain;
    case IocKeyKind::Ja4: return indexes.by_ja4;
    case IocKeyKind::Sha256: break;
  }
  return indexes.by_sha256;
}

std::uint64_t key_hash(const IocStore& store, std::size_t item, IocKeyKind kind) noexcept {
  return kind == IocKeyKind::Ip ? ip_key_hash(store.ip_key(item)) : text_key_hash(store.text_key(item, kind));
}

ShardSet empty_shards() {
  ShardSet set;
  set.reserve(IocRegistry::kShards);
  for (std::size_t i = 0; i < IocRegistry::kShards; ++i) set.push_back(std::make_shared<const Shard>());
  return set;
}

bool by_tag(const IndexRef& a, const IndexRef& b) noexcept { return a.tag < b.tag; }

std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash); }

// A filing and the shard it goes to.
struct Filing {
  std::size_t shard;
  IndexRef ref;
};
Filing filing(std::uint64_t hash, std::size_t store, std::size_t item) noexcept {
  return {shard_index(hash), IndexRef{tag_of(hash), static_cast<std::uint32_t>(store), static_cast<std::uint32_t>(item)}};
}

// Copy-on-write of the one shard `f` goes to, with its ref after every
// filing of its tag.
void insert_cow(ShardSet& set, const Filing& f) {
  const IndexRef& ref = f.ref;
  auto& slot = set[f.shard];
  const auto& refs = slot->refs;
  auto copy = std::make_shared<Shard>();
  copy->refs.reserve(refs.size() + 1);
  const auto at = std::upper_bound(refs.begin(), refs.end(), ref, by_tag);
  copy->refs.insert(copy->refs.end(), refs.begin(), at);
  copy->refs.push_back(ref);
  copy->refs.insert(copy->refs.end(), at, refs.end());
  copy->index_buckets();
  slot = std::move(copy);
}

bool key_equals(const IocStore& store, std::size_t item, const IpAddress& key) noexcept {
  return store.ip_key(item) == key;
}
template <IocKeyKind Kind>
bool key_equals(const IocStore& store, std::size_t item, std::string_view key) noexcept {
  return store.text_key(item, Kind) == key;
}

}  // namespace

void Shard::index_buckets() {
  bits = 0;
  while (bits < 24 && (std::size_t{4} << bits) < refs.size()) ++bits;
  starts.assign((std::size_t{1} << bits) + 1, 0);
  for (const IndexRef& r : refs) ++starts[bucket(r.tag) + 1];
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
}

Indexes build_indexes(std::vector<std::shared_ptr<const IocStore>> stores, std::uint64_t now_secs,
                      std::vector<std::uint64_t>& filed) {
  filed.assign(stores.size(), 0);
  // Two passes: count each shard's filings, then fill shards of exactly
  // that size; a shard grown by doubling would hold spare room and, while
  // it moved, two copies.
  std::array<std::array<std::size_t, IocRegistry::kShards>, kKinds.size()> counts{};
  const auto each_filing = [&](auto&& fn) {
    for (std::size_t s = 0; s < stores.size(); ++s) {
      const IocStore& store = *stores[s];
      for (std::size_t i = 0; i < store.size(); ++i) {
        if (store.expired(i, now_secs)) continue;
        for (std::size_t k = 0; k < kKinds.size(); ++k)
          if (store.has_key(i, kKinds[k])) fn(k, filing(key_hash(store, i, kKinds[k]), s, i));
      }
    }
  };
  each_filing([&](std::size_t k, const Filing& f) { ++counts[k][f.shard]; });
  std::array<std::vector<std::shared_ptr<Shard>>, kKinds.size()> building;
  for (std::size_t k = 0; k < kKinds.size(); ++k)
    for (std::size_t i = 0; i < IocRegistry::kShards; ++i) {
      building[k].push_back(std::make_shared<Shard>());
      building[k].back()->refs.reserve(counts[k][i]);
    }
  each_filing([&](std::size_t k, const Filing& f) {
    building[k][f.shard]->refs.push_back(f.ref);
    ++filed[f.ref.store];
  });
  Indexes out;
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    for (auto& shard : building[k]) {
      std::stable_sort(shard->refs.begin(), shard->refs.end(), by_tag);
      shard->index_buckets();
    }
    index_of(out, kKinds[k]) = ShardSet(building[k].begin(), building[k].end());
  }
  out.stores = std::move(stores);
  return out;
}

std::uint64_t now_ms(const common::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Indexes empty_indexes() {
  Indexes out;
  out.by_ip = empty_shards();
  out.by_domain = empty_shards();
  out.by_ja4 = empty_shards();
  out.by_sha256 = empty_shards();
  return out;
}

}  // namespace registry_detail

using namespace registry_detail;

IocRegistry::State::State(FeedList initial_feeds, IocRegistryOptions opts)
    : options(std::move(opts)),
      indexes(std::make_shared<const Indexes>(empty_indexes())),
      feeds(std::make_shared<const FeedList>(std::move(initial_feeds))) {
  if (!options.clock) options.clock = common::system_clock();
  if (!options.fetch.clock) options.fetch.clock = options.clock;
}

IocRegistry new_ioc_registry(FeedList feeds, IocRegistryOptions options) {
  return IocRegistry(std::make_shared<IocRegistry::State>(std::move(feeds), std::move(options)));
}

std::size_t IocRegistry::index_entry(const IocEntry& entry) const {
  if (!entry.ip && !entry.domain && !entry.ja4 && !entry.sha256) return 0;
  std::lock_guard lock(state_->write_mu);
  Indexes next = *state_->indexes.load();
  // The entry joins a copy of the open store of direct filings (items keep
  // their places, so the filings into it stay valid), or starts a new one.
  // Small stores keep each filing's copy short; sharing them keeps the
  // list of stores, copied by every filing, short too.
  const bool join = next.direct_open && next.stores.back()->size() < kDirectStoreEntries;
  IocStoreBuilder builder = join ? IocStoreBuilder(*next.stores.back()) : IocStoreBuilder();
  builder.add(IocEntry(entry));
  auto store = std::make_shared<const IocStore>(builder.finish());
  if (join)
    next.stores.back() = store;
  else
    next.stores.push_back(store);
  next.direct_open = true;
  const std::size_t store_index = next.stores.size() - 1;
  const std::size_t item = store->size() - 1;
  std::size_t n = 0;
  for (const IocKeyKind kind : kKinds)
    if (store->has_key(item, kind))
      insert_cow(index_of(next, kind), filing(key_hash(*store, item, kind), store_index, item)), ++n;
  state_->indexes.store(std::make_shared<const Indexes>(std::move(next)));
  return n;
}

template <auto Index, IocKeyKind Kind, typename Key>
std::optional<IocMatches> IocRegistry::lookup(const Key& key) const {
  std::uint64_t hash = 0;
  if constexpr (Kind == IocKeyKind::Ip)
    hash = ip_key_hash(key);
  else
    hash = text_key_hash(key);
  auto ref = state_->indexes.acquire();
  const Indexes& indexes = *ref;
  const Shard& shard = *((indexes.*Index)[shard_index(hash)]);
  const std::uint32_t tag = tag_of(hash);
  const std::size_t b = shard.bucket(tag);
  auto first = shard.refs.begin() + shard.starts[b];
  auto bucket_end = shard.refs.begin() + shard.starts[b + 1];
  while (first != bucket_end && first->tag < tag) ++first;
  auto last = first;
  while (last != bucket_end && last->tag == tag) ++last;
  const auto matches = [&](const IndexRef& r) {
    if constexpr (Kind == IocKeyKind::Ip)
      return key_equals(*indexes.stores[r.store], r.item, key);
    else
      return key_equals<Kind>(*indexes.stores[r.store], r.item, key);
  };
  // Counted first, so the list is allocated once and exactly.
  const auto count = static_cast<std::size_t>(std::count_if(first, last, matches));
  if (count == 0) return std::nullopt;
  IocList out;
  out.reserve(count);
  for (auto it = first; it != last; ++it)
    if (matches(*it)) out.push_back(indexes.stores[it->store]->entry(it->item));
  return IocMatches(std::move(out));
}

std::optional<IocMatches> IocRegistry::lookup_ip(const IpAddress& address) const {
  return lookup<&Indexes::by_ip, IocKeyKind::Ip>(address);
}
std::optional<IocMatches> IocRegistry::lookup_domain(std::string_view domain) const {
  return lookup<&Indexes::by_domain, IocKeyKind::Domain>(domain);
}
std::optional<IocMatches> IocRegistry::lookup_ja4(std::string_view ja4) const {
  return lookup<&Indexes::by_ja4, IocKeyKind::Ja4>(ja4);
}
std::optional<IocMatches> IocRegistry::lookup_sha256(std::string_view sha256) const {
  return lookup<&Indexes::by_sha256, IocKeyKind::Sha256>(sha256);
}

std::uint64_t IocRegistry::entry_count() const noexcept { return state_->entry_count.load(std::memory_order_acquire); }

std::uint64_t IocRegistry::last_refresh_ms() const noexcept {
  return state_->last_refresh_ms.load(std::memory_order_acquire);
}

std::shared_ptr<const FeedList> IocRegistry::feeds() const { return state_->feeds.load(std::memory_order_acquire); }

const IocRegistryOptions& IocRegistry::options() const noexcept { return state_->options; }

IocList IocRegistry::custom_entries() const {
  return *state_->custom.lock();
}

void IocRegistry::insert_custom_indicator(const IndicatorValue& value, std::string_view threat_type,
                                          std::string_view malware) const {
  const common::Clock& clock = *state_->options.clock;
  IocEntry entry;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, IpAddress>) entry.ip = v;
        if constexpr (std::is_same_v<V, IndicatorDomain>) entry.domain = core::unicode_lower(v.text);
        if constexpr (std::is_same_v<V, IndicatorJa4>) entry.ja4 = v.text;
        if constexpr (std::is_same_v<V, IndicatorSha256>) entry.sha256 = core::unicode_lower(v.text);
      },
      value);
  const std::int64_t secs = clock.wall_ns() / 1'000'000'000;
  entry.first_seen = utc_day_text(secs < 0 ? 0 : secs);
  entry.last_seen = entry.first_seen;
  entry.threat_type = threat_type;
  entry.malware = malware;
  entry.source = "custom";
  entry.confidence = 80;

  // The duplicate check, the filing and the append form one critical
  // section, so two concurrent insertions of one value add it once.
  auto custom = state_->custom.lock();
  for (const auto& e : *custom)
    if (e.ip == entry.ip && e.domain == entry.domain && e.ja4 == entry.ja4 && e.sha256 == entry.sha256) return;
  const std::size_t filed = index_entry(entry);
  if (filed == 0) return;
  custom->push_back(std::move(entry));
  state_->entry_count.fetch_add(filed, std::memory_order_acq_rel);
  state_->last_refresh_ms.store(now_ms(clock), std::memory_order_release);
}

namespace {

// Replaces the feed list by a copy without the feeds named `lowered` (ASCII
// lower case), with `added` at the end when given; retried until no other
// writer intervened. Returns how many feeds were left out.
std::size_t exchange_feed_list(std::atomic<std::shared_ptr<const FeedList>>& cell, const std::string& lowered,
                               const FeedConfig* added) {
  auto current = cell.load(std::memory_order_acquire);
  for (;;) {
    auto next = std::make_shared<FeedList>();
    next->reserve(current->size() + 1);
    for (const auto& f : *current)
      if (common::ascii_lowercase(f.name) != lowered) next->push_back(f);
    const std::size_t dropped = current->size() - next->size();
    if (added) next->push_back(*added);
    std::shared_ptr<const FeedList> published = std::move(next);
    if (cell.compare_exchange_strong(current, published, std::memory_order_acq_rel, std::memory_order_acquire))
      return dropped;
  }
}

}  // namespace

bool is_builtin_feed_name(std::string_view name) {
  const std::string lowered = common::ascii_lowercase(name);
  return lowered == common::ascii_lowercase(kFeodoTrackerFeedName) ||
         lowered == common::ascii_lowercase(kThreatFoxFeedName);
}

common::Result<void> register_custom_feed(const IocRegistry& registry, FeedConfig feed) {
  if (is_builtin_feed_name(feed.name))
    return common::fail("that name is reserved for a built-in feed and cannot be overwritten");
  (void)exchange_feed_list(registry.state_->feeds, common::ascii_lowercase(feed.name), &feed);
  return {};
}

std::size_t remove_custom_feed(const IocRegistry& registry, std::string_view name) {
  return exchange_feed_list(registry.state_->feeds, common::ascii_lowercase(name), nullptr);
}

}  // namespace quarnel::intelligence
