// Flow model: the value types the whole packet path shares.
//
// A captured packet becomes a FlowKey plus a PacketContext; the flow table
// keeps a FlowEntry per key and tells the desktop about flows with FlowEvents.
// FlowMetadata is what a flow keeps of its packets. It is copied into every
// new flow and every event, so its optional texts live in one packed
// buffer: an absent text costs nothing, and a copy costs at most one
// allocation however many texts are present.
//
// How extractors fill it: they are pure functions that take the bytes they
// parse and the context's FlowMetadata by reference and set only what they
// found, either by name (`meta.set_tls_sni(sni)`, `meta.tcp_flags = 0x12`,
// `meta.ech_present = true`) or by field id (`meta.texts.set(MetaText::ja4,
// v)`). A field already set is overwritten; nothing is ever set to "empty"
// to mean unknown: unknown stays absent. Texts longer than
// FlowMetaTexts::kMaxLen are refused (set returns false) rather than cut.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_text.h"
#include "config/enums.h"
#include "config/ip_address.h"
#include "core/flow_meta_fields.h"

namespace quarnel::core {

using config::Direction;
using config::IpAddress;
using config::L3Protocol;
using config::L7Protocol;
using config::Protocol;

// The engine's decision on a packet or flow, in its fixed order.
enum class Verdict : std::uint8_t { Accept = 0, Block = 1, Drop = 2, RerouteDNS = 3, RerouteTunnel = 4, RateLimited = 5 };

// "Accept", "Block", "Drop", "RerouteDNS", "RerouteTunnel", "RateLimited".
std::string_view verdict_text(Verdict v) noexcept;
// The same name as a new owned text.
std::string verdict_name(Verdict v);

// The text form of a flow's application protocol: its variant name, or
// nothing when the flow was never classified (Unknown prints "Unknown").
std::optional<std::string_view> l7_protocol_text(std::optional<L7Protocol> p) noexcept;

// The byte that stands for "not classified" where an L7Protocol is stored raw.
inline constexpr std::uint8_t kL7Unclassified = 107;

// An IP socket address. Addresses built from packets carry flow information
// and scope id 0; both still take part in equality, so two keys that differ
// only in scope id are different flows.
struct SocketAddr {
  IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  bool operator==(const SocketAddr&) const = default;
};

// "1.2.3.4:80" or "[2001:db8::1]:443": the address in its canonical text,
// IPv6 in square brackets (with "%<scope>" inside them when the scope id is
// not 0, which packet-built addresses never have), a colon and the port.
std::string socket_addr_text(const SocketAddr& addr);
// The address part of that text without the brackets: "1.2.3.4",
// "2001:db8::1", "fe80::1%3".
std::string socket_addr_host_text(const SocketAddr& addr);

// One flow in one direction.
struct FlowKey {
  SocketAddr src;
  SocketAddr dst;
  Protocol protocol = Protocol::Unknown;

  bool operator==(const FlowKey&) const = default;
  FlowKey reversed() const { return FlowKey{dst, src, protocol}; }
};

// Identifiers of the optional texts, in record order.
enum class MetaText : std::uint8_t {
#define QUARNEL_X(name, kind) name,
  QUARNEL_FLOW_META_TEXTS(QUARNEL_X)
#undef QUARNEL_X
};
inline constexpr std::size_t kMetaTextCount = [] {
  std::size_t n = 0;
#define QUARNEL_X(name, kind) ++n;
  QUARNEL_FLOW_META_TEXTS(QUARNEL_X)
#undef QUARNEL_X
  return n;
}();
// FlowMetaTexts says which texts are present with one bit each in a 64-bit
// mask: a 65th text needs a wider mask first.
static_assert(kMetaTextCount <= 64, "more flow texts than FlowMetaTexts' presence mask has bits");

// The record key of each text ("tls_sni", ..., "payload_preview").
std::string_view meta_text_name(MetaText id) noexcept;

// The optional texts of a flow, packed into one owned buffer. Each present
// text is stored as [id:1][length:4, little-endian][bytes]; a bit mask says
// which ids are present so an absent lookup never scans.
class FlowMetaTexts {
 public:
  static constexpr std::size_t kMaxLen = 1u << 20;

