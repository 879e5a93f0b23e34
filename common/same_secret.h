// Comparing a presented secret (a token, a per-run key) with the expected
// one so that the time taken tells nothing of how much of it was right:
// every byte of the expected secret is looked at whatever the first
// difference, and a wrong length costs the same walk.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnel::common {

inline bool same_secret(std::string_view presented, std::string_view expected) {
  unsigned diff = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
  return diff == 0;
}

}  // namespace quarnel::common
