#include "dns/domain_set.h"

#include <bit>
#include <cstring>

#include "common/ascii.h"
#include "common/fnv1a.h"
#include "common/hash_mix.h"
#include "core/address.h"

namespace quarnel::dns {

namespace {

// The hash is taken from the last byte towards the first, so every suffix's
// hash is a step of the whole name's.
constexpr std::uint64_t fnv_step(std::uint64_t h, char c) noexcept {
  return (h ^ static_cast<std::uint8_t>(c)) * common::kFnv1aPrime;
}
constexpr std::uint64_t finish(std::uint64_t h) noexcept { return common::mix64(h); }
constexpr std::uint16_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint16_t>(hash >> 48); }

}  // namespace

std::uint64_t domain_hash(std::string_view name) noexcept {
  std::uint64_t h = common::kFnv1aOffset;
  for (std::size_t i = name.size(); i-- > 0;) h = fnv_step(h, name[i]);
  return finish(h);
}

bool NameSet::find(std::uint64_t hash, std::string_view name) const noexcept {
  if (name.empty()) return has_empty_;
  if (slots_.empty() || name.size() > kMaxSetNameLength) return false;
  const std::size_t mask = slots_.size() - 1;
  const std::uint16_t tag = tag_of(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.length == 0) return false;
    if (s.tag == tag && s.length == name.size() && std::memcmp(arena_.data() + s.offset, name.data(), name.size()) == 0)
      return true;
  }
}

bool NameSet::contains_exact(std::string_view name) const noexcept { return find(domain_hash(name), name); }

bool NameSet::contains_or_parent(std::string_view name) const noexcept {
  if (count_ == 0) return false;
  if (name.empty()) return has_empty_;
  // From the right: at each position that starts a label (the first byte, or
  // one after a dot), the suffix from there is the name or a parent of it.
  std::uint64_t h = common::kFnv1aOffset;
  for (std::size_t i = name.size(); i-- > 0;) {
    h = fnv_step(h, name[i]);
    if (i == 0 || name[i - 1] == '.') {
      if (find(finish(h), name.substr(i))) return true;
    }
  }
  return false;
}

NameSetBuilder::NameSetBuilder(std::size_t expected_names, std::size_t expected_bytes) {
  std::size_t slots = 16;
  while (slots < expected_names * 2) slots <<= 1;
  set_.slots_.resize(slots);
  set_.arena_.reserve(expected_bytes);
}

void NameSetBuilder::grow() { rehash(set_.slots_.size() * 2); }

void NameSetBuilder::rehash(std::size_t slots) {
  common::SystemPagesVector<NameSet::Slot> old(slots);
  old.swap(set_.slots_);
  const std::size_t mask = set_.slots_.size() - 1;
  for (const NameSet::Slot& s : old) {
    if (s.length == 0) continue;
    const std::uint64_t hash = domain_hash(std::string_view(set_.arena_.data() + s.offset, s.length));
    std::size_t i = hash & mask;
    while (set_.slots_[i].length != 0) i = (i + 1) & mask;
    set_.slots_[i] = s;
  }
}

void NameSetBuilder::add_normalised(std::string_view name) {
  if (name.empty()) {
    if (!set_.has_empty_) ++set_.count_;
    set_.has_empty_ = true;
    return;
  }
  if (name.size() > kMaxSetNameLength) return;
  // The arena's offsets are 32-bit: a set never holds more than 4 GiB of names.
  if (set_.arena_.size() + name.size() > UINT32_MAX) return;
  if ((set_.count_ + 1) * 2 > set_.slots_.size()) grow();
  const std::uint64_t hash = domain_hash(name);
  const std::uint16_t tag = tag_of(hash);
  const std::size_t mask = set_.slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const NameSet::Slot& s = set_.slots_[i];
    if (s.length == 0) break;
    if (s.tag == tag && s.length == name.size() &&
        std::memcmp(set_.arena_.data() + s.offset, name.data(), name.size()) == 0)
      return;
  }
  NameSet::Slot& slot = set_.slots_[i];
  slot.offset = static_cast<std::uint32_t>(set_.arena_.size());
  slot.length = static_cast<std::uint16_t>(name.size());
  slot.tag = tag;
  set_.arena_.insert(set_.arena_.end(), name.begin(), name.end());
  ++set_.count_;
}

void NameSetBuilder::add(std::string_view name) {
  with_normalised_domain(name, [this](std::string_view n) { add_normalised(n); });
}

std::shared_ptr<const NameSet> NameSetBuilder::finish() {
  // Trim a table sized for many more names than came, and the arena's growth
  // room when it is large (the set lives for a long time); a little room is
  // cheaper than a second copy of every name at the peak.
  if (set_.arena_.capacity() - set_.arena_.size() > set_.arena_.size() / 8) set_.arena_.shrink_to_fit();
  std::size_t slots = 16;
  while (slots < set_.count_ * 2) slots <<= 1;
  if (slots < set_.slots_.size()) rehash(slots);
  auto out = std::make_shared<const NameSet>(std::move(set_));
  set_ = NameSet{};
  set_.slots_.resize(16);
  return out;
}

namespace detail {

bool ascii_normalise(std::string_view name, char* buf, std::size_t& length) noexcept {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() > kStackNameBytes) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return false;
    buf[i] = common::ascii_lower(static_cast<char>(c));
  }
  length = name.size();
  return true;
}

std::string full_normalise(std::string_view name) { return core::normalize_domain(name); }

}  // namespace detail

bool blocklist_contains_domain(const NameSet& set, std::string_view name) {
  if (set.empty()) return false;
  return with_normalised_domain(name, [&set](std::string_view n) { return set.contains_or_parent(n); });
}

bool blocklist_contains_domain(const DomainSet& set, std::string_view name) {
  const auto current = set.read();
  return blocklist_contains_domain(*current, name);
}

void replace_domain_set(DomainSet& set, const std::vector<std::string>& names) {
  std::size_t bytes = 0;
  for (const auto& n : names) bytes += n.size();
  NameSetBuilder builder(names.size(), bytes);
  for (const auto& n : names) builder.add(n);
  set.store(builder.finish());
}

std::size_t blocklist_entry_count(const DomainSet& set) { return set.read()->size(); }

}  // namespace quarnel::dns
