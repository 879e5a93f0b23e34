// Test helper: writes small MaxMind DB files (format version 2) so that the
// GeoIP tests run against real databases of their own making.
//
// The tree is built from (network, record) pairs into an IPv6 tree (IPv4
// networks sit under ::/96) or an IPv4 tree, with 24-, 28- or 32-bit records.
// Values are a small JSON-like tree (maps, texts, doubles, unsigned
// integers) written without pointers, except that `share_keys` writes each
// repeated map key once and points to it afterwards, as real databases do.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/ip_address.h"

namespace quarnel::config::testing {

struct MmdbValue;
using MmdbMap = std::vector<std::pair<std::string, MmdbValue>>;
struct MmdbArray {
  std::vector<MmdbValue> items;
};
struct MmdbValue {
  std::variant<std::string, double, std::uint16_t, std::uint32_t, std::uint64_t, MmdbMap, MmdbArray, bool, float> v;
  MmdbValue(const char* s) : v(std::string(s)) {}
  MmdbValue(std::string s) : v(std::move(s)) {}
  MmdbValue(double d) : v(d) {}
  MmdbValue(float f) : v(f) {}
  MmdbValue(std::uint16_t u) : v(u) {}
  MmdbValue(std::uint32_t u) : v(u) {}
  MmdbValue(std::uint64_t u) : v(u) {}
  MmdbValue(bool b) : v(b) {}
  MmdbValue(MmdbMap m) : v(std::move(m)) {}
  MmdbValue(MmdbArray a) : v(std::move(a)) {}
};

class MmdbWriter {
 public:
  explicit MmdbWriter(int ip_version = 6, int record_size = 28) : ip_version_(ip_version), record_size_(record_size) {}

  // `network` is "a.b.c.d/len" or "v6/len".
  void insert(const std::string& network, MmdbValue value) { entries_.push_back({network, std::move(value)}); }
  void share_keys(bool on) { share_keys_ = on; }

