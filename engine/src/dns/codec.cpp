#include "dns/codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>

namespace quarnel::dns {

namespace {

using common::fail;
using common::Result;

// Where names sit inside the data of the types whose data holds names: a fixed
// prefix, a number of names, a fixed suffix. `compress` only for the RFC 1035
// types, which RFC 3597 allows to be compressed on write.
struct RdataLayout {
  std::uint8_t prefix;
  std::uint8_t names;
  std::uint8_t suffix;
  bool compress;
};

std::optional<RdataLayout> rdata_layout(RecordType type) {
  switch (type) {
    case RecordType::NS: case RecordType::MD: case RecordType::MF: case RecordType::CNAME:
    case RecordType::MB: case RecordType::MG: case RecordType::MR: case RecordType::PTR:
      return RdataLayout{0, 1, 0, true};
    case RecordType::SOA: return RdataLayout{0, 2, 20, true};
    case RecordType::MX: return RdataLayout{2, 1, 0, true};
    case RecordType::MINFO: return RdataLayout{0, 2, 0, true};
    case RecordType::DNAME: return RdataLayout{0, 1, 0, false};
    case RecordType::RP: return RdataLayout{0, 2, 0, false};
    case RecordType::AFSDB: return RdataLayout{2, 1, 0, false};
    case RecordType::SRV: return RdataLayout{6, 1, 0, false};
    default: return std::nullopt;
  }
}

// --- reading --------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return msg_.size() - pos_; }

  Result<std::uint16_t> u16(const char* what) {
    if (remaining() < 2) return fail(fmt::format("message ends inside {}", what));
    std::uint16_t v = static_cast<std::uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32(const char* what) {
    if (remaining() < 4) return fail(fmt::format("message ends inside {}", what));
    std::uint32_t v = (std::uint32_t{msg_[pos_]} << 24) | (std::uint32_t{msg_[pos_ + 1]} << 16) |
                      (std::uint32_t{msg_[pos_ + 2]} << 8) | msg_[pos_ + 3];
    pos_ += 4;
    return v;
  }

  // Reads a possibly compressed name at the cursor and appends its
  // uncompressed wire form to `out`; `limit` bounds where the name may extend
  // (the end of a record's data when read from inside it).
  Result<void> name(std::string& out, std::size_t limit) {
    std::size_t p = pos_;
    std::size_t pointer_limit = pos_;  // a pointer must point before this
    bool jumped = false;
    std::size_t length = 0;
    for (;;) {
      std::size_t end = jumped ? msg_.size() : limit;
      if (p >= end) return fail("name runs past the end of its data");
      std::uint8_t len = msg_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= end) return fail("name runs past the end of its data");
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | msg_[p + 1];
        if (target >= pointer_limit) return fail("compression pointer does not point backwards");
        if (!jumped) pos_ = p + 2;
        jumped = true;
        pointer_limit = target;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(fmt::format("label type 0x{:02x} is not supported", len & 0xC0));
      if (length + 1 + len > kMaxNameWireLength) return fail("name longer than 255 bytes");
      if (len == 0) {
        out.push_back('\0');
        if (!jumped) pos_ = p + 1;
        return {};
      }
      if (p + 1 + len > end) return fail("name runs past the end of its data");
      out.append(reinterpret_cast<const char*>(msg_.data() + p), 1 + std::size_t{len});
      length += 1 + std::size_t{len};
      p += 1 + std::size_t{len};
    }
  }

  Result<Name> name() {
    std::string wire;
    if (auto r = name(wire, msg_.size()); !r) return std::unexpected(r.error());
    return Name::from_wire_trusted(wire);
  }

