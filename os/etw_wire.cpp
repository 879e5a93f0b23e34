#include "os/etw_wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/file_read.h"
#include "os/paths.h"

namespace quarnel::os::etw {
namespace {

constexpr std::uint8_t kDatagramMagic[4] = {'Q', 'E', 'T', 'W'};
constexpr std::uint8_t kDatagramVersion = 1;
constexpr std::size_t kEventHeaderBytes = 56;
constexpr std::size_t kSessionChangedBytes = 16;
constexpr std::uint8_t kRecordMagic[8] = {'Q', 'E', 'T', 'W', 'S', 'E', 'S', '1'};
constexpr std::size_t kRecordFixedBytes = 8 + 8 + 16 + 4 + 4 + 4 + 4;
constexpr std::size_t kRecordProviderBytes = 16 + 8 + 8 + 8;

// Little-endian writer into a growing buffer.
struct Writer {
  std::vector<std::uint8_t> out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void guid(const Guid& g) {
    u32(g.Data1);
    u16(g.Data2);
    u16(g.Data3);
    bytes(g.Data4);
  }
};

// Little-endian reader that refuses to step past its span: every read
// reports failure instead, and a failed reader stays failed.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool ok = true;

  std::size_t left() const { return ok ? in.size() - pos : 0; }
  bool take(std::size_t n) {
    if (!ok || n > in.size() - pos) {
      ok = false;
      return false;
    }
    return true;
  }
  std::uint64_t le(std::size_t n) {
    if (!take(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in[pos + i]) << (8 * i);
    pos += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!take(n)) return {};
    auto s = in.subspan(pos, n);
    pos += n;
    return s;
  }
  Guid guid() {
    Guid g;
    g.Data1 = u32();
    g.Data2 = u16();
    g.Data3 = u16();
    auto d4 = bytes(8);
    if (ok) std::memcpy(g.Data4.data(), d4.data(), 8);
    return g;
  }
};

bool stem_char(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'_' || c == u'.';
}

bool equal_name(std::span<const std::uint8_t> raw, std::u16string_view name) {
  if (raw.size() != name.size() * 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t u = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    if (u != name[i]) return false;
  }
  return true;
}

// Index just past the first zero unit of a UTF-16LE value, or 0 when none.
std::size_t string_extent(std::span<const std::uint8_t> value) {
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    if (value[i] == 0 && value[i + 1] == 0) return i + 2;
  }
  return 0;
}

bool value_shape_ok(PropertyType type, std::span<const std::uint8_t> value) {
  switch (type) {
    case PropertyType::Utf16String: return value.size() % 2 == 0 && string_extent(value) != 0;
    case PropertyType::UInt32: return value.size() == 4;
    case PropertyType::UInt64: return value.size() == 8;
    case PropertyType::Binary: return true;
    case PropertyType::UInt16: return value.size() == 2;
  }
  return false;
}

// Walks one property; false (with the reader failed) on any fault.
bool read_property(Reader& r, std::span<const std::uint8_t>& name, PropertyType& type,
                   std::span<const std::uint8_t>& value) {
  const std::uint16_t name_units = r.u16();
  if (!r.ok || name_units == 0 || name_units > kMaxPropertyNameUnits) return r.ok = false;
  name = r.bytes(std::size_t{name_units} * 2);
  const std::uint8_t raw_type = r.u8();
  const std::uint32_t len = r.u32();
  if (!r.ok || raw_type < 1 || raw_type > 5) return r.ok = false;
  type = static_cast<PropertyType>(raw_type);
  value = r.bytes(len);
  if (!r.ok || !value_shape_ok(type, value)) return r.ok = false;
  return true;
}

bool property_area_ok(std::span<const std::uint8_t> user_data) {
  Reader r{user_data};
  const std::uint16_t count = r.u16();
  if (!r.ok || count > kMaxProperties) return false;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> name, value;
    PropertyType type;
    if (!read_property(r, name, type, value)) return false;
  }
  return r.ok && r.left() == 0;
}

}  // namespace

std::filesystem::path etw_dir() {
  const char* v = std::getenv("QUARNEL_ETW_DIR");
  if (v != nullptr && *v != '\0') return v;
  return pipe_dir() / "etw";
}

std::optional<std::string> session_file_stem(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxSessionNameUnits || name.front() == u'.') return std::nullopt;
  std::string stem;
  for (char16_t c : name) {
    if (!stem_char(c)) return std::nullopt;
    stem.push_back(static_cast<char>(c));
  }
  return stem;
}

