// RuleIndex: which rules of a list can possibly match a packet, so that a
// new flow tries a handful of rules instead of all of them.
//
// Built once when a rule list is swapped in, read by every evaluation. Each
// indexed condition splits the list into the rules that leave it unset (or
// set it in a form the index cannot key: they stay candidates) and the rules
// keyed by a value the packet must have for the condition to hold:
//   - protocol, exact source and destination port;
//   - source and destination network, by family, compared bits and the
//     network's leading bits (the packet address is cut to each prefix length
//     the list uses, through the same address view as cidr_contains);
//   - domain: the suffixes of the packet's domain at label boundaries, and the
//     four-byte pieces of the process path for the "path contains" half;
//   - process path, TLS server name and HTTP host globs: the literal tail
//     after the pattern's last wildcard, which every matching subject ends
//     with.
// The candidates are the rules that pass every indexed condition's split, a
// superset of the matching rules. They are visited in list order and each is
// still tested with rule_matches, so the first match is exactly the one a
// walk over the whole list finds. Keys are 64-bit hashes of ASCII-folded
// text: a collision only adds a candidate.
//
// Queries allocate nothing once a thread's scratch bit sets have grown to the
// list's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/user_rule.h"
#include "core/flow_model.h"

namespace quarnel::core {

class RuleIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  RuleIndex() = default;
  explicit RuleIndex(std::span<const config::UserRule> rules);

  std::size_t size() const noexcept { return size_; }

  // Calls `visit(i)` for each candidate rule number in ascending order until
  // it returns true; returns that number, or npos.
  template <typename Visit>
  std::size_t first(const PacketContext& ctx, Visit&& visit) const {
    const std::vector<std::uint64_t>& cand = candidates(ctx);
    for (std::size_t w = 0; w < cand.size(); ++w) {
      for (std::uint64_t bits = cand[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        if (visit(i)) return i;
      }
    }
    return npos;
  }

  // The candidate set as a bit set over rule numbers, in this thread's
  // scratch space (valid until the thread's next query).
  const std::vector<std::uint64_t>& candidates(const PacketContext& ctx) const;

  // Open-addressed table from a 64-bit key to the rules keyed by it: a run
  // of rule numbers, or for a key shared by many rules a bit set, so a query
  // never sets more bits one by one than the list has words.
  struct Postings {
    static constexpr std::uint32_t kNoDense = 0xffffffffu;
    struct Slot {
      std::uint64_t key = 0;
      std::uint32_t begin = 0;
      std::uint32_t len = 0;  // 0: empty slot
      std::uint32_t dense = kNoDense;  // index of its bit set
    };
    struct Hits {
      std::span<const std::uint32_t> rules;
      const std::uint64_t* dense = nullptr;
    };
    std::vector<Slot> slots;
    std::vector<std::uint32_t> rules;
    std::vector<std::uint64_t> dense_bits;  // bit sets of `words` words each
    std::uint64_t mask = 0;
    std::size_t words = 0;

    void build(std::vector<std::pair<std::uint64_t, std::uint32_t>> entries, std::size_t words);
    Hits find(std::uint64_t key) const noexcept;
    bool empty() const noexcept { return rules.empty(); }
  };

  // One indexed condition: the rules it does not constrain, and the keyed ones.
  struct Split {
    std::vector<std::uint64_t> open;  // bit set
    Postings keyed;
    std::vector<std::uint32_t> extra;  // candidates whenever `extra_applies` (domain: short names in paths)
    bool used = false;
  };

  struct NetworkSplit {
    Split split;
    // (is IPv4 network, compared bits) pairs the list uses.
    std::vector<std::pair<bool, unsigned>> lengths;
  };

 private:
  std::size_t size_ = 0;
  std::size_t words_ = 0;
  std::vector<std::uint64_t> live_;  // active and without country codes
  Split protocol_, src_port_, dst_port_;
  NetworkSplit src_net_, dst_net_;
  Split domain_suffix_;  // keyed by the domain pattern; `keyed` of domain_path_ shares `open`
  Postings domain_grams_;
  std::size_t max_domain_len_ = 0;
  Split process_glob_, sni_glob_, host_glob_;
  std::size_t max_process_tail_ = 0, max_sni_tail_ = 0, max_host_tail_ = 0;
};

}  // namespace quarnel::core