  void skip(std::size_t n) { pos_ += n; }
  const std::uint8_t* here() const { return msg_.data() + pos_; }

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t pos_ = 0;
};

// Reads record data of `rdlength` bytes at the cursor, decompressing names
// for the types that carry them.
Result<Bytes> read_rdata(Reader& r, RecordType type, std::uint16_t rdlength) {
  if (r.remaining() < rdlength) return fail("record data runs past the end of the message");
  std::size_t end = r.pos() + rdlength;
  if (type == RecordType::A && rdlength != 4)
    return fail(fmt::format("A record data is {} bytes, expected 4", rdlength));
  if (type == RecordType::AAAA && rdlength != 16)
    return fail(fmt::format("AAAA record data is {} bytes, expected 16", rdlength));
  auto layout = rdata_layout(type);
  if (!layout) {
    Bytes data(r.here(), r.here() + rdlength);
    r.skip(rdlength);
    return data;
  }
  auto malformed = [&] { return fail(fmt::format("malformed {} record data", record_type_name(type))); };
  Bytes data;
  data.reserve(rdlength + 16);
  if (rdlength < layout->prefix) return malformed();
  data.insert(data.end(), r.here(), r.here() + layout->prefix);
  r.skip(layout->prefix);
  for (int i = 0; i < layout->names; ++i) {
    std::string wire;
    if (auto n = r.name(wire, end); !n) return malformed();
    data.insert(data.end(), wire.begin(), wire.end());
  }
  if (r.pos() > end || end - r.pos() != layout->suffix) return malformed();
  data.insert(data.end(), r.here(), r.here() + layout->suffix);
  r.skip(layout->suffix);
  return data;
}

Result<Record> read_record(Reader& r) {
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  auto type = r.u16("a record's type");
  if (!type) return std::unexpected(type.error());
  auto rclass = r.u16("a record's class");
  if (!rclass) return std::unexpected(rclass.error());
  auto ttl = r.u32("a record's TTL");
  if (!ttl) return std::unexpected(ttl.error());
  auto rdlength = r.u16("a record's data length");
  if (!rdlength) return std::unexpected(rdlength.error());
  auto data = read_rdata(r, static_cast<RecordType>(*type), *rdlength);
  if (!data) return std::unexpected(data.error());
  return Record{std::move(*name), static_cast<RecordType>(*type), *rclass, *ttl, std::move(*data)};
}

// --- writing --------------------------------------------------------------

// Offsets of names already written, for compression. Fixed size: a message
// with more distinct names than this simply compresses less.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  void name(std::string_view wire, bool compress) {
    std::size_t p = 0;
    while (p < wire.size()) {
      auto len = static_cast<std::uint8_t>(wire[p]);
      if (len == 0) break;
      std::string_view suffix = wire.substr(p);
      if (compress) {
        if (auto at = find(suffix)) {
          u16(static_cast<std::uint16_t>(0xC000 | *at));
          return;
        }
      }
      remember(suffix, out_.size());
      raw(reinterpret_cast<const std::uint8_t*>(wire.data() + p), 1 + std::size_t{len});
      p += 1 + std::size_t{len};
    }
    u8(0);
  }

 private:
  struct Entry {
    std::uint16_t offset;
    std::uint16_t length;  // uncompressed wire length of the suffix
  };

  void remember(std::string_view suffix, std::size_t offset) {
    if (offset > 0x3FFF || count_ == entries_.size()) return;
    entries_[count_++] = Entry{static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(suffix.size())};
  }

  std::optional<std::size_t> find(std::string_view suffix) const {
    for (std::size_t i = 0; i < count_; ++i)
      if (entries_[i].length == suffix.size() && written_equals(entries_[i].offset, suffix))
        return entries_[i].offset;
    return std::nullopt;
  }

  // Compares the name written at `at` (following our own pointers) with `wire`, byte for byte.
  bool written_equals(std::size_t at, std::string_view wire) const {
    std::size_t q = 0;
    std::size_t p = at;
    for (;;) {
      std::uint8_t len = out_[p];
      if ((len & 0xC0) == 0xC0) {
        p = (std::size_t{len & 0x3Fu} << 8) | out_[p + 1];
        continue;
      }
      if (q >= wire.size() || static_cast<std::uint8_t>(wire[q]) != len) return false;
      if (len == 0) return q + 1 == wire.size();
      if (std::memcmp(out_.data() + p + 1, wire.data() + q + 1, len) != 0) return false;
      p += 1 + std::size_t{len};
      q += 1 + std::size_t{len};
    }
  }

  Bytes& out_;
  std::array<Entry, 64> entries_{};
  std::size_t count_ = 0;
};

