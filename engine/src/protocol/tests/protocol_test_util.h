// Builders for handshake bytes used across the protocol tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quarnel::protocol {

inline std::string fmt_hex4(std::uint16_t v) { return fmt::format("{:04x}", v); }

namespace test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(b, v & 0xFFFF);
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

struct Ext {
  std::uint16_t type;
  Bytes data;

  static Ext raw(std::uint16_t type, Bytes data) { return {type, std::move(data)}; }
  static Ext sni(std::string_view name) {
    Bytes d;
    put16(d, name.size() + 3);
    d.push_back(0);
    put16(d, name.size());
    append(d, bytes(name));
    return {0x0000, d};
  }
  static Ext alpn(std::initializer_list<std::string_view> protos) {
    Bytes list;
    for (auto p : protos) {
      list.push_back(static_cast<std::uint8_t>(p.size()));
      append(list, bytes(p));
    }
    Bytes d;
    put16(d, list.size());
    append(d, list);
    return {0x0010, d};
  }
  static Ext list16(std::uint16_t type, std::initializer_list<std::uint16_t> values) {
    Bytes d;
    put16(d, values.size() * 2);
    for (auto v : values) put16(d, v);
    return {type, d};
  }
  static Ext groups(std::initializer_list<std::uint16_t> v) { return list16(0x000A, v); }
  static Ext sigalgs(std::initializer_list<std::uint16_t> v) { return list16(0x000D, v); }
  static Ext point_formats(std::initializer_list<std::uint8_t> v) {
    Bytes d{static_cast<std::uint8_t>(v.size())};
    d.insert(d.end(), v.begin(), v.end());
    return {0x000B, d};
  }
  static Ext versions(std::initializer_list<std::uint16_t> v) {
    Bytes d{static_cast<std::uint8_t>(v.size() * 2)};
    for (auto x : v) put16(d, x);
    return {0x002B, d};
  }
};

inline Bytes extension_block(const std::vector<Ext>& exts) {
  Bytes block;
  for (const auto& e : exts) {
    put16(block, e.type);
    put16(block, e.data.size());
    append(block, e.data);
  }
  return block;
}

inline Bytes wrap_record(std::uint8_t handshake_type, const Bytes& body) {
  Bytes msg{handshake_type};
  put24(msg, body.size());
  append(msg, body);
  Bytes rec{22, 3, 1};
  put16(rec, msg.size());
  append(rec, msg);
  return rec;
}

struct ClientHello {
  std::uint16_t version = 0x0303;
  Bytes session_id = Bytes(32, 0x55);
  std::vector<std::uint16_t> ciphers = {0x1301};
  std::vector<Ext> extensions;
  bool with_extensions = true;

  Bytes body() const {
    Bytes b;
    put16(b, version);
    b.insert(b.end(), 32, 0xAA);
    b.push_back(static_cast<std::uint8_t>(session_id.size()));
    append(b, session_id);
    put16(b, ciphers.size() * 2);
    for (auto c : ciphers) put16(b, c);
    b.push_back(1);
    b.push_back(0);
    if (with_extensions) {
      const Bytes block = extension_block(extensions);
      put16(b, block.size());
      append(b, block);
    }
    return b;
  }
  Bytes handshake() const {
    const Bytes b = body();
    Bytes msg{1};
    put24(msg, b.size());
    append(msg, b);
    return msg;
  }
  Bytes record() const { return wrap_record(1, body()); }
};

inline Bytes server_hello(std::uint16_t cipher, const std::vector<Ext>& exts, bool with_extensions = true) {
  Bytes b;
  put16(b, 0x0303);
  b.insert(b.end(), 32, 0xBB);
  b.push_back(0);
  put16(b, cipher);
  b.push_back(0);
  if (with_extensions) {
    const Bytes block = extension_block(exts);
    put16(b, block.size());
    append(b, block);
  }
  return wrap_record(2, b);
}

}  // namespace test
}  // namespace quarnel::protocol