  std::string bytes(const std::string& database_type = "Test-DB") {
    // Data section first: each entry's record offset.
    std::string data;
    std::vector<std::uint32_t> offsets;
    for (auto& e : entries_) {
      offsets.push_back(static_cast<std::uint32_t>(data.size()));
      write_value(data, e.second);
    }
    // The tree: node 0 is the root; leaves point to data or to "empty".
    struct Node {
      std::int64_t child[2] = {-1, -1};  // >= 0 node, -1 empty, <= -2 data index -(i+2)
    };
    std::vector<Node> nodes(1);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto slash = entries_[i].first.find('/');
      auto addr = config::parse_ip_address(entries_[i].first.substr(0, slash));
      if (!addr) throw std::runtime_error("bad network " + entries_[i].first);
      int len = std::stoi(entries_[i].first.substr(slash + 1));
      std::array<std::uint8_t, 16> b = addr->bytes;
      if (addr->is_v4() && ip_version_ == 6) {
        std::array<std::uint8_t, 16> v6{};
        for (int k = 0; k < 4; ++k) v6[12 + k] = b[k];
        b = v6;
        len += 96;
      }
      std::size_t node = 0;
      for (int bit = 0; bit < len; ++bit) {
        const int dir = (b[bit >> 3] >> (7 - (bit & 7))) & 1;
        if (bit == len - 1) {
          nodes[node].child[dir] = -static_cast<std::int64_t>(i) - 2;
        } else {
          if (nodes[node].child[dir] < 0) {
            nodes[node].child[dir] = static_cast<std::int64_t>(nodes.size());
            nodes.emplace_back();
          }
          node = static_cast<std::size_t>(nodes[node].child[dir]);
        }
      }
    }
    const std::uint64_t count = nodes.size();
    const auto record = [&](std::int64_t c) -> std::uint64_t {
      if (c >= 0) return static_cast<std::uint64_t>(c);
      if (c == -1) return count;
      return count + 16 + offsets[static_cast<std::size_t>(-c - 2)];
    };
    std::string out;
    for (const auto& n : nodes) {
      const std::uint64_t l = record(n.child[0]), r = record(n.child[1]);
      if (record_size_ == 24) {
        put_be(out, l, 3);
        put_be(out, r, 3);
      } else if (record_size_ == 28) {
        put_be(out, l & 0xFFFFFF, 3);
        out += static_cast<char>(((l >> 20) & 0xF0) | ((r >> 24) & 0x0F));
        put_be(out, r & 0xFFFFFF, 3);
      } else {
        put_be(out, l, 4);
        put_be(out, r, 4);
      }
    }
    out += std::string(16, '\0');
    out += data;
    out += "\xAB\xCD\xEFMaxMind.com";
    std::string meta;
    keys_.clear();  // the metadata has no pointers
    const bool share = share_keys_;
    share_keys_ = false;
    // The format fixes each metadata key's type; readers refuse others.
    write_value(meta, MmdbMap{{"binary_format_major_version", std::uint16_t{2}},
                              {"binary_format_minor_version", std::uint16_t{0}},
                              {"build_epoch", std::uint64_t{1'700'000'000}},
                              {"database_type", database_type},
                              {"description", MmdbMap{{"en", "Quarnel test database"}}},
                              {"languages", MmdbArray{{MmdbValue("en")}}},
                              {"ip_version", std::uint16_t(ip_version_)},
                              {"node_count", std::uint32_t(count)},
                              {"record_size", std::uint16_t(record_size_)}});
    share_keys_ = share;
    out += meta;
    return out;
  }

  void write(const std::filesystem::path& path, const std::string& database_type = "Test-DB") {
    std::ofstream(path, std::ios::binary) << bytes(database_type);
  }

 private:
  static void put_be(std::string& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static void header(std::string& out, int type, std::size_t size) {
    const int ctrl_type = type <= 7 ? type : 0;
    std::uint8_t ctrl = static_cast<std::uint8_t>(ctrl_type << 5);
    std::string ext;
    if (size < 29) {
      ctrl |= static_cast<std::uint8_t>(size);
    } else if (size < 285) {
      ctrl |= 29;
      put_be(ext, size - 29, 1);
    } else if (size < 65'821) {
      ctrl |= 30;
      put_be(ext, size - 285, 2);
    } else {
      ctrl |= 31;
      put_be(ext, size - 65'821, 3);
    }
    out += static_cast<char>(ctrl);
    if (type > 7) out += static_cast<char>(type - 7);
    out += ext;
  }
  void write_key(std::string& out, const std::string& key) {
    if (share_keys_) {
      if (auto it = keys_.find(key); it != keys_.end()) {
        // A 32-bit pointer (size bits 3).
        out += static_cast<char>((1 << 5) | (3 << 3));
        put_be(out, it->second, 4);
        return;
      }
      keys_[key] = static_cast<std::uint32_t>(out.size());
    }
    header(out, 2, key.size());
    out += key;
  }
  void write_value(std::string& out, const MmdbValue& value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            header(out, 2, v.size());
            out += v;
          } else if constexpr (std::is_same_v<T, double>) {
            header(out, 3, 8);
            put_be(out, std::bit_cast<std::uint64_t>(v), 8);
          } else if constexpr (std::is_same_v<T, float>) {
            header(out, 15, 4);
            put_be(out, std::bit_cast<std::uint32_t>(v), 4);
          } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            header(out, 5, 2);
            put_be(out, v, 2);
          } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            header(out, 6, 4);
            put_be(out, v, 4);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            header(out, 9, 8);
            put_be(out, v, 8);
          } else if constexpr (std::is_same_v<T, bool>) {
            header(out, 14, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, MmdbArray>) {
            header(out, 11, v.items.size());
            for (const auto& item : v.items) write_value(out, item);
          } else {
            header(out, 7, v.size());
            for (const auto& [k, item] : v) {
              write_key(out, k);
              write_value(out, item);
            }
          }
        },
        value.v);
  }

  int ip_version_;
  int record_size_;
  bool share_keys_ = false;
  std::map<std::string, std::uint32_t> keys_;
  std::vector<std::pair<std::string, MmdbValue>> entries_;
};

}  // namespace quarnel::config::testing
