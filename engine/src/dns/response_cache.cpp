#include "dns/response_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/hash_mix.h"

namespace quarnel::dns {

namespace {
constexpr std::int64_t kNsPerSec = 1'000'000'000;
}  // namespace

std::size_t ResponseCache::KeyHash::operator()(const KeyView& k) const noexcept {
  // Eight bytes a step (a name is mostly 20-40 bytes): each step is a
  // bijection of the state (xor, odd multiply, xor-shift), so no word can
  // wipe out what came before, and the finaliser spreads every bit over the
  // low bits the index probes with and the high ones that pick the shard.
  constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ull;
  const auto step = [](std::uint64_t h, std::uint64_t w) noexcept {
    h = (h ^ w) * kStep;
    return h ^ (h >> 32);
  };
  const std::size_t n = k.name.size();
  std::uint64_t h = (std::uint64_t{k.type} << 32) | n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, k.name.data() + i, sizeof w);
    h = step(h, w);
  }
  if (i < n) {
    std::uint64_t w = 0;
    std::memcpy(&w, k.name.data() + i, n - i);
    h = step(h, w);
  }
  return common::mix64(h);
}

ResponseCache::ResponseCache(std::shared_ptr<const common::Clock> clock, std::size_t shard_count)
    : clock_(std::move(clock)),
      shard_count_(std::bit_ceil(std::max<std::size_t>(shard_count, 1))),
      shards_(std::make_unique<Shard[]>(shard_count_)),
      heads_(std::make_unique<IndexHead[]>(shard_count_)) {}

std::size_t ResponseCache::shard_of(std::size_t hash) const noexcept {
  // The map and the index use the low bits of the same hash; the shard is
  // picked by high bits so the uses do not line up.
  return (hash >> 17) & (shard_count_ - 1);
}

void ResponseCache::refresh_head(const Shard& shard) noexcept {
  const auto slots = shard.index.slots();
  heads_[static_cast<std::size_t>(&shard - shards_.get())] =
      slots.empty() ? IndexHead{} : IndexHead{slots.data(), slots.size() - 1};
}

void ResponseCache::IndexSlot::set(const Entry* e) noexcept {
  entry = e;
  expiry_ns = e->expiry_ns;
  wire = e->wire.view();
  if (wire.size <= kInlineBytes && wire.size != 0) std::memcpy(inline_bytes.data(), wire.bytes, wire.size);
}

void ResponseCache::Shard::index_put(std::size_t hash, const Entry* entry) {
  // A replaced answer keeps its entry (and so its slot); its expiry and its
  // bytes move.
  const std::size_t pos = index.find(hash, [entry](const IndexSlot& s) { return s.entry == entry; });
  if (pos != Index::npos) {
    index.at(pos).set(entry);
  } else {
    index.insert(IndexSlot{hash, entry});
  }
}

void ResponseCache::Shard::index_erase(std::size_t hash, const Entry* entry) {
  const std::size_t pos = index.find(hash, [entry](const IndexSlot& s) { return s.entry == entry; });
  if (pos != Index::npos) index.erase_at(pos);
}

void ResponseCache::Shard::index_rebuild() {
  // Sized for what is left, so a shard that emptied gives its slots back.
  index = Index(map.size());
  for (const auto& [key, entry] : map) index.insert(IndexSlot{KeyHash{}(key), &entry});
}

ResponseCache::Key ResponseCache::make_key(const Name& name, RecordType type) {
  Key key{std::string(name.wire().size(), '\0'), static_cast<std::uint16_t>(type)};
  lowercase_wire(name.wire(), key.name.data());
  return key;
}

std::uint32_t ResponseCache::lifetime_secs(const Message& answer) {
  std::uint32_t life = kDefaultTtlSecs;
  if (!answer.answers.empty()) {
    for (const auto& rec : answer.answers) life = std::min(life, rec.ttl);
  } else {
    for (const auto& rec : answer.authorities) {
      if (rec.type != RecordType::SOA) continue;
      if (auto minimum = soa_minimum(rec)) life = *minimum;
      break;
    }
  }
  return std::clamp(life, kTtlFloorSecs, kTtlCeilingSecs);
}