void write_rdata(Writer& w, const Record& rec) {
  auto layout = rdata_layout(rec.type);
  if (!layout) {
    w.raw(rec.rdata.data(), rec.rdata.size());
    return;
  }
  // The data was decompressed when read (or built uncompressed), so it can be
  // walked without the message; data that does not fit the layout goes out as is.
  const auto& d = rec.rdata;
  std::size_t p = layout->prefix;
  std::array<std::pair<std::size_t, std::size_t>, 2> names{};
  bool ok = d.size() >= p;
  for (int i = 0; ok && i < layout->names; ++i) {
    std::size_t start = p;
    for (;;) {
      if (p >= d.size()) { ok = false; break; }
      std::uint8_t len = d[p];
      if (len > kMaxLabelLength) { ok = false; break; }
      p += 1 + std::size_t{len};
      if (len == 0) break;
    }
    names[static_cast<std::size_t>(i)] = {start, p - start};
  }
  if (!ok || d.size() - p != layout->suffix) {
    w.raw(d.data(), d.size());
    return;
  }
  w.raw(d.data(), layout->prefix);
  for (int i = 0; i < layout->names; ++i) {
    auto [start, len] = names[static_cast<std::size_t>(i)];
    w.name(std::string_view(reinterpret_cast<const char*>(d.data() + start), len), layout->compress);
  }
  w.raw(d.data() + p, layout->suffix);
}

void write_record(Writer& w, const Record& rec) {
  w.name(rec.name.wire(), true);
  w.u16(static_cast<std::uint16_t>(rec.type));
  w.u16(rec.rclass);
  w.u32(rec.ttl);
  std::size_t len_at = w.size();
  w.u16(0);
  write_rdata(w, rec);
  w.patch_u16(len_at, static_cast<std::uint16_t>(std::min<std::size_t>(w.size() - len_at - 2, 0xFFFF)));
}

}  // namespace

Result<Message> parse_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderLength)
    return fail(fmt::format("message of {} bytes is shorter than the 12-byte header", bytes.size()));
  Reader r(bytes);
  Message m;
  std::uint16_t id = *r.u16("the header");
  std::uint16_t flags = *r.u16("the header");
  std::uint16_t qd = *r.u16("the header");
  std::uint16_t an = *r.u16("the header");
  std::uint16_t ns = *r.u16("the header");
  std::uint16_t ar = *r.u16("the header");
  Header& h = m.header;
  h.id = id;
  h.response = (flags & 0x8000) != 0;
  h.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
  h.authoritative = (flags & 0x0400) != 0;
  h.truncated = (flags & 0x0200) != 0;
  h.recursion_desired = (flags & 0x0100) != 0;
  h.recursion_available = (flags & 0x0080) != 0;
  h.z = (flags & 0x0040) != 0;
  h.authentic_data = (flags & 0x0020) != 0;
  h.checking_disabled = (flags & 0x0010) != 0;
  std::uint16_t rcode = flags & 0x000F;

  // Counts come from outside: reserve no more than the bytes left could hold
  // (a question is at least 5 bytes, a record at least 11).
  m.questions.reserve(std::min<std::size_t>(qd, r.remaining() / 5));
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    auto type = r.u16("a question's type");
    if (!type) return std::unexpected(type.error());
    auto qclass = r.u16("a question's class");
    if (!qclass) return std::unexpected(qclass.error());
    m.questions.push_back(Question{std::move(*name), static_cast<RecordType>(*type), *qclass});
  }
  auto read_section = [&](std::vector<Record>& section, std::uint16_t count, bool additional) -> Result<void> {
    section.reserve(std::min<std::size_t>(count, r.remaining() / 11));
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r);
      if (!rec) return std::unexpected(rec.error());
      if (rec->type == RecordType::OPT) {
        if (!additional) return fail("OPT record outside the additional section");
        if (m.edns) return fail("more than one OPT record");
        if (!rec->name.is_root()) return fail("OPT record not owned by the root");
        Edns e;
        e.udp_payload_size = rec->rclass;
        rcode = static_cast<std::uint16_t>(rcode | ((rec->ttl >> 24) << 4));
        e.version = static_cast<std::uint8_t>(rec->ttl >> 16);
        e.dnssec_ok = (rec->ttl & 0x8000) != 0;
        e.flags = static_cast<std::uint16_t>(rec->ttl & 0x7FFF);
        e.options = std::move(rec->rdata);
        m.edns = std::move(e);
        continue;
      }
      section.push_back(std::move(*rec));
    }
    return {};
  };
  if (auto s = read_section(m.answers, an, false); !s) return std::unexpected(s.error());
  if (auto s = read_section(m.authorities, ns, false); !s) return std::unexpected(s.error());
  if (auto s = read_section(m.additionals, ar, true); !s) return std::unexpected(s.error());
  h.rcode = static_cast<ResponseCode>(rcode);
  return m;
}

