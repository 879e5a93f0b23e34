#include "dns/wire_answer.h"

#include <cstring>

#include "dns/codec.h"

namespace quarnel::dns {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::size_t kOptFixedLength = 11;  // root name, type, class, TTL, data length

// The OPT record sent when the query had one and the upstream's answer did
// not: 1232-byte payload (the EDNS default of the codec), version 0, no flags
// or options. Only answers without extended response-code bits get it.
constexpr std::uint8_t kPlainOpt[kOptFixedLength] = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};

}  // namespace

std::optional<QueryView> view_simple_query(std::span<const std::uint8_t> q) noexcept {
  if (q.size() < kHeaderLength) return std::nullopt;
  if ((q[2] & 0xF8) != 0) return std::nullopt;  // QR and opcode
  if (u16_at(q, 4) != 1 || u16_at(q, 6) != 0 || u16_at(q, 8) != 0) return std::nullopt;
  const std::uint16_t ar = u16_at(q, 10);
  if (ar > 1) return std::nullopt;
  // The name, label by label; no compression, labels of at most 63 bytes.
  std::size_t p = kHeaderLength;
  for (;;) {
    if (p >= q.size()) return std::nullopt;
    const std::uint8_t len = q[p];
    if (len > kMaxLabelLength) return std::nullopt;
    p += 1 + std::size_t{len};
    if (p - kHeaderLength > kMaxNameWireLength) return std::nullopt;
    if (len == 0) break;
  }
  if (q.size() - p < 4) return std::nullopt;
  QueryView view;
  view.bytes = q;
  view.name_length = p - kHeaderLength;
  view.qtype = u16_at(q, p);
  view.qclass = u16_at(q, p + 2);
  p += 4;
  if (ar == 1) {
    if (q.size() - p < kOptFixedLength || q[p] != 0 || u16_at(q, p + 1) != static_cast<std::uint16_t>(RecordType::OPT))
      return std::nullopt;
    if (q.size() - p - kOptFixedLength < u16_at(q, p + 9)) return std::nullopt;
    view.has_opt = true;
  }
  return view;
}

QueryDisposition classify_query(std::span<const std::uint8_t> q) noexcept {
  if (q.size() < kHeaderLength || (q[2] & 0x80) != 0) return QueryDisposition::Drop;
  if ((q[2] & 0x78) != 0) return QueryDisposition::NotImp;
  return QueryDisposition::Handle;
}

std::size_t write_notimp_reply(std::span<const std::uint8_t> q, std::span<std::uint8_t> out) noexcept {
  if (q.size() < kHeaderLength || out.size() < kHeaderLength) return 0;
  // Read before anything is written: `out` may be the query's own buffer.
  const std::uint8_t id0 = q[0];
  const std::uint8_t id1 = q[1];
  const auto flags = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));  // QR, opcode and RD as asked
  std::memset(out.data(), 0, kHeaderLength);
  out[0] = id0;
  out[1] = id1;
  out[2] = flags;
  out[3] = 0x04;
  return kHeaderLength;
}

std::size_t write_truncated_reply(std::span<const std::uint8_t> q, std::span<std::uint8_t> out) noexcept {
  if (q.size() < kHeaderLength || out.size() < q.size()) return 0;
  if (out.data() != q.data()) std::memcpy(out.data(), q.data(), q.size());
  out[2] = static_cast<std::uint8_t>(0x82 | (q[2] & 0x01));
  out[3] = 0x00;
  std::memset(out.data() + 6, 0, 6);
  return q.size();
}

common::Result<WireAnswer> make_wire_answer(const Message& answer) {
  WireAnswer w;
  w.rcode = answer.header.rcode;
  auto full = serialize_message(answer);
  if (!full) return std::unexpected(std::move(full.error()));
  w.bytes = std::move(*full);
  w.opt_at = static_cast<std::uint16_t>(w.bytes.size());
  if (answer.edns) {
    // The codec writes the OPT record last: its 11 fixed bytes and its options
    // end the message. ARCOUNT then counts the records before it only.
    w.opt_at = static_cast<std::uint16_t>(w.bytes.size() - kOptFixedLength - answer.edns->options.size());
    put_u16(w.bytes.data() + 10, static_cast<std::uint16_t>(u16_at(w.bytes, 10) - 1));
    w.opt_required = static_cast<std::uint16_t>(answer.header.rcode) > 0x0F;
  }
  if (answer.questions.size() == 1) {
    w.name_length = static_cast<std::uint16_t>(answer.questions[0].name.wire().size());
    w.qtype = static_cast<std::uint16_t>(answer.questions[0].type);
  }
  return w;
}

std::size_t fit_wire_answer(const WireAnswer& a, const QueryView& q, std::span<std::uint8_t> out) noexcept {
  return fit_wire_answer(a.view(), q, out);
}

std::size_t fit_wire_answer(const WireAnswerView& a, const QueryView& q, std::span<std::uint8_t> out) noexcept {
  if (a.name_length == 0 || a.name_length != q.name_length || a.qtype != q.qtype) return 0;
  const std::string_view stored(reinterpret_cast<const char*>(a.bytes + kHeaderLength), a.name_length);
  if (!wire_equals_ignore_case(stored, q.name_wire())) return 0;

  const bool has_stored_opt = a.opt_at < a.size;
  const bool with_opt = q.has_opt || a.opt_required;
  std::span<const std::uint8_t> opt;
  if (with_opt) {
    opt = has_stored_opt ? std::span<const std::uint8_t>(a.bytes + a.opt_at, a.size - a.opt_at)
                         : std::span<const std::uint8_t>(kPlainOpt);
  }
  const std::size_t size = a.opt_at + opt.size();
  if (size > out.size()) return size;

  std::uint8_t* o = out.data();
  // The query's ID and RD, read before anything is written: `out` may be
  // the query's own buffer.
  const std::uint8_t id0 = q.bytes[0];
  const std::uint8_t id1 = q.bytes[1];
  const auto rd = static_cast<std::uint8_t>(q.bytes[2] & 0x01);
  std::memcpy(o, a.bytes, kHeaderLength);
  o[0] = id0;
  o[1] = id1;
  o[2] = static_cast<std::uint8_t>((o[2] & 0xFE) | rd);  // RD as asked
  if (with_opt) put_u16(o + 10, static_cast<std::uint16_t>(((a.bytes[10] << 8) | a.bytes[11]) + 1));
  // The asker's question: its name's letter case, and its class. Written
  // over the query, the question is there already.
  const std::size_t question_end = q.question_end();
  if (o != q.bytes.data()) std::memcpy(o + kHeaderLength, q.bytes.data() + kHeaderLength, question_end - kHeaderLength);
  std::memcpy(o + question_end, a.bytes + question_end, a.opt_at - question_end);
  if (with_opt) std::memcpy(o + a.opt_at, opt.data(), opt.size());
  return size;
}

}  // namespace quarnel::dns
