// The 64-bit FNV-1a constants. Flow keys, rule-index keys and domain sets
// hash with FNV-1a and their stored and tested values depend on it, so they
// all take the constants from here.
#pragma once

#include <cstdint>

namespace quarnel::common {

inline constexpr std::uint64_t kFnv1aOffset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ULL;

}  // namespace quarnel::common
