#include "intelligence/ioc_registry.h"

#include <functional>

#include "common/ascii.h"
#include "common/hash_mix.h"
#include "core/address.h"
#include "intelligence/ioc_registry_state.h"

namespace quarnel::intelligence {

namespace registry_detail {

std::size_t IpKeyHash::operator()(const IpAddress& a) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | a.bytes[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | a.bytes[i];
  return common::mix64(hi ^ common::mix64(lo ^ (a.is_v6() ? 0x9E3779B97F4A7C15ull : 0)));
}

std::size_t TextKeyHash::operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }

namespace {

template <typename Hash, typename Key>
std::size_t shard_index(const Key& key) noexcept {
  return common::mix64(Hash{}(key)) % IocRegistry::kShards;
}

template <typename Shard>
ShardSet<Shard> empty_shards() {
  ShardSet<Shard> set;
  set.reserve(IocRegistry::kShards);
  for (std::size_t i = 0; i < IocRegistry::kShards; ++i) set.push_back(std::make_shared<const Shard>());
  return set;
}

template <typename Shard, typename Map>
ShardSet<Shard> split(Map&& map) {
  std::vector<std::shared_ptr<Shard>> building;
  for (std::size_t i = 0; i < IocRegistry::kShards; ++i) building.push_back(std::make_shared<Shard>());
  for (auto& [key, list] : map)
    (*building[shard_index<typename Shard::hasher>(key)])[key] = std::move(list);
  return ShardSet<Shard>(building.begin(), building.end());
}

// Copy-on-write of the one shard `key` lives in, with `entry` appended.
template <typename Shard, typename Key>
void append_cow(ShardSet<Shard>& set, const Key& key, const IocEntry& entry) {
  auto& slot = set[shard_index<typename Shard::hasher>(key)];
  auto copy = std::make_shared<Shard>(*slot);
  auto it = copy->find(key);
  if (it == copy->end()) it = copy->emplace(typename Shard::key_type(key), IocList{}).first;
  it->second.push_back(entry);
  slot = std::move(copy);
}

template <typename Shard, typename Key>
const IocList* find_in(const ShardSet<Shard>& set, const Key& key) noexcept {
  const Shard& shard = *set[shard_index<typename Shard::hasher>(key)];
  auto it = shard.find(key);
  return it == shard.end() ? nullptr : &it->second;
}

}  // namespace

std::size_t stage_entry(Staged& staged, const IocEntry& entry) {
  std::size_t n = 0;
  if (entry.ip) staged.by_ip[*entry.ip].push_back(entry), ++n;
  if (entry.domain) staged.by_domain[*entry.domain].push_back(entry), ++n;
  if (entry.ja4) staged.by_ja4[*entry.ja4].push_back(entry), ++n;
  if (entry.sha256) staged.by_sha256[*entry.sha256].push_back(entry), ++n;
  return n;
}

Indexes shard_staged(Staged staged) {
  Indexes out;
  out.by_ip = split<IpShard>(std::move(staged.by_ip));
  out.by_domain = split<TextShard>(std::move(staged.by_domain));
  out.by_ja4 = split<TextShard>(std::move(staged.by_ja4));
  out.by_sha256 = split<TextShard>(std::move(staged.by_sha256));
  return out;
}

std::uint64_t now_ms(const common::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Indexes empty_indexes() {
  Indexes out;
  out.by_ip = empty_shards<IpShard>();
  out.by_domain = empty_shards<TextShard>();
  out.by_ja4 = empty_shards<TextShard>();
  out.by_sha256 = empty_shards<TextShard>();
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
  std::size_t n = 0;
  if (entry.ip) append_cow(next.by_ip, *entry.ip, entry), ++n;
  if (entry.domain) append_cow(next.by_domain, *entry.domain, entry), ++n;
  if (entry.ja4) append_cow(next.by_ja4, *entry.ja4, entry), ++n;
  if (entry.sha256) append_cow(next.by_sha256, *entry.sha256, entry), ++n;
  state_->indexes.store(std::make_shared<const Indexes>(std::move(next)));
  return n;
}

template <auto Index, typename Key>
std::optional<IocMatches> IocRegistry::lookup(const Key& key) const noexcept {
  auto ref = state_->indexes.acquire();
  const IocList* list = find_in((*ref).*Index, key);
  if (list == nullptr) return std::nullopt;
  return IocMatches(std::move(ref), list);
}

std::optional<IocMatches> IocRegistry::lookup_ip(const IpAddress& address) const noexcept {
  return lookup<&Indexes::by_ip>(address);
}
std::optional<IocMatches> IocRegistry::lookup_domain(std::string_view domain) const noexcept {
  return lookup<&Indexes::by_domain>(domain);
}
std::optional<IocMatches> IocRegistry::lookup_ja4(std::string_view ja4) const noexcept {
  return lookup<&Indexes::by_ja4>(ja4);
}
std::optional<IocMatches> IocRegistry::lookup_sha256(std::string_view sha256) const noexcept {
  return lookup<&Indexes::by_sha256>(sha256);
}

std::uint64_t IocRegistry::entry_count() const noexcept { return state_->entry_count.load(std::memory_order_acquire); }

std::uint64_t IocRegistry::last_refresh_ms() const noexcept {
  return state_->last_refresh_ms.load(std::memory_order_acquire);
}

std::shared_ptr<const FeedList> IocRegistry::feeds() const { return state_->feeds.load(std::memory_order_acquire); }

const IocRegistryOptions& IocRegistry::options() const noexcept { return state_->options; }

IocList IocRegistry::custom_entries() const {
  std::lock_guard lock(state_->custom_mu);
  return state_->custom;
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
  std::lock_guard lock(state_->custom_mu);
  for (const auto& e : state_->custom)
    if (e.ip == entry.ip && e.domain == entry.domain && e.ja4 == entry.ja4 && e.sha256 == entry.sha256) return;
  const std::size_t filed = index_entry(entry);
  if (filed == 0) return;
  state_->custom.push_back(std::move(entry));
  state_->entry_count.fetch_add(filed, std::memory_order_acq_rel);
  state_->last_refresh_ms.store(now_ms(clock), std::memory_order_release);
}

common::Result<void> register_custom_feed(const IocRegistry& registry, FeedConfig feed) {
  const std::string name = common::ascii_lowercase(feed.name);
  if (name == common::ascii_lowercase(kFeodoTrackerFeedName) || name == common::ascii_lowercase(kThreatFoxFeedName))
    return common::fail("that name is reserved for a built-in feed and cannot be overwritten");
  auto& cell = registry.state_->feeds;
  auto current = cell.load(std::memory_order_acquire);
  for (;;) {
    auto next = std::make_shared<FeedList>();
    next->reserve(current->size() + 1);
    for (const auto& f : *current)
      if (common::ascii_lowercase(f.name) != name) next->push_back(f);
    next->push_back(feed);
    std::shared_ptr<const FeedList> published = std::move(next);
    if (cell.compare_exchange_strong(current, published, std::memory_order_acq_rel, std::memory_order_acquire))
      return {};
  }
}

}  // namespace quarnel::intelligence
