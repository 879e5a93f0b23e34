// The hash behind the embedded asset table's perfect-hash map, shared by the
// build-time generator and the program's lookup so both place a path in the
// same row.
//
// A path hashes (FNV-1a over its bytes, seeded with the table's 64-bit key,
// then splitmix's finaliser) into three 32-bit values: `bucket` picks one of
// the table's displacement pairs, `f1` and `f2` combine with that pair into
// the single candidate row. A lookup is one hash and one comparison.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/hash_mix.h"

namespace quarnel::shell {

struct AssetHashParts {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

constexpr AssetHashParts asset_path_hash(std::string_view path, std::uint64_t key) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull ^ key;
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  const std::uint64_t a = common::mix64(h);
  const std::uint64_t b = common::mix64(h ^ 0x9e3779b97f4a7c15ull);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// The row a path lands in, given its bucket's displacement pair; the
// arithmetic wraps at 32 bits on both sides.
constexpr std::uint32_t asset_row(const AssetHashParts& h, Displacement d, std::uint32_t rows) noexcept {
  return static_cast<std::uint32_t>(d.d2 + h.f1 * d.d1 + h.f2) % rows;
}

}  // namespace quarnel::shell
