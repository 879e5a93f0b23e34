#include "core/rule_index.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string_view>

#include "common/fnv1a.h"
#include "common/hash_mix.h"
#include "core/address.h"
#include "core/text_match.h"

namespace quarnel::core {

namespace {

using config::UserRule;

// One step of the text hash, over the ASCII-folded byte. Texts are hashed
// from their last byte to their first, so the hashes of all suffixes of a
// subject come out of one backward pass.
constexpr std::uint64_t fold_step(std::uint64_t h, char c) noexcept {
  return (h ^ static_cast<std::uint8_t>(common::ascii_lower(c))) * common::kFnv1aPrime;
}

std::uint64_t suffix_key(std::string_view text) noexcept {
  std::uint64_t h = common::kFnv1aOffset;
  for (auto it = text.rbegin(); it != text.rend(); ++it) h = fold_step(h, *it);
  return h;
}

// Four folded bytes as one key (the "path contains the domain" pieces).
std::uint64_t gram_key(const char* p) noexcept {
  std::uint64_t k = 0;
  for (int i = 0; i < 4; ++i) k = k << 8 | static_cast<std::uint8_t>(common::ascii_lower(p[i]));
  return k | (1ULL << 40);  // keeps gram keys apart from short numbers
}

std::uint64_t network_key(bool v4, unsigned bits, const IpAddress& a) noexcept {
  std::uint64_t h = common::kFnv1aOffset;
  h = (h ^ (v4 ? 4u : 6u)) * common::kFnv1aPrime;
  h = (h ^ bits) * common::kFnv1aPrime;
  for (unsigned i = 0; i < 16; ++i) {
    std::uint8_t b = 0;
    if (i * 8 + 8 <= bits) {
      b = a.bytes[i];
    } else if (i * 8 < bits) {
      b = static_cast<std::uint8_t>(a.bytes[i] & (0xff << (8 - (bits - i * 8))));
    }
    h = (h ^ b) * common::kFnv1aPrime;
  }
  return h;
}

void set_bit(std::vector<std::uint64_t>& bits, std::size_t i) noexcept { bits[i / 64] |= 1ULL << (i % 64); }

void set_bits(std::vector<std::uint64_t>& bits, std::span<const std::uint32_t> rules) noexcept {
  for (std::uint32_t r : rules) set_bit(bits, r);
}

void set_bits(std::vector<std::uint64_t>& bits, const RuleIndex::Postings::Hits& hits) noexcept {
  if (hits.dense) {
    for (std::size_t w = 0; w < bits.size(); ++w) bits[w] |= hits.dense[w];
    return;
  }
  set_bits(bits, hits.rules);
}

// The literal part after the last wildcard: every subject the glob matches
// ends with it (ASCII case folded). Empty when the pattern ends with one.
std::string_view glob_tail(std::string_view pattern) noexcept {
  const auto last = pattern.find_last_of("*?");
  return last == std::string_view::npos ? pattern : pattern.substr(last + 1);
}

// The domain condition is set (and not the "any" word).
bool has_domain_condition(const UserRule& r) noexcept { return !r.domain.empty() && r.domain != "global"; }

std::string_view domain_pattern(std::string_view d) noexcept {
  if (d.starts_with("*.")) d.remove_prefix(2);
  return d;
}

using Entries = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

struct SplitBuilder {
  RuleIndex::Split& split;
  Entries entries;
  explicit SplitBuilder(RuleIndex::Split& s, std::size_t words) : split(s) { split.open.assign(words, 0); }
  void open(std::uint32_t r) { set_bit(split.open, r); }
  void keyed(std::uint32_t r, std::uint64_t key) {
    entries.emplace_back(key, r);
    split.used = true;
  }
  void finish() { split.keyed.build(std::move(entries), split.open.size()); }
};

// Rules whose glob (given by `field`) has a literal tail are keyed by it.
template <typename Field>
void build_glob(RuleIndex::Split& split, std::size_t& max_tail, std::span<const UserRule> rules, std::size_t words,
                Field field) {
  SplitBuilder b(split, words);
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const std::optional<std::string>& pattern = rules[i].*field;
    const std::string_view tail = pattern ? glob_tail(*pattern) : std::string_view();
    if (tail.empty()) {
      b.open(i);
      continue;
    }
    b.keyed(i, suffix_key(tail));
    max_tail = std::max(max_tail, tail.size());
  }
  b.finish();
}

void build_network(RuleIndex::NetworkSplit& ns, std::span<const UserRule> rules, std::size_t words,
                   std::optional<config::CidrNetwork> UserRule::*field) {
  SplitBuilder b(ns.split, words);
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const auto& net = rules[i].*field;
    if (!net) {
      b.open(i);
      continue;
    }
    const bool v4 = net->addr.is_v4();
    const unsigned bits = cidr_compared_bits(*net);
    b.keyed(i, network_key(v4, bits, net->addr));
    const std::pair<bool, unsigned> len{v4, bits};
    if (std::find(ns.lengths.begin(), ns.lengths.end(), len) == ns.lengths.end()) ns.lengths.push_back(len);
  }
  b.finish();
}

