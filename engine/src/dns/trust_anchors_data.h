// The embedded trust anchors, generated at build time (trust_anchors.cmake).
#pragma once

#include <array>
#include <string_view>

namespace quarnel::dns::detail {

struct EmbeddedAnchor {
  std::string_view name;  // the certificate's file name in ca-certificates
  std::string_view pem;
};

inline constexpr std::size_t kEmbeddedTrustAnchorCount = 119;
extern const std::array<EmbeddedAnchor, kEmbeddedTrustAnchorCount> kEmbeddedTrustAnchors;

}  // namespace quarnel::dns::detail
