// FlowMap: the flows of one flow-table shard, by key.
//
// Every new flow probes its shard for its key and its reverse, inserts, and
// on a full shard evicts an older flow, all but the probes under the shard's
// write lock. With a chained hash map each of those steps chased pointers:
// the bucket, the node before the bucket's first, the first node, the next
// node's hash, and on insert or erase the neighbouring bucket's node, each a
// cache miss in a shard of 25,000 flows of a few hundred bytes. The lock was
// held through all of them, so the threads inserting new flows queued on the
// shards instead of scaling.
//
// Here a flow is found through an index of 8-byte slots (32 bits of the
// key's hash and the node's number; common/linear_probe.h): the index line,
// then the node itself. Nodes are blocks in chunks of 256 that never move,
// so a node's address holds from insert to extract (the shard's age order
// keeps it), and a freed block is the next insert's. An extracted node is a
// handle that owns the flow until it is dropped, after the shard lock is
// released, so the heap work of freeing a flow's texts is not done under it.
//
// Not synchronised: the map is changed by one writer at a time (the thread
// that owns the flow table, or a holder of the shard's write lock). Handles
// of extracted nodes may be dropped on any thread: they give their blocks
// back through a lock-free stack that the writer takes whole when its own
// free list runs out, so neither side ever takes a lock for a block.
//
// A block also keeps the text buffer of the flow that last used it, and the
// next flow made in the block starts with that buffer: once the blocks have
// held flows like the ones that come, a new flow's texts are copied into
// memory the table already has.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/linear_probe.h"
#include "core/flow_model.h"
#include "core/packet_key.h"

namespace quarnel::core {

class FlowMap {
 public:
  using key_type = FlowKey;
  using mapped_type = FlowEntry;
  using value_type = std::pair<const FlowKey, FlowEntry>;

 private:
  // Blocks for nodes, in chunks that are kept until the map goes (the map is
  // bounded by its shard's eviction, so is the store).
  class NodeStore {
   public:
    static constexpr std::size_t kNodesPerChunk = 256;
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    value_type* at(std::uint32_t id) const noexcept { return reinterpret_cast<value_type*>(block(id)->bytes); }
    // The text buffer block `id` keeps between flows. Writer only; whoever
    // holds the block (an extracted node's handle) gets it from the writer.
    std::string* kept_texts(std::uint32_t id) const noexcept { return &block(id)->texts; }

    // A free block's number. Writer only (so the chunk list never changes
    // under a reader of `at`): the blocks handed back since it last looked
    // go in front of its own free list (the most recently freed block is
    // the next one used, its memory the likeliest still cached), and a new
    // chunk is made only when both are empty.
    std::uint32_t allocate() {
      if (returned_.load(std::memory_order_relaxed) != kNone) take_returned();
      if (free_ == kNone) grow();
      const std::uint32_t id = free_;
      std::memcpy(&free_, block(id)->bytes, sizeof free_);
      return id;
    }

    // Gives back block `id` at `block` (the caller's pointer, so the chunk
    // list is not read). Any thread: pushed on the returned stack. The
    // writer only ever takes that stack whole, so a block pushed, taken and
    // pushed again meanwhile does not break the compare-exchange.
    void release(std::uint32_t id, void* block) noexcept {
      std::uint32_t head = returned_.load(std::memory_order_relaxed);
      do {
        std::memcpy(block, &head, sizeof head);
      } while (!returned_.compare_exchange_weak(head, id, std::memory_order_release, std::memory_order_relaxed));
    }

    // Writer only: straight onto its own list.
    void release_local(std::uint32_t id, void* block) noexcept {
      std::memcpy(block, &free_, sizeof free_);
      free_ = id;
    }

   private:
    // Puts the returned stack, taken whole, in front of the free list
    // (each block is walked once on its way back).
    void take_returned() noexcept {
      const std::uint32_t head = returned_.exchange(kNone, std::memory_order_acquire);
      if (head == kNone) return;
      std::uint32_t last = head;
      for (;;) {
        std::uint32_t next = kNone;
        std::memcpy(&next, block(last)->bytes, sizeof next);
        if (next == kNone) break;
        last = next;
      }
      std::memcpy(block(last)->bytes, &free_, sizeof free_);
      free_ = head;
    }