void build_port(RuleIndex::Split& split, std::span<const UserRule> rules, std::size_t words,
                std::optional<config::PortRange> UserRule::*field) {
  SplitBuilder b(split, words);
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const auto& range = rules[i].*field;
    if (range && range->start == range->end)
      b.keyed(i, range->start);
    else
      b.open(i);  // ranges are left to rule_matches
  }
  b.finish();
}

// Thread scratch bit sets; they only grow.
struct Scratch {
  std::vector<std::uint64_t> cand;
  std::vector<std::uint64_t> tmp;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

void and_into(std::vector<std::uint64_t>& cand, const std::vector<std::uint64_t>& mask, std::size_t words) noexcept {
  for (std::size_t w = 0; w < words; ++w) cand[w] &= mask[w];
}

// Starts `tmp` as the split's open rules.
void start_split(std::vector<std::uint64_t>& tmp, const RuleIndex::Split& s, std::size_t words) noexcept {
  std::copy_n(s.open.begin(), words, tmp.begin());
}

// Probes the keyed rules with every suffix (up to `max_len` bytes) of `text`.
void add_suffix_hits(std::vector<std::uint64_t>& tmp, const RuleIndex::Postings& p, std::string_view text,
                     std::size_t max_len) noexcept {
  std::uint64_t h = common::kFnv1aOffset;
  const std::size_t n = std::min(text.size(), max_len);
  for (std::size_t k = 1; k <= n; ++k) {
    h = fold_step(h, text[text.size() - k]);
    set_bits(tmp, p.find(h));
  }
}

}  // namespace

void RuleIndex::Postings::build(std::vector<std::pair<std::uint64_t, std::uint32_t>> entries, std::size_t nwords) {
  words = nwords;
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::size_t groups = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (i == 0 || entries[i].first != entries[i - 1].first) ++groups;
  const std::size_t cap = std::bit_ceil(std::max<std::size_t>(groups * 2, 1));
  slots.assign(cap, Slot{});
  mask = cap - 1;
  rules.clear();
  rules.reserve(entries.size());
  dense_bits.clear();
  for (std::size_t i = 0; i < entries.size();) {
    const std::uint64_t key = entries[i].first;
    const auto begin = static_cast<std::uint32_t>(rules.size());
    for (; i < entries.size() && entries[i].first == key; ++i) rules.push_back(entries[i].second);
    Slot slot{key, begin, static_cast<std::uint32_t>(rules.size() - begin), kNoDense};
    if (slot.len > words && words > 0) {
      slot.dense = static_cast<std::uint32_t>(dense_bits.size() / words);
      dense_bits.resize(dense_bits.size() + words, 0);
      std::uint64_t* bits = dense_bits.data() + static_cast<std::size_t>(slot.dense) * words;
      for (std::uint32_t j = begin; j < begin + slot.len; ++j) bits[rules[j] / 64] |= 1ULL << (rules[j] % 64);
    }
    std::uint64_t s = common::mix64(key) & mask;
    while (slots[s].len != 0) s = (s + 1) & mask;
    slots[s] = slot;
  }
}

RuleIndex::Postings::Hits RuleIndex::Postings::find(std::uint64_t key) const noexcept {
  if (rules.empty()) return {};
  for (std::uint64_t s = common::mix64(key) & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots[s];
    if (slot.len == 0) return {};
    if (slot.key != key) continue;
    Hits h;
    h.rules = std::span<const std::uint32_t>(rules).subspan(slot.begin, slot.len);
    if (slot.dense != kNoDense) h.dense = dense_bits.data() + static_cast<std::size_t>(slot.dense) * words;
    return h;
  }
}

