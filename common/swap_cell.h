// SwapCell: one immutable value replaced whole, read lock-free and released
// as soon as its last reader lets go.
//
// `std::atomic<std::shared_ptr>` takes a spin bit on every load, and
// `Published` (published.h) keeps a per-thread copy alive until that thread
// reads again, so an idle thread could hold a replaced value (a block list of
// a million names) for ever. SwapCell uses split reference counting instead:
// the cell word packs the node pointer with a count of readers that took it
// from the cell. A reader takes the node with one fetch_add and gives it back
// with one compare-exchange while the node is still current; once a writer
// has exchanged the node out, the writer moves the readers' count onto the
// node itself and the last reader to finish frees it. Reads neither block nor
// allocate; a replaced value lives exactly as long as readers still use it.
//
// Assumes user-space pointers fit in 48 bits (x86-64, AArch64) and fewer than
// 65,536 readers hold one cell's value at the same instant.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace quarnel::common {

template <typename T>
class SwapCell {
  static_assert(sizeof(void*) == 8, "SwapCell packs a 48-bit pointer with a 16-bit count");

  struct Node {
    explicit Node(std::shared_ptr<const T> v) : value(std::move(v)) {}
    std::shared_ptr<const T> value;
    // Readers still holding the node after it left the cell, minus those that
    // finished before the writer moved their count here.
    std::atomic<std::int64_t> released_readers{0};
  };

  static constexpr std::uint64_t kOne = std::uint64_t{1} << 48;
  static constexpr std::uint64_t kPtrMask = kOne - 1;
  static Node* node_of(std::uint64_t word) noexcept { return reinterpret_cast<Node*>(word & kPtrMask); }
  static std::uint64_t word_of(Node* n) noexcept { return reinterpret_cast<std::uint64_t>(n); }

 public:
  // A reader's hold on the current value; release it promptly.
  class Ref {
   public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)), node_(std::exchange(o.node_, nullptr)) {}
    ~Ref() { reset(); }

    const T& operator*() const noexcept { return *node_->value; }
    const T* operator->() const noexcept { return node_->value.get(); }
    const T* get() const noexcept { return node_->value.get(); }
    // A counted copy, for holders that keep the value beyond the hot path.
    std::shared_ptr<const T> share() const { return node_->value; }

    void reset() noexcept {
      if (node_ != nullptr) cell_->release(node_);
      node_ = nullptr;
      cell_ = nullptr;
    }

   private:
    friend class SwapCell;
    Ref(const SwapCell* cell, Node* node) : cell_(cell), node_(node) {}
    const SwapCell* cell_ = nullptr;
    Node* node_ = nullptr;
  };

  explicit SwapCell(std::shared_ptr<const T> initial) : word_(word_of(new Node(std::move(initial)))) {}
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;
  ~SwapCell() { delete node_of(word_.load(std::memory_order_acquire)); }

  // Lock-free and allocation-free.
  Ref acquire() const noexcept {
    const std::uint64_t w = word_.fetch_add(kOne, std::memory_order_acquire);
    return Ref(this, node_of(w));
  }

  // A counted copy of the current value.
  std::shared_ptr<const T> load() const { return acquire().share(); }

  // Installs `value`; returns the value it replaced.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> value) {
    Node* fresh = new Node(std::move(value));
    const std::uint64_t old = word_.exchange(word_of(fresh), std::memory_order_acq_rel);
    Node* gone = node_of(old);
    std::shared_ptr<const T> previous = gone->value;
    const auto holders = static_cast<std::int64_t>(old >> 48);
    if (gone->released_readers.fetch_add(holders, std::memory_order_acq_rel) + holders == 0) delete gone;
    return previous;
  }
  void store(std::shared_ptr<const T> value) { exchange(std::move(value)); }

 private:
  void release(Node* node) const noexcept {
    std::uint64_t cur = word_.load(std::memory_order_relaxed);
    while (node_of(cur) == node) {
      if (word_.compare_exchange_weak(cur, cur - kOne, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    // The node left the cell: the writer counts this reader on the node.
    if (node->released_readers.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
  }

  mutable std::atomic<std::uint64_t> word_;
};

}  // namespace quarnel::common