  bool has(MetaText id) const noexcept { return (mask_ >> static_cast<unsigned>(id)) & 1u; }
  std::optional<std::string_view> get(MetaText id) const noexcept;
  // Sets or replaces one text; refuses (returns false, nothing changed) one
  // longer than kMaxLen.
  bool set(MetaText id, std::string_view value);
  void clear(MetaText id);
  bool empty() const noexcept { return mask_ == 0; }
  std::uint64_t present_mask() const noexcept { return mask_; }

  // The buffer behind the texts, handed on so that its memory serves other
  // texts later; the texts are empty afterwards.
  std::string release_storage() noexcept;
  // Takes `storage` (its bytes are dropped, its capacity kept) for texts
  // that are still empty and hold less room; otherwise leaves it.
  void reuse_storage(std::string&& storage) noexcept;
  // Room for `bytes` of stored texts (headers included) without growing.
  void reserve(std::size_t bytes) { buf_.reserve(bytes); }

  bool operator==(const FlowMetaTexts& other) const;

 private:
  std::size_t find(MetaText id) const noexcept;  // offset of the entry; only when present
  std::uint64_t mask_ = 0;
  std::string buf_;
};

// What a flow keeps of its packets: headers, classification, payload facts.
struct FlowMetadata {
  FlowMetaTexts texts;

  std::optional<std::uint16_t> tls_version;
  std::optional<std::uint16_t> dns_qtype;
  std::optional<std::uint8_t> tcp_flags;
  std::optional<std::uint8_t> icmp_type;
  std::optional<std::uint8_t> icmp_code;
  std::optional<std::uint8_t> ip_dscp;
  std::optional<std::uint8_t> ip_ttl;
  std::optional<std::uint8_t> ip_protocol;  // exported as "l3_protocol"

  // Tri-state facts: absent is unknown.
  std::optional<bool> from_internet;
  std::optional<bool> unusual_location;
  std::optional<bool> suspicious_lineage;
  std::optional<bool> code_signed;
  std::optional<bool> containerized_unattributed;
  std::optional<bool> ip_fragmented;
  std::optional<bool> tiny_fragment;
  std::optional<bool> tcp_urgent;
  std::optional<bool> ech_present;
  std::optional<bool> overlap_seen;
  std::optional<bool> port_l7_mismatch;

  // Absent until classification ran (the raw byte 107); Unknown means it ran
  // and recognised nothing.
  std::optional<L7Protocol> l7_protocol;

  // Named access to the texts: `tls_sni()` and `set_tls_sni(v)`.
#define QUARNEL_X(name, kind)                                                                 \
  std::optional<std::string_view> name() const noexcept { return texts.get(MetaText::name); } \
  bool set_##name(std::string_view v) { return texts.set(MetaText::name, v); }
  QUARNEL_FLOW_META_TEXTS(QUARNEL_X)
#undef QUARNEL_X

  // The stored byte of l7_protocol: its index, or 107 when not classified.
  std::uint8_t l7_protocol_byte() const noexcept;

  bool operator==(const FlowMetadata&) const = default;
};

// Deep copy (texts duplicated, scalars copied).
FlowMetadata clone_flow_metadata(const FlowMetadata& meta);

// A packet's transport payload prefix as the context carries it: absent,
// bytes of its own, or a view into the packet's buffer. The view is how the
// capture back end hands the pump the prefix without copying it: the view
// is set where the buffer lives (the pump's slot, beside the packet's bytes)
// and lives no longer than that slot's packet. A copy, or a move, of a view
// holds bytes of its own, so a context taken anywhere else never points
// into a buffer that goes on to another packet.
class PacketPayload {
 public:
  PacketPayload() = default;
  PacketPayload(std::vector<std::uint8_t> bytes) { own(std::move(bytes)); }  // NOLINT: assigned like the bytes
  PacketPayload(std::optional<std::vector<std::uint8_t>> bytes) {           // NOLINT
    if (bytes) own(std::move(*bytes));
  }
  PacketPayload(const PacketPayload& o) { copy_from(o); }
  PacketPayload(PacketPayload&& o) noexcept(false) { take_from(std::move(o)); }
  PacketPayload& operator=(const PacketPayload& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  PacketPayload& operator=(PacketPayload&& o) noexcept(false) {
    if (this != &o) take_from(std::move(o));
    return *this;
  }

  // Views `bytes`, which must outlive this payload's use (see above).
  void borrow(std::span<const std::uint8_t> bytes) noexcept {
    owned_.clear();
    view_ = bytes;
    present_ = true;
    borrowed_ = true;
  }
  template <typename It>
  void emplace(It first, It last) {
    own(std::vector<std::uint8_t>(first, last));
  }
  void reset() noexcept {
    owned_.clear();
    view_ = {};
    present_ = borrowed_ = false;
  }

  bool has_value() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }
  bool borrowed() const noexcept { return borrowed_; }
  const std::span<const std::uint8_t>* operator->() const noexcept { return &view_; }
  const std::span<const std::uint8_t>& operator*() const noexcept { return view_; }