RuleIndex::RuleIndex(std::span<const UserRule> rules) : size_(rules.size()), words_((rules.size() + 63) / 64) {
  live_.assign(words_, 0);
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const UserRule& r = rules[i];
    // Inactive rules and country rules (left to the geographic filters) never match here.
    if (r.active && !(r.country_codes && !r.country_codes->empty())) set_bit(live_, i);
  }

  {
    SplitBuilder b(protocol_, words_);
    for (std::uint32_t i = 0; i < rules.size(); ++i) {
      if (rules[i].protocol)
        b.keyed(i, static_cast<std::uint64_t>(*rules[i].protocol));
      else
        b.open(i);
    }
    b.finish();
  }
  build_port(src_port_, rules, words_, &UserRule::src_port);
  build_port(dst_port_, rules, words_, &UserRule::dst_port);
  build_network(src_net_, rules, words_, &UserRule::src_ip);
  build_network(dst_net_, rules, words_, &UserRule::dst_ip);

  {
    SplitBuilder b(domain_suffix_, words_);
    Entries grams;
    for (std::uint32_t i = 0; i < rules.size(); ++i) {
      const UserRule& r = rules[i];
      if (!has_domain_condition(r)) {
        b.open(i);
        continue;
      }
      const std::string_view pattern = domain_pattern(r.domain);
      // A pattern emptied by its "*." would match odd names ending in a dot:
      // such a rule stays a candidate for every named flow.
      if (pattern.empty())
        domain_suffix_.extra.push_back(i);
      else
        b.keyed(i, suffix_key(pattern));
      domain_suffix_.used = true;
      max_domain_len_ = std::max(max_domain_len_, pattern.size());
      // The process path may contain the domain text (all of it, "*." included).
      if (r.domain.size() >= 4)
        grams.emplace_back(gram_key(r.domain.data()), i);
      else
        domain_suffix_.extra.push_back(i);
    }
    b.finish();
    domain_grams_.build(std::move(grams), words_);
    std::sort(domain_suffix_.extra.begin(), domain_suffix_.extra.end());
    domain_suffix_.extra.erase(std::unique(domain_suffix_.extra.begin(), domain_suffix_.extra.end()),
                               domain_suffix_.extra.end());
  }

  build_glob(process_glob_, max_process_tail_, rules, words_, &UserRule::process_path);
  build_glob(sni_glob_, max_sni_tail_, rules, words_, &UserRule::tls_sni);
  build_glob(host_glob_, max_host_tail_, rules, words_, &UserRule::http_host);
}

const std::vector<std::uint64_t>& RuleIndex::candidates(const PacketContext& ctx) const {
  Scratch& s = scratch();
  if (s.cand.size() < words_) s.cand.resize(words_);
  if (s.tmp.size() < words_) s.tmp.resize(words_);
  std::vector<std::uint64_t>& cand = s.cand;
  std::vector<std::uint64_t>& tmp = s.tmp;
  // The result is exactly words_ long for the caller's walk.
  cand.resize(words_);
  tmp.resize(words_);
  std::copy_n(live_.begin(), words_, cand.begin());
  if (words_ == 0) return cand;

  auto keyed_split = [&](const Split& split, std::uint64_t key) {
    if (!split.used) return;
    start_split(tmp, split, words_);
    set_bits(tmp, split.keyed.find(key));
    and_into(cand, tmp, words_);
  };
  keyed_split(protocol_, static_cast<std::uint64_t>(ctx.protocol));
  keyed_split(dst_port_, ctx.dst.port);
  keyed_split(src_port_, ctx.src.port);

  auto network_split = [&](const NetworkSplit& ns, const IpAddress& addr) {
    if (!ns.split.used) return;
    start_split(tmp, ns.split, words_);
    const std::optional<IpAddress> as_v4 = cidr_subject(true, addr);
    const std::optional<IpAddress> as_v6 = cidr_subject(false, addr);
    for (const auto& [v4, bits] : ns.lengths) {
      const std::optional<IpAddress>& subject = v4 ? as_v4 : as_v6;
      if (subject) set_bits(tmp, ns.split.keyed.find(network_key(v4, bits, *subject)));
    }
    and_into(cand, tmp, words_);
  };
  network_split(dst_net_, ctx.dst.ip);
  network_split(src_net_, ctx.src.ip);

  if (domain_suffix_.used) {
    start_split(tmp, domain_suffix_, words_);
    if (ctx.domain) {
      // The name itself, and every tail that follows a dot with at least
      // one byte before that dot: the places domain_matches accepts.
      const std::string_view name = *ctx.domain;
      std::uint64_t h = common::kFnv1aOffset;
      const std::size_t longest = std::min(name.size(), max_domain_len_);
      for (std::size_t k = 1; k <= longest; ++k) {
        const std::size_t tail = name.size() - k;
        h = fold_step(h, name[tail]);
        if (tail == 0 || (tail >= 2 && name[tail - 1] == '.')) set_bits(tmp, domain_suffix_.keyed.find(h));
      }
    }
    if (ctx.domain || ctx.process_path) set_bits(tmp, domain_suffix_.extra);
    if (ctx.process_path && !domain_grams_.empty()) {
      const std::string_view path = *ctx.process_path;
      for (std::size_t i = 0; i + 4 <= path.size(); ++i) set_bits(tmp, domain_grams_.find(gram_key(path.data() + i)));
    }
    and_into(cand, tmp, words_);
  }

  auto glob_split = [&](const Split& split, std::size_t max_tail, std::optional<std::string_view> subject) {
    if (!split.used) return;
    start_split(tmp, split, words_);
    if (subject) add_suffix_hits(tmp, split.keyed, *subject, max_tail);
    and_into(cand, tmp, words_);
  };
  glob_split(process_glob_, max_process_tail_,
             ctx.process_path ? std::optional<std::string_view>(*ctx.process_path) : std::nullopt);
  glob_split(sni_glob_, max_sni_tail_, ctx.meta.tls_sni());
  glob_split(host_glob_, max_host_tail_, ctx.meta.http_host());
  return cand;
}

}  // namespace quarnel::core