std::filesystem::path session_record_path(const std::string& stem) { return etw_dir() / (stem + ".session"); }
std::filesystem::path session_socket_path(const std::string& stem) { return etw_dir() / (stem + ".sock"); }

bool provider_accepts(const EnabledProvider& enabled, const EventDescriptor& d) {
  if (enabled.level != 0 && d.Level > enabled.level) return false;
  if (d.Keyword == 0) return true;
  if (enabled.match_any != 0 && (d.Keyword & enabled.match_any) == 0) return false;
  return (d.Keyword & enabled.match_all) == enabled.match_all;
}

std::vector<std::uint8_t> encode_session_record(const SessionRecord& record) {
  Writer w;
  w.bytes(kRecordMagic);
  w.u64(record.instance);
  w.guid(record.session_guid);
  w.u32(record.client_context);
  w.u32(record.wnode_flags);
  w.u32(record.log_file_mode);
  w.u32(static_cast<std::uint32_t>(record.providers.size()));
  for (const EnabledProvider& p : record.providers) {
    w.guid(p.provider);
    w.u8(p.level);
    for (int i = 0; i < 7; ++i) w.u8(0);
    w.u64(p.match_any);
    w.u64(p.match_all);
  }
  return std::move(w.out);
}

std::optional<SessionRecord> decode_session_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRecordFixedBytes || bytes.size() > kMaxRecordBytes) return std::nullopt;
  Reader r{bytes};
  auto magic = r.bytes(8);
  if (!r.ok || std::memcmp(magic.data(), kRecordMagic, 8) != 0) return std::nullopt;
  SessionRecord rec;
  rec.instance = r.u64();
  rec.session_guid = r.guid();
  rec.client_context = r.u32();
  rec.wnode_flags = r.u32();
  rec.log_file_mode = r.u32();
  const std::uint32_t count = r.u32();
  if (!r.ok || rec.instance == 0 || count > kMaxProvidersPerSession ||
      r.left() != std::size_t{count} * kRecordProviderBytes) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    EnabledProvider p;
    p.provider = r.guid();
    p.level = r.u8();
    r.bytes(7);
    p.match_any = r.u64();
    p.match_all = r.u64();
    rec.providers.push_back(p);
  }
  if (!r.ok) return std::nullopt;
  return rec;
}

