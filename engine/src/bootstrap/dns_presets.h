// The encrypted upstreams of each DNS profile.
//
// A profile names public resolver operators; each entry is the endpoint the
// operator publishes for the protocol: a host name for DNS over TLS and DNS
// over QUIC, an HTTPS URL ending in "/dns-query" for DNS over HTTPS. The
// "custom" profile takes the three configured lists as they are. The
// start-up builds the upstreams in the order DoT, DoQ, DoH, each group in
// list order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config_sections.h"

namespace quarnel::bootstrap {

// Published endpoints of the operators.
inline constexpr std::string_view kCloudflareDot = "1dot1dot1dot1.cloudflare-dns.com";
inline constexpr std::string_view kQuad9Dot = "dns.quad9.net";
inline constexpr std::string_view kMullvadDot = "dns.mullvad.net";
inline constexpr std::string_view kAdguardDoq = "dns.adguard-dns.com";
inline constexpr std::string_view kCloudflareDoh = "https://cloudflare-dns.com/dns-query";
inline constexpr std::string_view kCloudflareSecurityDoh = "https://security.cloudflare-dns.com/dns-query";
inline constexpr std::string_view kQuad9Doh = "https://dns.quad9.net/dns-query";
inline constexpr std::string_view kMullvadDoh = "https://dns.mullvad.net/dns-query";
inline constexpr std::string_view kGoogleDoh = "https://dns.google/dns-query";

struct DnsProviderLists {
  std::vector<std::string> dot;
  std::vector<std::string> doq;
  std::vector<std::string> doh;
  bool operator==(const DnsProviderLists&) const = default;
};

// The three lists for the configured profile.
DnsProviderLists dns_provider_lists(const config::DnsConfig& dns);

}  // namespace quarnel::bootstrap
