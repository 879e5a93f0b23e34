// The block-list step of the resolver chain and its state: the four domain
// sets, the category records, the download client and the cache path.
//
// `BlocklistResolver` forwards an allow-listed name, answers a name on the
// user list, the remote list or the category union (in that order) with
// NXDOMAIN, and forwards everything else. `BlocklistInlineResponder` makes
// the same decision in the UDP receive loop from the query's wire bytes: the
// NXDOMAIN reply is the query's own bytes with QR and the response code set,
// written into the loop's buffer, so a listed name costs no task, no message
// and no allocation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/poison_lock.h"
#include "dns/domain_set.h"
#include "dns/inline_responder.h"
#include "dns/resolver.h"

namespace quarnel::dns {

class BlocklistHttpClient;

// One block-list category as the engine holds it.
struct BlocklistCategory {
  std::optional<std::uint64_t> last_refresh_ms;
  std::string id;
  std::shared_ptr<const NameSet> domains = std::make_shared<const NameSet>();
  bool enabled = false;
};

class BlocklistResolver final : public DnsResolver {
 public:
  explicit BlocklistResolver(std::shared_ptr<DnsResolver> inner,
                             std::shared_ptr<BlocklistHttpClient> client = nullptr);

  Task<common::Result<Message>> resolve(Message query) override;

  // Where a query with this (already trailing-dot-free) name goes.
  enum class Decision { Allowed, Blocked, Forward };
  Decision decide(std::string_view name) const;

  // The four sets as they are at one moment, held while the snapshot lives.
  struct Snapshot {
    common::SwapCell<NameSet>::Ref allow, user, remote, category;
  };
  Snapshot snapshot() const noexcept;
  // `decide` against a snapshot.
  static Decision decide_in(const Snapshot& sets, std::string_view name);
  // The same for a name already normalised (see domain_set.h).
  static Decision decide_normalised_in(const Snapshot& sets, std::string_view normalised) noexcept;

  // Whether the user list, the remote list or the category union holds the
  // name (any letter case, trailing dots allowed) or a parent of it, so that
  // this resolver would answer it itself; the allow list is not asked.
  bool lists(std::string_view name) const;

  std::shared_ptr<DnsResolver> inner;
  std::shared_ptr<DomainSet> remote_list = std::make_shared<DomainSet>();
  std::shared_ptr<DomainSet> category_list = std::make_shared<DomainSet>();
  std::shared_ptr<DomainSet> allow_list = std::make_shared<DomainSet>();
  std::shared_ptr<DomainSet> user_list = std::make_shared<DomainSet>();

  // One record per category seen; see blocklist_categories.h.
  common::PoisonMutex<std::vector<BlocklistCategory>> categories;

  // Absent when the start-up could not create it: no download is possible.
  std::shared_ptr<BlocklistHttpClient> client;

  void set_cache_path(std::optional<std::filesystem::path> path);
  std::optional<std::filesystem::path> cache_path() const;

  // Serialises cache-file writes of overlapping installations.
  std::mutex cache_write_mu;

 private:
  mutable common::PoisonMutex<std::optional<std::filesystem::path>> cache_path_;
};

// The NXDOMAIN answer to a blocked query: the query with QR set, NXDOMAIN,
// and empty answer, authority and additional sections (EDNS kept).
Message make_blocked_reply(const Message& query);

// Writes the blocked reply to a simple query straight from its bytes; the
// size written, or 0 when `out` is too small. `out` may be the query's own
// buffer (from its first byte on).
std::size_t write_blocked_reply(const QueryView& query, std::span<std::uint8_t> out) noexcept;

// The query name of a wire question in the text form the resolver tests
// (presentation form, escapes included, trailing dots removed), written into
// `buf`, which must hold 4 * 255 bytes; returns its length.
std::size_t wire_name_to_text(std::string_view wire, char* buf) noexcept;

class BlocklistInlineResponder final : public InlineResponder {
 public:
  explicit BlocklistInlineResponder(std::shared_ptr<BlocklistResolver> resolver) : resolver_(std::move(resolver)) {}
  Verdict answer_inline(const QueryView& query, std::span<std::uint8_t> out, std::size_t& length) noexcept override;
  // Takes the four sets once per batch.
  std::unique_ptr<Session> open_session() override;

 private:
  std::shared_ptr<BlocklistResolver> resolver_;
};

}  // namespace quarnel::dns
