#include "platform/vpn_detect.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/utf16.h"

namespace quarnel::platform {
namespace {

using os::AdapterRecord;
using os::DnsServerSocketAddress;

DnsServerSocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {os::kAfInet, {a, b, c, d}, 53, 0, 0};
}
DnsServerSocketAddress v6_loop() {
  DnsServerSocketAddress e{os::kAfInet6, std::vector<std::uint8_t>(16, 0), 53, 7, 9};
  e.address[15] = 1;
  return e;
}

AdapterRecord adapter(std::u16string name, std::u16string description, bool up,
                      std::vector<std::optional<DnsServerSocketAddress>> dns) {
  AdapterRecord r;
  r.oper_status = up ? os::kIfOperStatusUp : os::kIfOperStatusDown;
  r.friendly_name = std::move(name);
  r.description = std::move(description);
  r.dns_servers = std::move(dns);
  return r;
}

std::optional<VpnDnsAdapter> detect(std::vector<AdapterRecord> list) {
  os::ScriptedAdapterTable table;
  table.push_adapters(std::move(list));
  return detect_vpn_dns_adapter(table);
}

TEST(VpnDetect, FragmentTableIsFixed) {
  EXPECT_EQ(kVpnAdapterNameFragments.size(), 42u);
  EXPECT_EQ(kVpnAdapterNameFragments[0], "wintun userspace tunnel");
  EXPECT_EQ(kVpnAdapterNameFragments[3], "wan miniport (ikev2)");
  EXPECT_EQ(kVpnAdapterNameFragments[26], "zscaler");
  EXPECT_EQ(kVpnAdapterNameFragments[41], "hotspot shield");
  for (auto f : kVpnAdapterNameFragments)
    for (char c : f) EXPECT_FALSE(c >= 'A' && c <= 'Z') << f;
}

TEST(VpnDetect, RecognisesByNameOrDescriptionInAnyLetterCase) {
  struct Case {
    std::u16string name, description;
    bool recognised;
  };
  const Case cases[] = {
      {u"Ethernet", u"Intel(R) Ethernet Connection", false},
      {u"wg0", u"WireGuard Tunnel", true},
      {u"Corp", u"wIrEgUaRd TuNnEl #2", true},
      {u"NORDLYNX", u"", true},
      {u"WAN Miniport (IKEv2)", u"", true},
      {u"wan miniport ikev2", u"", false},  // punctuation is part of the fragment
      {u"MÜLLVAD", u"", false},             // ü is not u
      {u"Σ MULLVAD Σ", u"", true},          // non-ASCII text around a fragment
      {u"XIVPNX", u"", true},               // plain containment, no word boundaries
  };
  for (const Case& c : cases)
    EXPECT_EQ(detect({adapter(c.name, c.description, true, {v4(10, 1, 1, 1)})}).has_value(), c.recognised)
        << common::utf16_to_utf8_lossy(c.name);
  // The first fragment in table order is the one credited.
  EXPECT_EQ(vpn_fragment_for("x", "zscaler tunnel"), "zscaler tunnel");
  EXPECT_EQ(vpn_fragment_for("x", "zscaler network adapter"), "zscaler");
  EXPECT_EQ(vpn_fragment_for("hotspot shield", "wintun userspace tunnel"), "wintun userspace tunnel");
  EXPECT_EQ(vpn_fragment_for("ethernet", "intel"), std::nullopt);
}

TEST(VpnDetect, ReportsFirstUpRecognisedAdapterWithDnsAndKeepsItsCase) {
  common::testing::LogCapture log;
  auto found = detect({
      adapter(u"Ethernet", u"Realtek", true, {v4(192, 168, 1, 1)}),
      adapter(u"Mullvad Down", u"", false, {v4(10, 0, 0, 1)}),              // down
      adapter(u"NordLynx", u"", true, {}),                                  // no DNS entry
      adapter(u"Office WireGuard", u"WireGuard Tunnel", true, {v4(10, 64, 0, 1), std::nullopt, v6_loop(),
                                                              DnsServerSocketAddress{17, {1, 2}, 0, 0, 0}}),
      adapter(u"Tailscale", u"Tailscale Tunnel", true, {v4(100, 100, 100, 100)}),
  });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->adapter_name, "Office WireGuard");
  ASSERT_EQ(found->resolvers.size(), 2u);
  EXPECT_EQ(config::format_ip_address(found->resolvers[0]), "10.64.0.1");
  EXPECT_EQ(config::format_ip_address(found->resolvers[1]), "::1");
  EXPECT_EQ(log.count("[quarnel_engine::platform::vpn_detect::windows_impl] info: vpn_detect: active VPN adapter owns "
                      "DNS (has configured resolvers) adapter=Office WireGuard resolvers=[10.64.0.1, ::1]"),
            1u);
}

