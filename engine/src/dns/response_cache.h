// ResponseCache: the answer cache of one resolver set (the upstream registry
// and every upstream provider share it).
//
// Entries are keyed by the first question's name in lower case and its record
// type (the class is not part of the key) and live for the smallest answer
// TTL, or for a negative answer the SOA `minimum`, clamped to 5 s ... 1 h, on
// the monotonic clock of the Clock it is given, so tests drive lifetimes with
// a manual clock. The map is sharded, so that no index rebuild walks more
// than a shard. One reader/writer lock, never held across a wait, guards the
// shards: a read hold per lookup (per batch of lookups for the receive
// loop), a write hold per change. It is striped per thread
// (common/striped.h): the receive threads take read holds all the time, and
// a lock word per shard meant, first, that those holds alone kept
// the lock lines moving between the threads' cores and then, once striped
// per shard, that each lookup met its stripe's line cold; a thread's one
// stripe stays in its core's cache. A change holds every stripe, so a write
// waits for the lookups in flight; changes come from resolved misses and
// expiry, far fewer than lookups. Counters are atomics read without a lock.
// When an insert finds 50,000 entries, the 5,000 with the earliest expiry are
// purged first.
//
// Only NOERROR and NXDOMAIN answers are stored. A SERVFAIL, REFUSED or other
// failure code says something about one upstream at one moment, not about the
// name; keeping it for up to an hour would let one passing upstream failure
// break the name for every client until it expired.
//
// The lookup key is the lower-cased wire form of the name, which maps one to
// one onto the lower-cased text form ("example.com."): the codec's text form
// escapes every non-ASCII byte, so ASCII lower-casing is the full mapping.
//
// Each entry also holds its answer serialised once (`WireAnswer`), so the
// server's receive loop answers a cached name through an `InlineBatch`: the
// lookup goes by the query's own wire question (lower-cased into a stack
// buffer, found through a key view), and the stored bytes are fitted to the
// query straight into the caller's buffer under the batch's read hold. No
// text is built, nothing is allocated, and neither the read hold nor the hit
// counter writes a cache line that another receive thread writes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/linear_probe.h"
#include "common/striped.h"
#include "dns/message.h"
#include "dns/wire_answer.h"

namespace quarnel::dns {

class ResponseCache {
 public:
  static constexpr std::size_t kPurgeThreshold = 50'000;
  static constexpr std::size_t kPurgeSize = 5'000;
  static constexpr std::uint32_t kDefaultTtlSecs = 3'600;
  static constexpr std::uint32_t kTtlFloorSecs = 5;
  static constexpr std::uint32_t kTtlCeilingSecs = 3'600;

  static constexpr std::size_t kDefaultShards = 64;  // a shard count is rounded up to a power of two

  explicit ResponseCache(std::shared_ptr<const common::Clock> clock = common::system_clock(),
                         std::size_t shard_count = kDefaultShards);

  // A copy of the stored answer (the upstream's ID and TTLs as received), or
  // none when absent or expired (an expired entry is removed and evicted).
  std::optional<Message> response_cache_get(const Name& name, RecordType type);
  // Stores a copy of `answer` (NOERROR and NXDOMAIN only), replacing an entry
  // under the same key.
  void response_cache_insert(const Name& name, RecordType type, const Message& answer);
  // Removes every entry whose expiry has come.
  void response_cache_prune_expired();

  struct InlineHit {
    std::size_t size;  // of the fitted answer; written to `out` only when it fits there
    ResponseCode rcode;
  };

  // The receive loop's way in, one per batch of queries: a read hold on the
  // cache taken once for the whole batch (and its hits counted once), rather
  // than once per query. It keeps every change to the cache waiting while it
  // lives, so the batch's lookups are all it may be held for: the thread
  // that holds it must not change the cache (a miss is handed on after the
  // batch lets go).
  class InlineBatch {
   public:
    explicit InlineBatch(ResponseCache& cache);
    ~InlineBatch();
    InlineBatch(const InlineBatch&) = delete;
    InlineBatch& operator=(const InlineBatch&) = delete;

    // Asks the processor to fetch what `answer` will read for each of the
    // batch's queries (the index slot, then the bytes of an answer too large
    // to be held in it, in two passes, the second following the pointers the
    // first fetched), so that their cache misses overlap instead of each
    // stalling its own lookup in turn (on a busy receive thread the kernel's work
    // evicts the cache between batches). Writes each query's key hash to
    // `hashes` (as many as queries) for `answer`. Changes nothing.
    void prefetch(std::span<const QueryView> queries, std::span<std::size_t> hashes) const noexcept;
    // The stored answer for the query's question (`hash` as `prefetch` gave
    // it), fitted to the query (see wire_answer.h) into `out`, counted as a
    // hit. None when absent, expired at `now_ns` or not fittable: the query
    // then goes the whole way through the handler, whose lookup counts the
    // miss and removes an expired entry. Never allocates.
    std::optional<InlineHit> answer(const QueryView& query, std::size_t hash, std::int64_t now_ns,
                                    std::span<std::uint8_t> out) noexcept;

   private:
    ResponseCache& cache_;
    std::shared_lock<common::StripedSharedMutex<>> lock_;
    std::uint64_t hits_ = 0;
  };

