// LinearProbeIndex: an open-addressed table of small slots, for the indexes
// kept beside objects that live elsewhere (flows in a shard's node store,
// answers in the DNS response cache).
//
// A chained hash map reaches a key through a bucket pointer and one node per
// step, each a cache miss once the table outgrows the cache. Here a probe
// reads consecutive slots from the key's home position, which for a table at
// most half full is nearly always a single cache line, and stops at the first
// empty slot. Erasing shifts the following slots of the run back into the
// hole whenever that does not move one before its home, so there are no
// tombstones: probes stay short however many entries come and go, and a
// table that never holds more than it was reserved for never grows.
//
// The slot type is small and trivially copyable, a value-initialised slot is
// empty, and `Policy` says which slots are empty and which hash bits a slot's
// home position comes from (`Policy::empty(slot)`, `Policy::hash(slot)`).
// The table does not look for duplicates: callers find before they insert.
// Not synchronised; the owner's lock covers it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace quarnel::common {

template <typename Slot, typename Policy>
class LinearProbeIndex {
  static_assert(std::is_trivially_copyable_v<Slot>);

 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMinSlots = 16;

  LinearProbeIndex() = default;
  // Room for `entries` without growing.
  explicit LinearProbeIndex(std::size_t entries) { reserve(entries); }

  std::size_t size() const noexcept { return size_; }
  std::size_t slot_count() const noexcept { return slots_.size(); }

  // Makes room for `entries` without growing (keeping the table at most half
  // full); never shrinks.
  void reserve(std::size_t entries) {
    const std::size_t wanted = std::max(kMinSlots, std::bit_ceil(entries * 2));
    if (wanted > slots_.size()) rebuild(wanted);
  }

  // The position of the first slot of `hash`'s run for which `match(slot)`
  // holds, or npos when the run ends (an empty slot) first.
  template <typename Match>
  std::size_t find(std::uint64_t hash, Match&& match) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (Policy::empty(s)) return npos;
      if (match(s)) return i;
    }
  }

  // Adds `slot` (not empty) in the first free place of its run; grows first
  // when the table would be more than half full.
  void insert(const Slot& slot) {
    if ((size_ + 1) * 2 > slots_.size()) rebuild(std::max(kMinSlots, slots_.size() * 2));
    place(slot);
    ++size_;
  }

  // Empties the slot at `pos` (a position `find` returned) and closes the gap.
  void erase_at(std::size_t pos) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = pos;
    for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
      const Slot& s = slots_[j];
      if (Policy::empty(s)) break;
      const std::size_t home = static_cast<std::size_t>(Policy::hash(s)) & mask;
      // The slot stays when its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = s;
      hole = j;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  Slot& at(std::size_t pos) noexcept { return slots_[pos]; }
  const Slot& at(std::size_t pos) const noexcept { return slots_[pos]; }
  std::span<const Slot> slots() const noexcept { return slots_; }

  // Empties every slot, keeping the capacity.
  void clear() noexcept {
    for (auto& s : slots_) s = Slot{};
    size_ = 0;
  }

 private:
  void place(const Slot& slot) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(Policy::hash(slot)) & mask;
    while (!Policy::empty(slots_[i])) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void rebuild(std::size_t slot_count) {
    std::vector<Slot> old(slot_count);
    old.swap(slots_);
    for (const Slot& s : old)
      if (!Policy::empty(s)) place(s);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// The slot of a table whose entries live in a store of its own: 32 bits of
// the key's hash (the home position comes from them) and the entry's number
// plus one (0: empty). It is its own policy.
struct TaggedSlot {
  std::uint32_t tag = 0;
  std::uint32_t entry = 0;
  static bool empty(const TaggedSlot& s) noexcept { return s.entry == 0; }
  static std::uint64_t hash(const TaggedSlot& s) noexcept { return s.tag; }
};
using TaggedProbeIndex = LinearProbeIndex<TaggedSlot, TaggedSlot>;

}  // namespace quarnel::common