    struct Block {
      alignas(value_type) std::byte bytes[sizeof(value_type)];
      std::string texts;  // the buffer the block's last flow left
    };

    Block* block(std::uint32_t id) const noexcept { return &chunks_[id / kNodesPerChunk][id % kNodesPerChunk]; }

    void grow() {
      const auto first = static_cast<std::uint32_t>(chunks_.size() * kNodesPerChunk);
      chunks_.push_back(std::make_unique_for_overwrite<Block[]>(kNodesPerChunk));
      for (std::size_t i = kNodesPerChunk; i-- > 0;) {
        const auto id = static_cast<std::uint32_t>(first + i);
        std::memcpy(block(id)->bytes, &free_, sizeof free_);
        free_ = id;
      }
    }

    std::uint32_t free_ = kNone;  // the writer's own
    std::atomic<std::uint32_t> returned_{kNone};  // blocks handed back by dropped handles
    std::vector<std::unique_ptr<Block[]>> chunks_;
  };

  // An index slot: the tag and the node's number plus one.
  using Slot = common::TaggedSlot;
  using Index = common::TaggedProbeIndex;

  // The high half: the shard is picked from the low bits.
  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

 public:
  // A node taken out of the map: owns the flow until dropped.
  class node_type {
   public:
    node_type() = default;
    node_type(node_type&& o) noexcept
        : store_(std::exchange(o.store_, nullptr)),
          node_(std::exchange(o.node_, nullptr)),
          kept_(std::exchange(o.kept_, nullptr)),
          id_(o.id_) {}
    node_type& operator=(node_type&& o) noexcept {
      if (this != &o) {
        reset();
        store_ = std::exchange(o.store_, nullptr);
        node_ = std::exchange(o.node_, nullptr);
        kept_ = std::exchange(o.kept_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    ~node_type() { reset(); }

    bool empty() const noexcept { return node_ == nullptr; }
    explicit operator bool() const noexcept { return node_ != nullptr; }
    const FlowKey& key() const noexcept { return node_->first; }
    FlowEntry& mapped() const noexcept { return node_->second; }

   private:
    friend class FlowMap;
    node_type(NodeStore* store, value_type* node, std::string* kept, std::uint32_t id) noexcept
        : store_(store), node_(node), kept_(kept), id_(id) {}
    void reset() noexcept {
      if (node_ == nullptr) return;
      keep_texts(*node_, *kept_);
      node_->~value_type();
      store_->release(id_, node_);
      node_ = nullptr;
    }

    NodeStore* store_ = nullptr;
    value_type* node_ = nullptr;
    std::string* kept_ = nullptr;  // the block's kept text buffer
    std::uint32_t id_ = 0;
  };

  template <bool Const>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FlowMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    basic_iterator() = default;
    // A non-const iterator converts to a const one.
    template <bool C = Const, typename = std::enable_if_t<C>>
    basic_iterator(const basic_iterator<false>& o) noexcept : map_(o.map_), pos_(o.pos_) {}

    reference operator*() const noexcept { return *map_->node_at(pos_); }
    pointer operator->() const noexcept { return map_->node_at(pos_); }
    basic_iterator& operator++() noexcept {
      pos_ = map_->next_occupied(pos_ + 1);
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept { return a.pos_ == b.pos_; }

   private:
    friend class FlowMap;
    template <bool>
    friend class basic_iterator;
    basic_iterator(const FlowMap* map, std::size_t pos) noexcept : map_(map), pos_(pos) {}
    const FlowMap* map_ = nullptr;
    std::size_t pos_ = 0;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  // The text room a new flow's entry starts with: its first packet's texts
  // and what later packets add (name, fingerprints, payload preview).
  static constexpr std::size_t kEntryTextBytes = 512;

  // Room for `expected` flows without the index growing.
  explicit FlowMap(std::size_t expected = 0) : index_(expected) {}
  FlowMap(const FlowMap&) = delete;
  FlowMap& operator=(const FlowMap&) = delete;
  ~FlowMap() { clear(); }

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.size() == 0; }
  // Index slots (twice the expected flows, rounded up to a power of two).
  std::size_t slot_count() const noexcept { return index_.slot_count(); }

  iterator begin() noexcept { return {this, next_occupied(0)}; }
  iterator end() noexcept { return {this, index_.slot_count()}; }
  const_iterator begin() const noexcept { return {this, next_occupied(0)}; }
  const_iterator end() const noexcept { return {this, index_.slot_count()}; }

  iterator find(const HashedFlowKey& key) noexcept { return {this, position(key)}; }
  iterator find(const FlowKey& key) noexcept { return find(HashedFlowKey(key)); }
  const_iterator find(const HashedFlowKey& key) const noexcept { return {this, position(key)}; }
  const_iterator find(const FlowKey& key) const noexcept { return find(HashedFlowKey(key)); }

  // The flow of `key`, made with a default entry when absent; the bool says
  // whether it was made.
  std::pair<iterator, bool> try_emplace(const HashedFlowKey& key) {
    if (const std::size_t pos = position(key); pos != index_.slot_count()) return {{this, pos}, false};
    const std::uint32_t id = store_->allocate();
    value_type* node = store_->at(id);
    try {
      ::new (static_cast<void*>(node)) value_type(std::piecewise_construct, std::forward_as_tuple(key.key),
                                                  std::forward_as_tuple());
    } catch (...) {
      store_->release_local(id, node);
      throw;
    }
    node->second.meta.texts.reuse_storage(std::move(*store_->kept_texts(id)));
    try {
      // Grown at once to what most flows keep, so a block's buffer has its
      // working size from its first flow on (a buffer grown to fit one
      // flow would grow again for the next, larger one).
      node->second.meta.texts.reserve(kEntryTextBytes);
      index_.insert(Slot{tag_of(key.hash), id + 1});
    } catch (...) {
      keep_texts(*node, *store_->kept_texts(id));
      node->~value_type();
      store_->release_local(id, node);
      throw;
    }
    return {find(key), true};
  }
  std::pair<iterator, bool> try_emplace(const FlowKey& key) { return try_emplace(HashedFlowKey(key)); }

  // Takes the flow of `key` out (an empty handle when absent).
  node_type extract(const HashedFlowKey& key) noexcept {
    const std::size_t pos = position(key);
    if (pos == index_.slot_count()) return {};
    return take(pos);
  }
  node_type extract(const FlowKey& key) noexcept { return extract(HashedFlowKey(key)); }

  void erase(iterator it) noexcept { take(it.pos_); }

  // Drops every flow; the index keeps its size and the store its blocks.
  void clear() noexcept {
    for (std::size_t i = 0; i < index_.slot_count(); ++i) {
      const Slot s = index_.at(i);
      if (Slot::empty(s)) continue;
      value_type* node = store_->at(s.entry - 1);
      keep_texts(*node, *store_->kept_texts(s.entry - 1));
      node->~value_type();
      store_->release_local(s.entry - 1, node);
    }
    index_.clear();
  }

 private:
  value_type* node_at(std::size_t pos) const noexcept { return store_->at(index_.at(pos).entry - 1); }

  std::size_t next_occupied(std::size_t pos) const noexcept {
    while (pos < index_.slot_count() && Slot::empty(index_.at(pos))) ++pos;
    return pos;
  }

  // The index position of `key`, or slot_count() when absent.
  std::size_t position(const HashedFlowKey& key) const noexcept {
    const std::uint32_t tag = tag_of(key.hash);
    const std::size_t pos =
        index_.find(tag, [&](const Slot& s) { return s.tag == tag && store_->at(s.entry - 1)->first == key.key; });
    return pos == Index::npos ? index_.slot_count() : pos;
  }

  node_type take(std::size_t pos) noexcept {
    const std::uint32_t id = index_.at(pos).entry - 1;
    index_.erase_at(pos);
    return node_type(store_.get(), store_->at(id), store_->kept_texts(id), id);
  }

  // Moves the text buffer of a flow that is about to go into its block.
  static void keep_texts(value_type& node, std::string& kept) noexcept {
    kept = node.second.meta.texts.release_storage();
  }

  Index index_;
  // Behind a pointer so the handles' view of it is independent of the map's
  // own address.
  std::unique_ptr<NodeStore> store_ = std::make_unique<NodeStore>();
};

}  // namespace quarnel::core
