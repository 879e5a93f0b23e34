// IocStore: the indicators of one feed, held compactly.
//
// A feed of a million addresses would take a few hundred megabytes as
// `IocEntry` values, while most of what each entry holds (threat type,
// dates, source, confidence) is the same for the whole feed. The store keeps
// each distinct set of those fields once, as a metadata record, and per
// indicator only a 24-byte item: its address, or where its name lies in one
// text arena, the index of its record and its port. An entry with more than
// one key (only direct filings make those) is kept whole.
//
// The parsers write into an `IocSink`: `IocStoreBuilder` builds a store,
// `IocListSink` a plain list. The refresh keeps a feed's store as its last
// good list and the registry's indexes refer into the same store, so a feed
// is held once. A store is immutable once built and shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "intelligence/ioc_entry.h"

namespace quarnel::intelligence {

// Where parsed entries go.
class IocSink {
 public:
  virtual ~IocSink() = default;
  // Room for `entries` entries holding `text_bytes` bytes of key text.
  virtual void reserve(std::size_t entries, std::size_t text_bytes) = 0;
  virtual void add(IocEntry&& entry) = 0;
  virtual std::size_t size() const noexcept = 0;
  // Forgets every entry added so far.
  virtual void clear() = 0;
};

class IocListSink final : public IocSink {
 public:
  void reserve(std::size_t entries, std::size_t) override { list.reserve(entries); }
  void add(IocEntry&& entry) override { list.push_back(std::move(entry)); }
  std::size_t size() const noexcept override { return list.size(); }
  void clear() override { list.clear(); }
  IocList list;
};

// The key kinds an indicator is looked up by.
enum class IocKeyKind : std::uint8_t { Ip, Domain, Ja4, Sha256 };

// Bytes of key text an entry adds to a store's arena.
std::size_t ioc_key_text_bytes(const IocEntry& entry) noexcept;

class IocStore {
 public:
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  // Entry `i` as an `IocEntry`, equal to the one that was added.
  IocEntry entry(std::size_t i) const;
  IocList to_list() const;

  // Whether entry `i` has a key of `kind`.
  bool has_key(std::size_t i, IocKeyKind kind) const noexcept;
  // Its address; only when it has one.
  IpAddress ip_key(std::size_t i) const noexcept;
  // Its text key of `kind` (domain, JA4 or SHA-256); only when it has one.
  std::string_view text_key(std::size_t i, IocKeyKind kind) const noexcept;
  // Expired at `now_secs` (Unix seconds).
  bool expired(std::size_t i, std::uint64_t now_secs) const noexcept;

  // Distinct metadata records (for tests and measurements).
  std::size_t meta_count() const noexcept { return metas_.size(); }

  // The fields an entry shares with others of its feed.
  struct Meta {
    std::string threat_type;
    std::string malware;
    std::string first_seen;
    std::string last_seen;
    std::string source;
    std::uint8_t confidence = 0;
    std::optional<std::string> external_id;
    std::optional<std::string> tlp;
    std::optional<std::uint64_t> expires_at;
    bool operator==(const Meta&) const = default;
  };

  enum class ItemKind : std::uint8_t { V4, V6, Domain, Ja4, Sha256, Whole };
  struct Item {
    // The address bytes, or the key text's offset (8 bytes) and length (4)
    // in the arena.
    std::array<std::uint8_t, 16> key{};
    std::uint32_t ref = 0;  // index into metas_, or into whole_ for Whole
    std::uint16_t port = 0;
    ItemKind kind = ItemKind::V4;
    bool has_port = false;
  };

 private:
  friend class IocStoreBuilder;
  const IocEntry* whole(std::size_t i) const noexcept;
  std::vector<Meta> metas_;
  std::vector<Item> items_;
  std::string text_;
  IocList whole_;
};

class IocStoreBuilder final : public IocSink {
 public:
  IocStoreBuilder() = default;
  // Goes on from a copy of `start`.
  explicit IocStoreBuilder(const IocStore& start);
  void reserve(std::size_t entries, std::size_t text_bytes) override;
  void add(IocEntry&& entry) override;
  std::size_t size() const noexcept override { return store_.items_.size(); }
  void clear() override;
  // The store; the builder is left empty.
  IocStore finish();

 private:
  std::uint32_t meta_index(IocStore::Meta&& meta);
  IocStore store_;
  // Metadata records by hash, to share equal ones.
  std::unordered_multimap<std::size_t, std::uint32_t> meta_by_hash_;
};

// A store of `list`, in its order.
IocStore make_ioc_store(const IocList& list);

}  // namespace quarnel::intelligence