bool ResponseCache::erase_counted(const Key& key) {
  const std::size_t hash = KeyHash{}(key);
  Shard& s = shard_for(hash);
  {
    std::unique_lock lock(mu_);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.index_erase(hash, &it->second);
    s.map.erase(it);
    refresh_head(s);
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  evictions_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<Message> ResponseCache::response_cache_get(const Name& name, RecordType type) {
  Key key = make_key(name, type);
  const std::int64_t now = clock_->mono_ns();
  std::optional<Message> copy;
  bool expired = false;
  {
    Shard& s = shard_for(KeyHash{}(key));
    std::shared_lock lock(mu_);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      if (now < it->second.expiry_ns) {
        copy = it->second.answer;
      } else {
        expired = true;
      }
    }
  }
  if (copy) {
    hits_.add();
    return copy;
  }
  if (expired) erase_counted(key);
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

std::size_t ResponseCache::inline_key_hash(const QueryView& query, char (&lowered)[kMaxNameWireLength]) noexcept {
  const std::string_view name = query.name_wire();
  lowercase_wire(name, lowered);
  return KeyHash{}(KeyView{std::string_view(lowered, name.size()), query.qtype});
}

ResponseCache::InlineBatch::InlineBatch(ResponseCache& cache) : cache_(cache), lock_(cache.mu_) {}

ResponseCache::InlineBatch::~InlineBatch() {
  if (hits_ != 0) cache_.hits_.add(hits_);
}

void ResponseCache::InlineBatch::prefetch(std::span<const QueryView> queries,
                                          std::span<std::size_t> hashes) const noexcept {
  const std::size_t n = std::min(queries.size(), hashes.size());
  for (std::size_t i = 0; i < n; ++i) {
    char lowered[kMaxNameWireLength];
    hashes[i] = inline_key_hash(queries[i], lowered);
    const IndexHead& head = cache_.head_for(hashes[i]);
    if (head.slots == nullptr) continue;
    const auto* slot = reinterpret_cast<const char*>(&head.slots[hashes[i] & head.mask]);
    __builtin_prefetch(slot);
    __builtin_prefetch(slot + 64);
  }
  // The home slot of each hash, when it holds that hash (the usual case: the
  // index is at most half full) and its answer is too large for the slot,
  // says where the stored bytes are. Nothing more is fetched otherwise.
  for (std::size_t i = 0; i < n; ++i) {
    const IndexHead& head = cache_.head_for(hashes[i]);
    if (head.slots == nullptr) continue;
    const IndexSlot& slot = head.slots[hashes[i] & head.mask];
    if (slot.entry == nullptr || slot.hash != hashes[i] || slot.wire.size <= IndexSlot::kInlineBytes) continue;
    __builtin_prefetch(slot.wire.bytes);
    __builtin_prefetch(slot.wire.bytes + slot.wire.size - 1);  // its last line, when the bytes straddle two
  }
}

std::optional<ResponseCache::InlineHit> ResponseCache::InlineBatch::answer(const QueryView& query, std::size_t hash,
                                                                           std::int64_t now_ns,
                                                                           std::span<std::uint8_t> out) noexcept {
  const IndexHead& head = cache_.head_for(hash);
  if (head.slots == nullptr) return std::nullopt;
  // The index's own probe (common/linear_probe.h), read through the head:
  // the run from the home slot up to the first empty one.
  for (std::size_t i = hash & head.mask;; i = (i + 1) & head.mask) {
    const IndexSlot& slot = head.slots[i];
    if (slot.entry == nullptr) return std::nullopt;
    if (slot.hash != hash || now_ns >= slot.expiry_ns) continue;
    // The fit checks the stored question against the query's (name ignoring
    // case, and type): another name with the same hash goes on probing.
    if (const std::size_t size = fit_wire_answer(slot.answer(), query, out); size != 0) {
      ++hits_;
      return InlineHit{size, slot.wire.rcode};
    }
  }
}

void ResponseCache::prefetch_inline(std::span<const QueryView> queries, std::span<std::size_t> hashes) noexcept {
  InlineBatch(*this).prefetch(queries, hashes);
}

std::optional<ResponseCache::InlineHit> ResponseCache::answer_inline(const QueryView& query, std::int64_t now_ns,
                                                                     std::span<std::uint8_t> out) {
  char lowered[kMaxNameWireLength];
  return answer_inline(query, inline_key_hash(query, lowered), now_ns, out);
}

std::optional<ResponseCache::InlineHit> ResponseCache::answer_inline(const QueryView& query, std::size_t hash,
                                                                     std::int64_t now_ns, std::span<std::uint8_t> out) {
  return InlineBatch(*this).answer(query, hash, now_ns, out);
}

void ResponseCache::response_cache_insert(const Name& name, RecordType type, const Message& answer) {
  if (answer.header.rcode != ResponseCode::NoError && answer.header.rcode != ResponseCode::NXDomain) return;
  if (entry_count() >= kPurgeThreshold) purge();
  const std::int64_t expiry = clock_->mono_ns() + std::int64_t{lifetime_secs(answer)} * kNsPerSec;
  // An answer the codec cannot write is kept for the message path alone; the
  // receive loop finds it unfittable and hands the query on.
  WireAnswer wire;
  if (auto w = make_wire_answer(answer)) wire = std::move(*w);
  Key key = make_key(name, type);
  const std::size_t hash = KeyHash{}(key);
  Shard& s = shard_for(hash);
  Entry entry{answer, std::move(wire), expiry};  // copied before the lock: writers hold up every lookup
  bool inserted;
  {
    std::unique_lock lock(mu_);
    auto [it, is_new] = s.map.insert_or_assign(std::move(key), std::move(entry));
    inserted = is_new;
    s.index_put(hash, &it->second);
    refresh_head(s);
  }
  if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
}

void ResponseCache::purge() {
  std::vector<std::pair<std::int64_t, Key>> all;
  all.reserve(entry_count());
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::shared_lock lock(mu_);
    for (const auto& [k, e] : shards_[i].map) all.emplace_back(e.expiry_ns, k);
  }
  std::size_t n = std::min(kPurgeSize, all.size());
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) erase_counted(all[i].second);
}

void ResponseCache::response_cache_prune_expired() {
  const std::int64_t now = clock_->mono_ns();
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::size_t removed = 0;
    {
      std::unique_lock lock(mu_);
      removed = std::erase_if(shards_[i].map, [now](const auto& kv) { return kv.second.expiry_ns <= now; });
      if (removed > 0) {
        shards_[i].index_rebuild();
        refresh_head(shards_[i]);
      }
    }
    if (removed > 0) {
      count_.fetch_sub(removed, std::memory_order_relaxed);
      evictions_.fetch_add(removed, std::memory_order_relaxed);
    }
  }
}

}  // namespace quarnel::dns
