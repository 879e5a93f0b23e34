// AgeOrder: the entries of one flow-table shard by the time each was last
// seen, least recent first, kept without a walk of the table.
//
// Capacity eviction and pruning both need the least recently seen flows. A
// walk of the whole shard (25,000 nodes of a few hundred bytes each, every
// one a cache miss) to find them held the shard's write lock for
// milliseconds. AgeOrder keeps a 4-ary min-heap of (recorded time, slot)
// pairs beside the map: 16 bytes per entry in two compact arrays, so a heap
// step touches no map node.
//
// Packets raise an entry's last-seen time under the shard's read lock, where
// the heap cannot be reordered, so the heap keeps the time an entry had when
// it was last placed (its recorded time), which is never later than its
// real one. `oldest()` therefore checks the top against the entry itself:
// when the entry was seen since, it is placed again under its real time and
// the next top is tried. An entry at the top whose recorded time is current
// is the least recently seen of all, since every other entry's real time is
// at least its recorded time, which is at least the top's. Each re-placing
// follows at least one packet of that entry since it was last placed, so the
// work is paid by the packets, never by a walk.
//
// An entry's slot number stays with it from `add` to `remove`; the node
// keeps it to be removed from the order when the map drops it. Everything is
// done under the shard's write lock. The arrays grow to the shard's bound and
// keep their capacity, so a full shard allocates nothing here.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quarnel::core {

template <typename Node>
class AgeOrder {
 public:
  using Slot = std::uint32_t;
  static constexpr Slot kNoSlot = std::numeric_limits<Slot>::max();

  std::size_t size() const noexcept { return heap_.size(); }
  bool empty() const noexcept { return heap_.empty(); }

  // Enters `node`, last seen at `seen`; returns the slot the node keeps.
  Slot add(Node* node, std::uint64_t seen) {
    Slot s;
    if (free_ != kNoSlot) {
      s = free_;
      free_ = slots_[s].pos;
    } else {
      s = static_cast<Slot>(slots_.size());
      slots_.push_back({});
    }
    slots_[s].node = node;
    slots_[s].pos = static_cast<std::uint32_t>(heap_.size());
    heap_.push_back(Item{seen, s});
    sift_up(heap_.size() - 1);
    return s;
  }

  // Takes the entry of slot `s` out of the order.
  void remove(Slot s) {
    assert(s < slots_.size() && slots_[s].node != nullptr);
    const std::size_t pos = slots_[s].pos;
    slots_[s].node = nullptr;
    slots_[s].pos = free_;
    free_ = s;
    const Item last = heap_.back();
    heap_.pop_back();
    if (pos == heap_.size()) return;
    place(pos, last);
    if (pos > 0 && last.seen < heap_[parent(pos)].seen)
      sift_up(pos);
    else
      sift_down(pos);
  }

  // The least recently seen entry, or nullptr when the order is empty or
  // when `budget` re-placings of entries seen since they were placed did not
  // bring a current one to the top (each re-placing spends one). `seen_of`
  // reads a node's real last-seen time.
  template <typename SeenOf>
  Node* oldest(SeenOf&& seen_of, std::size_t& budget) {
    while (!heap_.empty()) {
      Item& top = heap_[0];
      Node* node = slots_[top.slot].node;
      const std::uint64_t real = seen_of(*node);
      if (real <= top.seen) return node;
      if (budget == 0) return nullptr;
      --budget;
      top.seen = real;
      sift_down(0);
    }
    return nullptr;
  }

  // For tests: the heap order holds, every slot points back at its place,
  // and no recorded time is later than its entry's real one.
  template <typename SeenOf>
  bool consistent(SeenOf&& seen_of) const {
    std::size_t live = 0;
    for (const auto& s : slots_) live += s.node != nullptr ? 1 : 0;
    if (live != heap_.size()) return false;
    for (std::size_t i = 0; i < heap_.size(); ++i) {
      const Item& it = heap_[i];
      if (it.slot >= slots_.size() || slots_[it.slot].node == nullptr || slots_[it.slot].pos != i) return false;
      if (i > 0 && it.seen < heap_[parent(i)].seen) return false;
      if (seen_of(*slots_[it.slot].node) < it.seen) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kArity = 4;  // four 16-byte children share a cache line

  struct Item {
    std::uint64_t seen;
    Slot slot;
  };
  struct SlotRecord {
    Node* node = nullptr;
    std::uint32_t pos = 0;  // heap position; the next free slot while free
  };

  static std::size_t parent(std::size_t i) noexcept { return (i - 1) / kArity; }

  void place(std::size_t pos, const Item& item) noexcept {
    heap_[pos] = item;
    slots_[item.slot].pos = static_cast<std::uint32_t>(pos);
  }

  void sift_up(std::size_t pos) noexcept {
    const Item item = heap_[pos];
    while (pos > 0) {
      const std::size_t up = parent(pos);
      if (!(item.seen < heap_[up].seen)) break;
      place(pos, heap_[up]);
      pos = up;
    }
    place(pos, item);
  }

  void sift_down(std::size_t pos) noexcept {
    const Item item = heap_[pos];
    const std::size_t n = heap_.size();
    for (;;) {
      const std::size_t first = pos * kArity + 1;
      if (first >= n) break;
      const std::size_t end = first + kArity < n ? first + kArity : n;
      std::size_t best = first;
      for (std::size_t c = first + 1; c < end; ++c)
        if (heap_[c].seen < heap_[best].seen) best = c;
      if (!(heap_[best].seen < item.seen)) break;
      place(pos, heap_[best]);
      pos = best;
    }
    place(pos, item);
  }

  std::vector<Item> heap_;
  std::vector<SlotRecord> slots_;
  Slot free_ = kNoSlot;
};

}  // namespace quarnel::core
