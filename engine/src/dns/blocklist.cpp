#include "dns/blocklist.h"

#include <cstring>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/ascii.h"
#include "common/log.h"

namespace quarnel::dns {

namespace {
constexpr std::size_t kHeader = 12;
constexpr std::size_t kOptFixed = 11;
}  // namespace

BlocklistResolver::BlocklistResolver(std::shared_ptr<DnsResolver> inner_resolver,
                                     std::shared_ptr<BlocklistHttpClient> http_client)
    : inner(std::move(inner_resolver)), client(std::move(http_client)) {}

BlocklistResolver::Decision BlocklistResolver::decide(std::string_view name) const {
  return decide_in(snapshot(), name);
}

BlocklistResolver::Snapshot BlocklistResolver::snapshot() const noexcept {
  return Snapshot{allow_list->read(), user_list->read(), remote_list->read(), category_list->read()};
}

BlocklistResolver::Decision BlocklistResolver::decide_in(const Snapshot& sets, std::string_view name) {
  return with_normalised_domain(name, [&sets](std::string_view n) { return decide_normalised_in(sets, n); });
}

BlocklistResolver::Decision BlocklistResolver::decide_normalised_in(const Snapshot& sets,
                                                                    std::string_view normalised) noexcept {
  if (sets.allow->contains_or_parent(normalised)) return Decision::Allowed;
  if (sets.user->contains_or_parent(normalised)) return Decision::Blocked;
  if (sets.remote->contains_or_parent(normalised)) return Decision::Blocked;
  if (sets.category->contains_or_parent(normalised)) return Decision::Blocked;
  return Decision::Forward;
}

bool BlocklistResolver::lists(std::string_view name) const {
  const Snapshot sets = snapshot();
  return with_normalised_domain(name, [&sets](std::string_view n) {
    return sets.user->contains_or_parent(n) || sets.remote->contains_or_parent(n) ||
           sets.category->contains_or_parent(n);
  });
}

void BlocklistResolver::set_cache_path(std::optional<std::filesystem::path> path) {
  *cache_path_.lock() = std::move(path);
}

std::optional<std::filesystem::path> BlocklistResolver::cache_path() const { return *cache_path_.lock(); }

Message make_blocked_reply(const Message& query) {
  Message reply = query;
  reply.header.response = true;
  reply.header.rcode = ResponseCode::NXDomain;
  reply.answers.clear();
  reply.authorities.clear();
  reply.additionals.clear();
  return reply;
}

Task<common::Result<Message>> BlocklistResolver::resolve(Message query) {
  if (query.questions.empty()) co_return common::fail("Empty DNS query");
  std::string name = query.questions[0].name.to_text();
  while (!name.empty() && name.back() == '.') name.pop_back();
  switch (decide(name)) {
    case Decision::Allowed:
      LOG_DEBUG(kBlocklistLogTarget, "Blocklist: allowlisted, forwarding {}", name);
      break;
    case Decision::Blocked:
      LOG_DEBUG(kBlocklistLogTarget, "Blocklist: NXDOMAIN for {}", name);
      co_return make_blocked_reply(query);
    case Decision::Forward: break;
  }
  co_return co_await inner->resolve(std::move(query));
}

std::size_t write_blocked_reply(const QueryView& query, std::span<std::uint8_t> out) noexcept {
  std::size_t end = query.question_end();
  std::size_t opt_at = 0;
  if (query.has_opt) {
    opt_at = end;
    const auto& b = query.bytes;
    end += kOptFixed + ((std::size_t{b[end + 9]} << 8) | b[end + 10]);
  }
  if (end > out.size() || end > query.bytes.size()) return 0;
  if (out.data() != query.bytes.data()) std::memcpy(out.data(), query.bytes.data(), end);
  out[2] |= 0x80;                                                 // QR; opcode, AA, TC, RD as asked
  out[3] = static_cast<std::uint8_t>((out[3] & 0xF0) | 0x03);    // RA, Z, AD, CD as asked; NXDOMAIN
  // A simple query has no answer or authority records; the additional count
  // is its OPT record alone, or 0.
  if (query.has_opt) out[opt_at + 5] = 0;  // extended response-code bits: NXDOMAIN needs none
  return end;
}

std::size_t wire_name_to_text(std::string_view wire, char* buf) noexcept {
  std::size_t n = 0;
  std::size_t p = 0;
  while (p < wire.size()) {
    const auto len = static_cast<std::uint8_t>(wire[p]);
    if (len == 0 || p + 1 + len > wire.size()) break;
    for (std::size_t k = 1; k <= len; ++k) {
      const auto b = static_cast<std::uint8_t>(wire[p + k]);
      if (b == '.' || b == '\\') {
        buf[n++] = '\\';
        buf[n++] = static_cast<char>(b);
      } else if (b > 0x20 && b < 0x7f) {
        buf[n++] = static_cast<char>(b);
      } else {
        buf[n++] = '\\';
        buf[n++] = static_cast<char>('0' + b / 100);
        buf[n++] = static_cast<char>('0' + (b / 10) % 10);
        buf[n++] = static_cast<char>('0' + b % 10);
      }
    }
    buf[n++] = '.';
    p += 1 + len;
  }
  while (n > 0 && buf[n - 1] == '.') --n;
  return n;
}

namespace {

// The normalised text of a wire name (see domain_set.h) in one pass, for a
// name whose labels hold nothing but printable ASCII other than '.' and '\\'
// (nearly every name asked): its labels joined by dots and lower-cased, which
// is what its text form normalises to. False for any other name, which then
// goes through the text form and the general normalisation. `buf` holds 255
// bytes.
bool plain_wire_name_normalised(std::string_view wire, char* buf, std::size_t& length) noexcept {
  std::size_t n = 0;
  std::size_t p = 0;
  while (p < wire.size()) {
    const auto len = static_cast<std::uint8_t>(wire[p]);
    if (len == 0) break;
    if (p + 1 + len > wire.size()) return false;
    if (n != 0) buf[n++] = '.';
    for (std::size_t k = 1; k <= len; ++k) {
      const auto b = static_cast<std::uint8_t>(wire[p + k]);
      if (b <= 0x20 || b >= 0x7f || b == '.' || b == '\\') return false;
      buf[n++] = static_cast<char>(common::ascii_lower(b));
    }
    p += 1 + len;
  }
  length = n;
  return true;
}

InlineResponder::Verdict answer_from(const BlocklistResolver::Snapshot& sets, const QueryView& query,
                                     std::span<std::uint8_t> out, std::size_t& length) noexcept {
  using Verdict = InlineResponder::Verdict;
  char text[4 * kMaxNameWireLength];
  std::size_t plain_length = 0;
  const bool plain = plain_wire_name_normalised(query.name_wire(), text, plain_length);
  const std::string_view name(text, plain ? plain_length : wire_name_to_text(query.name_wire(), text));
  // Only allocation failure in the rare non-ASCII path can throw; such a
  // query then takes the resolver chain, which decides the same way.
  try {
    const auto decision = plain ? BlocklistResolver::decide_normalised_in(sets, name)
                                : BlocklistResolver::decide_in(sets, name);
    switch (decision) {
      case BlocklistResolver::Decision::Allowed:
        LOG_DEBUG(kBlocklistLogTarget, "Blocklist: allowlisted, forwarding {}", name);
        return Verdict::Pass;
      case BlocklistResolver::Decision::Forward: return Verdict::Pass;
      case BlocklistResolver::Decision::Blocked: break;
    }
    LOG_DEBUG(kBlocklistLogTarget, "Blocklist: NXDOMAIN for {}", name);
  } catch (...) {
    return Verdict::Resolve;
  }
  length = write_blocked_reply(query, out);
  return length == 0 ? Verdict::Resolve : Verdict::Answered;
}

class BlocklistSession final : public InlineResponder::Session {
 public:
  explicit BlocklistSession(std::shared_ptr<BlocklistResolver> resolver) : resolver_(std::move(resolver)) {}
  void begin_batch() noexcept override { sets_.emplace(resolver_->snapshot()); }
  void end_batch() noexcept override { sets_.reset(); }
  InlineResponder::Verdict answer_inline(const QueryView& query, std::span<std::uint8_t> out,
                                         std::size_t& length) noexcept override {
    if (!sets_) return InlineResponder::Verdict::Resolve;  // outside a batch: the chain decides
    return answer_from(*sets_, query, out, length);
  }

 private:
  std::shared_ptr<BlocklistResolver> resolver_;
  std::optional<BlocklistResolver::Snapshot> sets_;
};

}  // namespace

InlineResponder::Verdict BlocklistInlineResponder::answer_inline(const QueryView& query, std::span<std::uint8_t> out,
                                                                 std::size_t& length) noexcept {
  return answer_from(resolver_->snapshot(), query, out, length);
}

std::unique_ptr<InlineResponder::Session> BlocklistInlineResponder::open_session() {
  return std::make_unique<BlocklistSession>(resolver_);
}

}  // namespace quarnel::dns
