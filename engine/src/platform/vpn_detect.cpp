#include "platform/vpn_detect.h"

#include <algorithm>

#include "common/log.h"
#include "common/utf16.h"
#include "core/address.h"

namespace quarnel::platform {

const std::array<std::string_view, 42> kVpnAdapterNameFragments = {
    "wintun userspace tunnel", "tap-windows adapter",    "wireguard tunnel",       "wan miniport (ikev2)",
    "wan miniport (l2tp)",     "wan miniport (pptp)",    "wan miniport (sstp)",    "microsoft tunnel",
    "cisco anyconnect",        "pangp virtual ethernet", "fortinet ssl vpn",       "forticlient",
    "juniper network connect", "pulse secure",           "ivanti connect",         "check point virtual",
    "sonicwall virtual nic",   "sonicwall netextender",  "f5 vpn",                 "big-ip edge",
    "citrix virtual adapter",  "barracuda vpn",          "sophos connect",         "vmware workspace one",
    "cloudflarewarp",          "zscaler tunnel",         "zscaler",                "tailscale tunnel",
    "global secure access",    "nordlynx",               "nordvpn",                "expressvpn",
    "mullvad",                 "protonvpn",              "pia tap",                "pia wireguard",
    "surfshark",               "cyberghost",             "ipvanish",               "windscribe",
    "ivpn",                    "hotspot shield",
};

namespace {

std::string lower_text(const std::optional<std::u16string>& units) {
  if (!units) return {};
  std::size_t n = common::utf16_bounded_length(units->data(), std::min(units->size(), kMaxAdapterNameUnits));
  return core::unicode_lower(common::utf16_to_utf8_lossy(std::u16string_view(units->data(), n)));
}

std::string original_text(const std::optional<std::u16string>& units) {
  if (!units) return {};
  std::size_t n = common::utf16_bounded_length(units->data(), std::min(units->size(), kMaxAdapterNameUnits));
  return common::utf16_to_utf8_lossy(std::u16string_view(units->data(), n));
}

std::optional<config::IpAddress> resolver_address(const os::DnsServerSocketAddress& entry) {
  config::IpAddress ip;
  if (entry.family == os::kAfInet && entry.address.size() == 4) {
    ip.family = config::IpAddress::Family::V4;
    std::copy(entry.address.begin(), entry.address.end(), ip.bytes.begin());
    return ip;
  }
  if (entry.family == os::kAfInet6 && entry.address.size() == 16) {
    ip.family = config::IpAddress::Family::V6;
    std::copy(entry.address.begin(), entry.address.end(), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> vpn_fragment_for(std::string_view lower_name, std::string_view lower_description) {
  for (std::string_view fragment : kVpnAdapterNameFragments)
    if (lower_name.find(fragment) != std::string_view::npos ||
        lower_description.find(fragment) != std::string_view::npos)
      return fragment;
  return std::nullopt;
}

std::string format_resolver_list(const std::vector<config::IpAddress>& resolvers) {
  std::string out = "[";
  for (std::size_t i = 0; i < resolvers.size(); ++i) {
    if (i > 0) out += ", ";
    out += config::format_ip_address(resolvers[i]);
  }
  out += "]";
  return out;
}

std::optional<VpnDnsAdapter> detect_vpn_dns_adapter(os::AdapterTable& adapters) {
  constexpr std::uint32_t kFlags = os::kGaaFlagSkipAnycast | os::kGaaFlagSkipMulticast;
  os::AdaptersAnswer answer = adapters.get_adapters_addresses(os::kAfUnspec, kFlags, kFirstAdapterBufferSize);
  if (answer.rc == os::kErrorBufferOverflow)
    answer = adapters.get_adapters_addresses(os::kAfUnspec, kFlags, answer.required_size);
  if (answer.rc != os::kErrorSuccess) {
    LOG_DEBUG(kVpnDetectLogTarget, "vpn_detect: GetAdaptersAddresses failed; assuming no VPN rc={}", answer.rc);
    return std::nullopt;
  }
  for (const os::AdapterRecord& adapter : answer.adapters) {
    if (adapter.oper_status != os::kIfOperStatusUp || adapter.dns_servers.empty()) continue;
    if (!vpn_fragment_for(lower_text(adapter.friendly_name), lower_text(adapter.description))) continue;
    VpnDnsAdapter found;
    found.adapter_name = original_text(adapter.friendly_name);
    for (const auto& entry : adapter.dns_servers)
      if (entry)
        if (auto ip = resolver_address(*entry)) found.resolvers.push_back(*ip);
    LOG_INFO(kVpnDetectLogTarget,
             "vpn_detect: active VPN adapter owns DNS (has configured resolvers) adapter={} resolvers={}",
             found.adapter_name, format_resolver_list(found.resolvers));
    return found;
  }
  return std::nullopt;
}

std::optional<VpnDnsAdapter> detect_vpn_dns_adapter() {
  auto table = os::system_adapter_table();
  return detect_vpn_dns_adapter(*table);
}

}  // namespace quarnel::platform