  // One lookup of `InlineBatch::answer` with a batch of its own.
  std::optional<InlineHit> answer_inline(const QueryView& query, std::int64_t now_ns, std::span<std::uint8_t> out);
  // The same with the query's key hash as `prefetch_inline` gave it.
  std::optional<InlineHit> answer_inline(const QueryView& query, std::size_t hash, std::int64_t now_ns,
                                         std::span<std::uint8_t> out);
  // `InlineBatch::prefetch` with a batch of its own.
  void prefetch_inline(std::span<const QueryView> queries, std::span<std::size_t> hashes) noexcept;
  // The cache's monotonic time, read once per batch of queries.
  std::int64_t now_ns() const { return clock_->mono_ns(); }

  // The lifetime an answer would be given, in seconds (clamped).
  static std::uint32_t lifetime_secs(const Message& answer);

  std::size_t entry_count() const noexcept { return count_.load(std::memory_order_relaxed); }
  std::uint64_t hits() const noexcept { return hits_.load(); }
  std::uint64_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }
  std::uint64_t evictions() const noexcept { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    std::string name;  // lower-cased wire form
    std::uint16_t type;
    bool operator==(const Key&) const = default;
  };
  struct KeyView {
    std::string_view name;
    std::uint16_t type;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.name, k.type}); }
  };
  // The lookup key's hash of a query (its name lower-cased into `lowered`, and its type).
  static std::size_t inline_key_hash(const QueryView& query, char (&lowered)[kMaxNameWireLength]) noexcept;
  struct KeyEq {
    using is_transparent = void;
    static bool same(const KeyView& a, const KeyView& b) noexcept { return a.type == b.type && a.name == b.name; }
    bool operator()(const Key& a, const Key& b) const noexcept { return a == b; }
    bool operator()(const KeyView& a, const Key& b) const noexcept { return same(a, {b.name, b.type}); }
    bool operator()(const Key& a, const KeyView& b) const noexcept { return same({a.name, a.type}, b); }
  };
  struct Entry {
    Message answer;
    WireAnswer wire;
    std::int64_t expiry_ns;
  };
  // The receive loop's way in: an open-addressed table (common/linear_probe.h)
  // of the full hash, the expiry, the entry and what fitting reads of its
  // answer (`WireAnswerView`: where the bytes are, and the few fields), so a
  // hit reads its slot and nothing else: no bucket chain, division or key
  // string, and not the map's node. An answer of up to `kInlineBytes` (a
  // name with an address or two, with or without its OPT record: nearly
  // every answer) is copied into the slot itself; a larger one is read where
  // its entry holds it. Each page a lookup touches costs a TLB miss after
  // every system call on a busy receive thread (page-table isolation leaves
  // the TLB cold), so one page per hit matters more than the slot's size. A
  // slot is two cache lines of one page; the fields and the answer's header
  // and question share the first. The map owns the entries (their addresses
  // never move); the index is kept in step under the write lock.
  struct alignas(128) IndexSlot {
    static constexpr std::size_t kInlineBytes = 80;
    std::size_t hash = 0;
    std::int64_t expiry_ns = 0;
    const Entry* entry = nullptr;  // none: empty slot
    WireAnswerView wire;           // entry->wire.view()
    std::array<std::uint8_t, kInlineBytes> inline_bytes{};  // the answer's bytes, when they fit here

    IndexSlot() = default;
    IndexSlot(std::size_t h, const Entry* e) noexcept : hash(h) { set(e); }
    // Takes the entry's expiry and answer (a replaced answer keeps its slot).
    void set(const Entry* e) noexcept;
    // The answer as fitting reads it: from the slot when it is held there.
    WireAnswerView answer() const noexcept {
      WireAnswerView v = wire;
      if (v.size <= kInlineBytes) v.bytes = inline_bytes.data();
      return v;
    }
  };
  static_assert(sizeof(IndexSlot) == 128);
  struct IndexPolicy {
    static bool empty(const IndexSlot& s) noexcept { return s.entry == nullptr; }
    static std::uint64_t hash(const IndexSlot& s) noexcept { return s.hash; }
  };
  using Index = common::LinearProbeIndex<IndexSlot, IndexPolicy>;
  struct Shard {
    std::unordered_map<Key, Entry, KeyHash, KeyEq> map;
    Index index;
    // Under the write lock.
    void index_put(std::size_t hash, const Entry* entry);
    void index_erase(std::size_t hash, const Entry* entry);
    void index_rebuild();
  };
  // Where each shard's index slots are, side by side (16 bytes a shard), so
  // that a batch's lookups find them in a few hot cache lines instead of one
  // shard object each. Rewritten under the write lock after every change to
  // a shard's index.
  struct IndexHead {
    const IndexSlot* slots = nullptr;  // none: the index has no slots
    std::size_t mask = 0;
  };
  static Key make_key(const Name& name, RecordType type);
  std::size_t shard_of(std::size_t hash) const noexcept;
  Shard& shard_for(std::size_t hash) const noexcept { return shards_[shard_of(hash)]; }
  const IndexHead& head_for(std::size_t hash) const noexcept { return heads_[shard_of(hash)]; }
  // Under the write lock, after the shard's index changed.
  void refresh_head(const Shard& shard) noexcept;
  void purge();
  bool erase_counted(const Key& key);

  std::shared_ptr<const common::Clock> clock_;
  std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<IndexHead[]> heads_;
  mutable common::StripedSharedMutex<> mu_;
  std::atomic<std::size_t> count_{0};
  common::StripedCounter<> hits_;
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

}  // namespace quarnel::dns
