// Domain sets: the name sets the DNS filter tests queries against (the remote
// block list, the category union, the allow list and the user block list),
// with parent-domain matching. Each engine's resolver holds its own four;
// code that asks whether a name is blocked is handed that resolver.
//
// `NameSet` is immutable and compact, because the remote list is expected to
// reach a million names: every name's bytes sit back to back in one arena and
// an open-addressed table of 8-byte slots (arena offset, length, 16 bits of
// the hash) finds them; there is no string object per name. Matching hashes
// the name once from its last byte towards its first and, at every label
// boundary on the way, has the hash of that suffix at hand, so a name is
// tested with at most one table probe sequence per label and no copying.
//
// `DomainSet` is the swappable cell around one NameSet (see
// common/swap_cell.h): readers take the current set without locking, writers
// build a whole new set and swap it in, and a replaced set is freed when its
// last reader lets go.
//
// Names in a set are normalised (`core::normalize_domain`: trailing dots
// removed, lower case, internationalised names in their ASCII form). An ASCII
// name is normalised in a stack buffer without allocating; only other names
// go through the full Unicode path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/swap_cell.h"
#include "common/system_pages.h"

namespace quarnel::dns {

inline constexpr const char* kBlocklistLogTarget = "quarnel_engine::dns::blocklist";

// Longest name a set stores; longer names (which no DNS name can match) are
// dropped when a set is built.
inline constexpr std::size_t kMaxSetNameLength = 0xFFFF;

class NameSet {
 public:
  NameSet() = default;

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // Exact membership of an already normalised name.
  bool contains_exact(std::string_view name) const noexcept;
  // The name or one of its parent domains (cut at dots) is in the set; the
  // name must already be normalised.
  bool contains_or_parent(std::string_view normalised) const noexcept;

  // Every name, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.length != 0) f(std::string_view(arena_.data() + s.offset, s.length));
    if (has_empty_) f(std::string_view());
  }

  // Bytes held by the arena and the table.
  std::size_t memory_bytes() const noexcept { return arena_.capacity() + slots_.capacity() * sizeof(Slot); }

 private:
  friend class NameSetBuilder;
  struct Slot {
    std::uint32_t offset = 0;
    std::uint16_t length = 0;  // 0: free (the empty name is kept in `has_empty_`)
    std::uint16_t tag = 0;
  };
  bool find(std::uint64_t hash, std::string_view name) const noexcept;

  // Both come from the system's pages, so a replaced set's memory leaves the
  // process when the set is freed.
  common::SystemPagesVector<char> arena_;
  common::SystemPagesVector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
  bool has_empty_ = false;
};

// Builds a NameSet; duplicates collapse as they are added.
class NameSetBuilder {
 public:
  explicit NameSetBuilder(std::size_t expected_names = 0, std::size_t expected_bytes = 0);
  // Adds a name that is already normalised.
  void add_normalised(std::string_view name);
  // Normalises `name` and adds it.
  void add(std::string_view name);
  std::size_t size() const noexcept { return set_.count_; }
  // The finished set; the builder is empty afterwards.
  std::shared_ptr<const NameSet> finish();

 private:
  void grow();
  void rehash(std::size_t slots);
  NameSet set_;
};

// The hash a set files a normalised name under.
std::uint64_t domain_hash(std::string_view name) noexcept;

// Calls `f(normalised)` with the normalised form of `name`: an ASCII name
// without allocating (in a stack buffer), any other through the full Unicode
// path. Returns what `f` returns.
template <typename F>
auto with_normalised_domain(std::string_view name, F&& f);

class DomainSet {
 public:
  DomainSet() : cell_(std::make_shared<const NameSet>()) {}
  DomainSet(const DomainSet&) = delete;
  DomainSet& operator=(const DomainSet&) = delete;

  // The current set, held while the reference lives (no lock, no copy).
  common::SwapCell<NameSet>::Ref read() const noexcept { return cell_.acquire(); }
  std::shared_ptr<const NameSet> load() const { return cell_.load(); }
  // Swaps in a complete new set; the old one goes when its last reader does.
  void store(std::shared_ptr<const NameSet> set) { cell_.store(std::move(set)); }

 private:
  common::SwapCell<NameSet> cell_;
};

// True when the name (any letter case, trailing dots allowed) or one of its
// parent domains is in `set`.
bool blocklist_contains_domain(const NameSet& set, std::string_view name);
// The same against the current contents of a DomainSet.
bool blocklist_contains_domain(const DomainSet& set, std::string_view name);

// Builds a set of the names, each normalised, and swaps it in.
void replace_domain_set(DomainSet& set, const std::vector<std::string>& names);

// Names in the set current at the call.
std::size_t blocklist_entry_count(const DomainSet& set);

// ---------------------------------------------------------------------------

namespace detail {
inline constexpr std::size_t kStackNameBytes = 1024;
// Lower-cased, trailing dots cut, into `buf`; false when the name is not
// plain ASCII (or too long for the buffer) and needs the full path.
bool ascii_normalise(std::string_view name, char* buf, std::size_t& length) noexcept;
std::string full_normalise(std::string_view name);
}  // namespace detail

template <typename F>
auto with_normalised_domain(std::string_view name, F&& f) {
  char buf[detail::kStackNameBytes];
  std::size_t length = 0;
  if (detail::ascii_normalise(name, buf, length)) return f(std::string_view(buf, length));
  const std::string full = detail::full_normalise(name);
  return f(std::string_view(full));
}

}  // namespace quarnel::dns