TEST(VpnDetect, RecognisedAdapterWithoutUsableAddressesHasEmptyList) {
  auto found = detect({adapter(u"ProtonVPN", u"", true, {std::nullopt})});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->adapter_name, "ProtonVPN");
  EXPECT_TRUE(found->resolvers.empty());
}

TEST(VpnDetect, NoneWithoutRecognisedAdapterAndNoLog) {
  common::testing::LogCapture log;
  EXPECT_FALSE(detect({adapter(u"Ethernet", u"Intel", true, {v4(1, 1, 1, 1)})}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(VpnDetect, MissingOrBrokenNamesStillMatch) {
  AdapterRecord r = adapter(u"", u"", true, {v4(10, 0, 0, 2)});
  r.friendly_name.reset();
  r.description = std::u16string(u"Surfshark ") + char16_t(0xD800) + u" adapter";  // unpaired surrogate
  auto found = detect({r});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->adapter_name, "");
  // A name past the unit limit is read only up to the limit.
  AdapterRecord longname = adapter(std::u16string(kMaxAdapterNameUnits, u'a') + u"expressvpn", u"", true,
                                   {v4(10, 0, 0, 3)});
  EXPECT_FALSE(detect({longname}));
}

TEST(VpnDetect, RetriesOnceWithTheReportedSize) {
  os::ScriptedAdapterTable table;
  table.push({os::kErrorBufferOverflow, 40'000, {}});
  table.push_adapters({adapter(u"PIA", u"PIA WireGuard adapter", true, {v4(10, 0, 0, 242)})});
  auto found = detect_vpn_dns_adapter(table);
  ASSERT_TRUE(found);
  auto calls = table.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].buffer_size, 16'384u);
  EXPECT_EQ(calls[1].buffer_size, 40'000u);
  EXPECT_EQ(calls[0].family, os::kAfUnspec);
  EXPECT_EQ(calls[0].flags, 6u);
}

TEST(VpnDetect, FailuresMeanNoVpnWithTheFailingCode) {
  struct Case {
    std::vector<os::AdaptersAnswer> script;
    std::size_t calls;
    std::string line;
  };
  const std::string prefix =
      "[quarnel_engine::platform::vpn_detect::windows_impl] debug: vpn_detect: GetAdaptersAddresses failed; "
      "assuming no VPN rc=";
  const Case cases[] = {
      {{{232, 0, {}}}, 1, prefix + "232"},
      {{{os::kErrorBufferOverflow, 20'000, {}}, {8, 0, {}}}, 2, prefix + "8"},
      {{{os::kErrorBufferOverflow, 20'000, {}}, {os::kErrorBufferOverflow, 30'000, {}}}, 2, prefix + "111"},
  };
  for (const Case& c : cases) {
    common::testing::LogCapture log;
    os::ScriptedAdapterTable table;
    for (auto& a : c.script) table.push(a);
    EXPECT_FALSE(detect_vpn_dns_adapter(table));
    EXPECT_EQ(table.calls().size(), c.calls);
    EXPECT_EQ(log.count(c.line), 1u) << c.line;
  }
}

}  // namespace
}  // namespace quarnel::platform