 private:
  void own(std::vector<std::uint8_t> bytes) {
    owned_ = std::move(bytes);
    view_ = owned_;
    present_ = true;
    borrowed_ = false;
  }
  void copy_from(const PacketPayload& o) {
    if (!o.present_) return reset();
    own(std::vector<std::uint8_t>(o.view_.begin(), o.view_.end()));
  }
  void take_from(PacketPayload&& o) {
    if (!o.present_ || o.borrowed_) {
      copy_from(o);
    } else {
      own(std::move(o.owned_));
    }
    o.reset();
  }

  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
  bool present_ = false;
  bool borrowed_ = false;
};

// The per-packet record handed through the pump to evaluate_packet. Its
// texts are shared with the tables they come from and with the flow entry
// that keeps them, so a packet of a known flow copies none of them.
struct PacketContext {
  common::SharedText process_path;
  common::SharedText user_name;
  common::SharedText domain;
  FlowMetadata meta;
  PacketPayload payload;
  std::optional<std::uint32_t> pid;
  SocketAddr src;
  SocketAddr dst;
  std::uint32_t payload_len = 0;
  std::optional<std::uint8_t> icmp_code;
  bool src_is_bogon = false;
  bool dst_is_bogon = false;
  Direction direction = Direction::Unknown;
  Protocol protocol = Protocol::Unknown;
  L3Protocol l3_protocol = L3Protocol::Unknown;
  std::uint8_t ip_version = 0;

  FlowKey key() const { return FlowKey{src, dst, protocol}; }
};

// What the flow table keeps per flow. Counters are atomic so that packets of
// a known flow update them under the shard's read lock.
struct FlowEntry {
  common::SharedText process_path;
  common::SharedText user_name;
  common::SharedText domain;
  FlowMetadata meta;
  std::optional<std::string> matched_rule;  // rule id, "profile:<id>" or "bypass-prevention"
  std::int64_t first_seen_ns = 0;           // wall clock, since 1970-01-01 UTC
  // Updated by packets under the shard's read lock, hence mutable.
  mutable std::atomic<std::uint64_t> last_seen_ns{0};  // only ever raised
  mutable std::atomic<std::uint64_t> bytes{0};
  mutable std::atomic<std::uint64_t> packets{0};
  bool src_is_bogon = false;
  bool dst_is_bogon = false;
  bool payload_seen = false;
  Direction direction = Direction::Unknown;
  Verdict verdict = Verdict::Accept;
  // The entry's place in its shard's age order (core/age_order.h), kept by
  // the flow table under the shard's write lock.
  std::uint32_t age_slot = ~std::uint32_t{0};

  // Raises last_seen to `ns` unless it is already later.
  void touch(std::uint64_t ns) const noexcept {
    std::uint64_t cur = last_seen_ns.load(std::memory_order_relaxed);
    while (cur < ns && !last_seen_ns.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
    }
  }
};

enum class FlowEventKind : std::uint8_t { Created, Updated, Closed };

// "created", "updated", "closed".
std::string_view flow_event_kind_text(FlowEventKind kind) noexcept;

// A message from the flow table to the desktop's engine bridge. Which fields
// a kind carries: all carry the common part; Created and Updated carry
// matched_rule (Closed leaves it absent); Created carries first_seen_ns;
// Updated and Closed carry bytes and packets; Closed carries duration.
struct FlowEvent {
  FlowEventKind kind = FlowEventKind::Created;
  FlowKey key;
  Verdict verdict = Verdict::Accept;
  Direction direction = Direction::Unknown;
  bool src_is_bogon = false;
  bool dst_is_bogon = false;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::string> process_path;
  std::optional<std::string> user_name;
  std::optional<std::string> domain;
  FlowMetadata meta;
  std::optional<std::string> matched_rule;
  std::int64_t first_seen_ns = 0;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::chrono::nanoseconds duration{0};
};

}  // namespace quarnel::core
