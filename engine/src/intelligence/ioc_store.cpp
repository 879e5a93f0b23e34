#include "intelligence/ioc_store.h"

#include <cstring>
#include <functional>

#include "common/hash_mix.h"

namespace quarnel::intelligence {

// An item is what a feed costs per indicator beyond its shared records.
static_assert(sizeof(IocStore::Item) == 24);

namespace {

int key_count(const IocEntry& e) noexcept {
  return int(e.ip.has_value()) + int(e.domain.has_value()) + int(e.ja4.has_value()) + int(e.sha256.has_value());
}

// The one text key of an entry with exactly one key, if it is text.
const std::string* single_text_key(const IocEntry& e) noexcept {
  if (key_count(e) != 1) return nullptr;
  if (e.domain) return &*e.domain;
  if (e.ja4) return &*e.ja4;
  if (e.sha256) return &*e.sha256;
  return nullptr;
}

std::size_t hash_text(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

std::size_t hash_meta(const IocStore::Meta& m) noexcept {
  std::uint64_t h = common::mix64(hash_text(m.threat_type));
  const auto add = [&](std::uint64_t v) { h = common::mix64(h ^ v); };
  add(hash_text(m.malware));
  add(hash_text(m.first_seen));
  add(hash_text(m.last_seen));
  add(hash_text(m.source));
  add(m.confidence);
  add(m.external_id ? hash_text(*m.external_id) + 1 : 0);
  add(m.tlp ? hash_text(*m.tlp) + 1 : 0);
  add(m.expires_at ? *m.expires_at + 1 : 0);
  return static_cast<std::size_t>(h);
}

}  // namespace

std::size_t ioc_key_text_bytes(const IocEntry& entry) noexcept {
  const std::string* text = single_text_key(entry);
  return text ? text->size() : 0;
}

// ---- reading -------------------------------------------------------------------------

const IocEntry* IocStore::whole(std::size_t i) const noexcept {
  const Item& item = items_[i];
  return item.kind == ItemKind::Whole ? &whole_[item.ref] : nullptr;
}

IocEntry IocStore::entry(std::size_t i) const {
  if (const IocEntry* w = whole(i)) return *w;
  const Item& item = items_[i];
  const Meta& m = metas_[item.ref];
  IocEntry e;
  switch (item.kind) {
    case ItemKind::V4:
    case ItemKind::V6: e.ip = ip_key(i); break;
    case ItemKind::Domain: e.domain = std::string(text_key(i, IocKeyKind::Domain)); break;
    case ItemKind::Ja4: e.ja4 = std::string(text_key(i, IocKeyKind::Ja4)); break;
    case ItemKind::Sha256: e.sha256 = std::string(text_key(i, IocKeyKind::Sha256)); break;
    case ItemKind::Whole: break;
  }
  if (item.has_port) e.port = item.port;
  e.threat_type = m.threat_type;
  e.malware = m.malware;
  e.first_seen = m.first_seen;
  e.last_seen = m.last_seen;
  e.source = m.source;
  e.confidence = m.confidence;
  e.external_id = m.external_id;
  e.tlp = m.tlp;
  e.expires_at = m.expires_at;
  return e;
}

IocList IocStore::to_list() const {
  IocList out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(entry(i));
  return out;
}

bool IocStore::has_key(std::size_t i, IocKeyKind kind) const noexcept {
  if (const IocEntry* w = whole(i)) {
    switch (kind) {
      case IocKeyKind::Ip: return w->ip.has_value();
      case IocKeyKind::Domain: return w->domain.has_value();
      case IocKeyKind::Ja4: return w->ja4.has_value();
      case IocKeyKind::Sha256: return w->sha256.has_value();
    }
    return false;
  }
  switch (items_[i].kind) {
    case ItemKind::V4:
    case ItemKind::V6: return kind == IocKeyKind::Ip;
    case ItemKind::Domain: return kind == IocKeyKind::Domain;
    case ItemKind::Ja4: return kind == IocKeyKind::Ja4;
    case ItemKind::Sha256: return kind == IocKeyKind::Sha256;
    case ItemKind::Whole: break;
  }
  return false;
}

IpAddress IocStore::ip_key(std::size_t i) const noexcept {
  if (const IocEntry* w = whole(i)) return *w->ip;
  const Item& item = items_[i];
  IpAddress a;
  a.family = item.kind == ItemKind::V6 ? IpAddress::Family::V6 : IpAddress::Family::V4;
  a.bytes = item.key;
  return a;
}

std::string_view IocStore::text_key(std::size_t i, IocKeyKind kind) const noexcept {
  if (const IocEntry* w = whole(i)) {
    switch (kind) {
      case IocKeyKind::Domain: return *w->domain;
      case IocKeyKind::Ja4: return *w->ja4;
      case IocKeyKind::Sha256: return *w->sha256;
      case IocKeyKind::Ip: break;
    }
    return {};
  }
  const Item& item = items_[i];
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::memcpy(&offset, item.key.data(), sizeof offset);
  std::memcpy(&length, item.key.data() + sizeof offset, sizeof length);
  return std::string_view(text_).substr(offset, length);
}

bool IocStore::expired(std::size_t i, std::uint64_t now_secs) const noexcept {
  const Item& item = items_[i];
  const auto& expires_at = item.kind == ItemKind::Whole ? whole_[item.ref].expires_at : metas_[item.ref].expires_at;
  return expires_at && *expires_at <= now_secs;
}

// ---- building ------------------------------------------------------------------------

IocStoreBuilder::IocStoreBuilder(const IocStore& start) : store_(start) {
  for (std::size_t i = 0; i < store_.metas_.size(); ++i)
    meta_by_hash_.emplace(hash_meta(store_.metas_[i]), static_cast<std::uint32_t>(i));
}

void IocStoreBuilder::reserve(std::size_t entries, std::size_t text_bytes) {
  store_.items_.reserve(entries);
  store_.text_.reserve(text_bytes);
}

void IocStoreBuilder::clear() {
  store_ = IocStore{};
  meta_by_hash_.clear();
}

std::uint32_t IocStoreBuilder::meta_index(IocStore::Meta&& meta) {
  auto& metas = store_.metas_;
  // A feed's entries mostly share the record of the entry before.
  if (!metas.empty() && metas.back() == meta) return static_cast<std::uint32_t>(metas.size() - 1);
  const std::size_t h = hash_meta(meta);
  for (auto [it, end] = meta_by_hash_.equal_range(h); it != end; ++it)
    if (metas[it->second] == meta) return it->second;
  const auto index = static_cast<std::uint32_t>(metas.size());
  metas.push_back(std::move(meta));
  meta_by_hash_.emplace(h, index);
  return index;
}

void IocStoreBuilder::add(IocEntry&& entry) {
  using ItemKind = IocStore::ItemKind;
  IocStore::Item item;
  if (key_count(entry) != 1) {
    item.kind = ItemKind::Whole;
    item.ref = static_cast<std::uint32_t>(store_.whole_.size());
    store_.whole_.push_back(std::move(entry));
    store_.items_.push_back(item);
    return;
  }
  if (entry.ip) {
    item.kind = entry.ip->is_v6() ? ItemKind::V6 : ItemKind::V4;
    item.key = entry.ip->bytes;
  } else {
    const std::string& text = *single_text_key(entry);
    item.kind = entry.domain ? ItemKind::Domain : entry.ja4 ? ItemKind::Ja4 : ItemKind::Sha256;
    const std::uint64_t offset = store_.text_.size();
    const auto length = static_cast<std::uint32_t>(text.size());
    std::memcpy(item.key.data(), &offset, sizeof offset);
    std::memcpy(item.key.data() + sizeof offset, &length, sizeof length);
    store_.text_ += text;
  }
  if (entry.port) {
    item.has_port = true;
    item.port = *entry.port;
  }
  item.ref = meta_index(IocStore::Meta{std::move(entry.threat_type), std::move(entry.malware),
                                       std::move(entry.first_seen), std::move(entry.last_seen),
                                       std::move(entry.source), entry.confidence, std::move(entry.external_id),
                                       std::move(entry.tlp), entry.expires_at});
  store_.items_.push_back(item);
}

IocStore IocStoreBuilder::finish() {
  IocStore out = std::move(store_);
  clear();
  return out;
}

IocStore make_ioc_store(const IocList& list) {
  IocStoreBuilder builder;
  std::size_t text = 0;
  for (const auto& e : list) text += ioc_key_text_bytes(e);
  builder.reserve(list.size(), text);
  for (const auto& e : list) builder.add(IocEntry(e));
  return builder.finish();
}

}  // namespace quarnel::intelligence
