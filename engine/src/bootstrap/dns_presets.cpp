#include "bootstrap/dns_presets.h"

namespace quarnel::bootstrap {

namespace {

std::vector<std::string> list(std::initializer_list<std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

DnsProviderLists dns_provider_lists(const config::DnsConfig& dns) {
  using config::DnsProfile;
  switch (dns.profile) {
    case DnsProfile::Performance:
      return {list({kCloudflareDot, kQuad9Dot}), list({kCloudflareDot, kAdguardDoq}),
              list({kCloudflareDoh, kQuad9Doh})};
    case DnsProfile::Privacy:
      return {list({kQuad9Dot, kMullvadDot}), list({kQuad9Dot, kMullvadDot}), list({kQuad9Doh, kMullvadDoh})};
    case DnsProfile::Security:
      return {list({kQuad9Dot, kCloudflareDot}), list({kQuad9Dot}), list({kQuad9Doh, kCloudflareSecurityDoh})};
    case DnsProfile::Enterprise:
      return {{}, {}, list({kQuad9Doh, kCloudflareDoh, kGoogleDoh})};
    case DnsProfile::Custom:
      break;
  }
  return {dns.dot_servers, dns.doq_servers, dns.doh_servers};
}

}  // namespace quarnel::bootstrap