EventProperty utf16_property(std::u16string_view name, std::u16string_view text) {
  EventProperty p{std::u16string(name), PropertyType::Utf16String, {}};
  p.value.reserve((text.size() + 1) * 2);
  for (char16_t u : text) {
    p.value.push_back(static_cast<std::uint8_t>(u & 0xFF));
    p.value.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  p.value.push_back(0);
  p.value.push_back(0);
  return p;
}

EventProperty uint32_property(std::u16string_view name, std::uint32_t value) {
  Writer w;
  w.u32(value);
  return EventProperty{std::u16string(name), PropertyType::UInt32, std::move(w.out)};
}

EventProperty uint64_property(std::u16string_view name, std::uint64_t value) {
  Writer w;
  w.u64(value);
  return EventProperty{std::u16string(name), PropertyType::UInt64, std::move(w.out)};
}

EventProperty uint16_property(std::u16string_view name, std::uint16_t value) {
  Writer w;
  w.u16(value);
  return EventProperty{std::u16string(name), PropertyType::UInt16, std::move(w.out)};
}

EventProperty binary_property(std::u16string_view name, std::span<const std::uint8_t> bytes) {
  return EventProperty{std::u16string(name), PropertyType::Binary, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

std::optional<std::vector<std::uint8_t>> encode_event(const EventMessage& e) {
  if (e.properties.size() > kMaxProperties) return std::nullopt;
  Writer w;
  w.bytes(kDatagramMagic);
  w.u8(kDatagramVersion);
  w.u8(static_cast<std::uint8_t>(DatagramKind::Event));
  w.u16(0);
  w.guid(e.provider);
  w.u16(e.descriptor.Id);
  w.u8(e.descriptor.Version);
  w.u8(e.descriptor.Channel);
  w.u8(e.descriptor.Level);
  w.u8(e.descriptor.Opcode);
  w.u16(e.descriptor.Task);
  w.u64(e.descriptor.Keyword);
  w.u32(e.process_id);
  w.u32(e.thread_id);
  w.u64(static_cast<std::uint64_t>(e.timestamp));
  w.u16(static_cast<std::uint16_t>(e.properties.size()));
  for (const EventProperty& p : e.properties) {
    if (p.name.empty() || p.name.size() > kMaxPropertyNameUnits || !value_shape_ok(p.type, p.value) ||
        p.value.size() > kMaxDatagram) {
      return std::nullopt;
    }
    w.u16(static_cast<std::uint16_t>(p.name.size()));
    for (char16_t u : p.name) w.u16(u);
    w.u8(static_cast<std::uint8_t>(p.type));
    w.u32(static_cast<std::uint32_t>(p.value.size()));
    w.bytes(p.value);
    if (w.out.size() > kMaxDatagram) return std::nullopt;
  }
  return std::move(w.out);
}

std::vector<std::uint8_t> encode_session_changed(std::uint64_t instance) {
  Writer w;
  w.bytes(kDatagramMagic);
  w.u8(kDatagramVersion);
  w.u8(static_cast<std::uint8_t>(DatagramKind::SessionChanged));
  w.u16(0);
  w.u64(instance);
  return std::move(w.out);
}

std::optional<DecodedDatagram> decode_datagram(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDatagram) return std::nullopt;
  Reader r{bytes};
  auto magic = r.bytes(4);
  const std::uint8_t version = r.u8();
  const std::uint8_t kind = r.u8();
  const std::uint16_t reserved = r.u16();
  if (!r.ok || std::memcmp(magic.data(), kDatagramMagic, 4) != 0 || version != kDatagramVersion || reserved != 0) {
    return std::nullopt;
  }
  DecodedDatagram d;
  if (kind == static_cast<std::uint8_t>(DatagramKind::SessionChanged)) {
    if (bytes.size() != kSessionChangedBytes) return std::nullopt;
    d.kind = DatagramKind::SessionChanged;
    d.instance = r.u64();
    return d;
  }
  if (kind != static_cast<std::uint8_t>(DatagramKind::Event) || bytes.size() < kEventHeaderBytes) {
    return std::nullopt;
  }
  d.kind = DatagramKind::Event;
  EventMessage& h = d.header;
  h.provider = r.guid();
  h.descriptor.Id = r.u16();
  h.descriptor.Version = r.u8();
  h.descriptor.Channel = r.u8();
  h.descriptor.Level = r.u8();
  h.descriptor.Opcode = r.u8();
  h.descriptor.Task = r.u16();
  h.descriptor.Keyword = r.u64();
  h.process_id = r.u32();
  h.thread_id = r.u32();
  h.timestamp = static_cast<std::int64_t>(r.u64());
  if (!r.ok) return std::nullopt;
  d.user_data = bytes.subspan(r.pos);
  if (!property_area_ok(d.user_data)) return std::nullopt;
  return d;
}

PropertyLookup find_property(std::span<const std::uint8_t> user_data, std::u16string_view name, FoundProperty& out) {
  Reader r{user_data};
  const std::uint16_t count = r.u16();
  if (!r.ok || count > kMaxProperties) return PropertyLookup::Malformed;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> raw_name, value;
    PropertyType type;
    if (!read_property(r, raw_name, type, value)) return PropertyLookup::Malformed;
    if (equal_name(raw_name, name)) {
      out.type = type;
      out.value = type == PropertyType::Utf16String ? value.first(string_extent(value)) : value;
      return PropertyLookup::Found;
    }
  }
  return PropertyLookup::Missing;
}

std::optional<SessionRecord> read_session_record(const std::filesystem::path& path) {
  // Regular files only and never blocking: a FIFO named like a record must
  // not hang the scan of the session directory.
  auto bytes = common::read_file_bytes(path, kMaxRecordBytes, common::FileLinks::refuse);
  if (!bytes) return std::nullopt;
  return decode_session_record(*bytes);
}

void for_each_session(const std::function<bool(const std::string&, const SessionRecord&)>& fn) {
  constexpr std::size_t kMaxScannedEntries = 1'024;
  std::error_code ec;
  std::filesystem::directory_iterator it(etw_dir(), ec);
  std::size_t seen = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxScannedEntries) break;
    const std::filesystem::path& p = it->path();
    if (p.extension() != ".session") continue;
    auto rec = read_session_record(p);
    if (rec && !fn(p.stem().string(), *rec)) return;
  }
}

bool make_socket_address(const std::filesystem::path& path, sockaddr_un& out) {
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, s.data(), s.size());
  return true;
}

bool send_datagram(const std::filesystem::path& socket_path, std::span<const std::uint8_t> bytes) {
  sockaddr_un addr;
  if (!make_socket_address(socket_path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent =
      ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return sent == static_cast<ssize_t>(bytes.size());
}

}  // namespace quarnel::os::etw
