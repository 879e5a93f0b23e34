// Answers held and sent as wire bytes, for the receive loop of the local DNS
// server, which answers cached names without parsing a query into a message,
// without building text and without allocating.
//
// `QueryView` is what the loop reads of a datagram: the header, one question
// whose name is written out in full (a query has nothing earlier to point a
// compression pointer at) and at most one OPT record after it. Anything else
// is left to the query handler, which parses it whole.
//
// `WireAnswer` is an answer serialised once, when it is stored: the header,
// the question and every record except OPT, plus the OPT record's bytes on
// their own. `fit_wire_answer` turns it into the reply to one query: the
// query's ID and RD bit, the query's own question bytes (so letter case
// matches what was asked, as clients that randomise case check), and the OPT
// record only when the query carried one (RFC 6891): the stored one, or a
// plain one when the upstream sent none. The question is written in full at
// offset 12, so copying the asker's question over it keeps every compression
// pointer of the stored records valid. The query handler fits its answers
// through the same function, so a reply is byte for byte the same whichever
// path made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "dns/message.h"

namespace quarnel::dns {

struct QueryView {
  std::span<const std::uint8_t> bytes;  // the whole query
  std::size_t name_length = 0;          // wire length of the question name, at offset 12
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool has_opt = false;

  std::uint16_t id() const noexcept { return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]); }
  bool recursion_desired() const noexcept { return (bytes[2] & 0x01) != 0; }
  std::size_t question_end() const noexcept { return 12 + name_length + 4; }
  std::string_view name_wire() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data() + 12), name_length};
  }
};

// The view of a query the receive loop can answer itself: QR clear, opcode 0,
// exactly one question with an uncompressed name, no answer or authority
// records, and no additional record but one OPT owned by the root. None for
// anything else (the handler then takes it).
std::optional<QueryView> view_simple_query(std::span<const std::uint8_t> query) noexcept;

// What a server does with a datagram before any resolving.
enum class QueryDisposition {
  Drop,    // shorter than a header, or a response (QR set): no reply
  NotImp,  // an opcode other than QUERY: the NOTIMP reply, nothing forwarded
  Handle,  // a query: the cache, then the handler
};
QueryDisposition classify_query(std::span<const std::uint8_t> query) noexcept;

// The NOTIMP reply, 12 bytes: the query's ID, QR set, the query's opcode and
// RD, RCODE 4, all counts zero. `out` must hold 12 bytes; returns 12, or 0
// for a query shorter than its header. Like the truncated reply below, it
// may be written over the query itself (`out` from the query's first byte).
std::size_t write_notimp_reply(std::span<const std::uint8_t> query, std::span<std::uint8_t> out) noexcept;

// The truncated UDP reply (see replies.h) written into `out`; 0 when the
// query is shorter than its header or `out` too small.
std::size_t write_truncated_reply(std::span<const std::uint8_t> query, std::span<std::uint8_t> out) noexcept;

// What fitting reads of a stored answer, small enough to be copied beside an
// index entry (the response cache keeps one in each index slot, so that a hit
// reads the slot and the bytes and nothing else). Valid while the answer's
// bytes are.
struct WireAnswerView {
  const std::uint8_t* bytes = nullptr;
  std::uint16_t size = 0;
  std::uint16_t opt_at = 0;
  std::uint16_t name_length = 0;  // 0 when not fittable
  std::uint16_t qtype = 0;
  ResponseCode rcode = ResponseCode::NoError;
  bool opt_required = false;
};

struct WireAnswer {
  Bytes bytes;                   // header ... last record without OPT, then the OPT record
  std::uint16_t opt_at = 0;      // where the OPT record starts (== bytes.size() without one)
  std::uint16_t name_length = 0; // wire length of the question name; 0 when not fittable
  std::uint16_t qtype = 0;
  bool opt_required = false;     // the response code needs the OPT record's extended bits
  ResponseCode rcode = ResponseCode::NoError;

  bool fittable() const noexcept { return name_length != 0; }
  WireAnswerView view() const noexcept {
    return {bytes.data(), static_cast<std::uint16_t>(bytes.size()), opt_at, name_length, qtype, rcode, opt_required};
  }
};

// Serialises `answer` into its stored form. Fails as serialisation does.
common::Result<WireAnswer> make_wire_answer(const Message& answer);

// The size of the reply fitted to `query`, written into `out` when it fits
// there; 0 when the stored answer does not belong to the query's question
// (name, ignoring case, and type). `out` may be the query's own buffer (from
// its first byte on), as the receive loop has it: the reply then takes the
// query's place, and the query is left untouched when the reply does not fit.
std::size_t fit_wire_answer(const WireAnswer& answer, const QueryView& query, std::span<std::uint8_t> out) noexcept;
// The same through the answer's view.
std::size_t fit_wire_answer(const WireAnswerView& answer, const QueryView& query, std::span<std::uint8_t> out) noexcept;

}  // namespace quarnel::dns