Result<void> serialize_message_into(const Message& m, Bytes& out) {
  out.clear();
  auto rcode = static_cast<std::uint16_t>(m.header.rcode);
  if (rcode > 0x0F && !m.edns) return fail(fmt::format("response code {} needs an EDNS record", rcode));
  if (rcode > 0x0FFF) return fail(fmt::format("response code {} does not fit in 12 bits", rcode));
  std::size_t ar = m.additionals.size() + (m.edns ? 1 : 0);
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF || ar > 0xFFFF)
    return fail("a section holds more than 65535 entries");
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section)
      if (rec.rdata.size() > 0xFFFF) return fail("record data longer than 65535 bytes");
  if (m.edns && m.edns->options.size() > 0xFFFF) return fail("EDNS options longer than 65535 bytes");

  out.reserve(512);
  Writer w(out);
  const Header& h = m.header;
  w.u16(h.id);
  std::uint16_t flags = static_cast<std::uint16_t>(
      (h.response ? 0x8000 : 0) | ((h.opcode & 0x0F) << 11) | (h.authoritative ? 0x0400 : 0) |
      (h.truncated ? 0x0200 : 0) | (h.recursion_desired ? 0x0100 : 0) | (h.recursion_available ? 0x0080 : 0) |
      (h.z ? 0x0040 : 0) | (h.authentic_data ? 0x0020 : 0) | (h.checking_disabled ? 0x0010 : 0) | (rcode & 0x0F));
  w.u16(flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(ar));
  for (const auto& q : m.questions) {
    w.name(q.name.wire(), true);
    w.u16(static_cast<std::uint16_t>(q.type));
    w.u16(q.qclass);
  }
  for (const auto& rec : m.answers) write_record(w, rec);
  for (const auto& rec : m.authorities) write_record(w, rec);
  for (const auto& rec : m.additionals) write_record(w, rec);
  if (m.edns) {
    const Edns& e = *m.edns;
    w.u8(0);
    w.u16(static_cast<std::uint16_t>(RecordType::OPT));
    w.u16(e.udp_payload_size);
    w.u32((std::uint32_t{static_cast<std::uint8_t>(rcode >> 4)} << 24) | (std::uint32_t{e.version} << 16) |
          (e.dnssec_ok ? 0x8000u : 0u) | (e.flags & 0x7FFFu));
    w.u16(static_cast<std::uint16_t>(e.options.size()));
    w.raw(e.options.data(), e.options.size());
  }
  if (out.size() > kMaxMessageLength)
    return fail(fmt::format("message of {} bytes is longer than 65535 bytes", out.size()));
  return {};
}

Result<Bytes> serialize_message(const Message& message) {
  Bytes out;
  if (auto r = serialize_message_into(message, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quarnel::dns
