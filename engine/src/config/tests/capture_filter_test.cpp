#include "config/capture_filter.h"

#include <gtest/gtest.h>

namespace quarnel::config {
namespace {

struct FilterCase {
  const char* name;
  InterceptionConfig cfg;
  CaptureSwitches overrides;
  const char* filter;
  bool widened;
};

InterceptionConfig with(bool all_ip, bool loopback, std::string filter = kDefaultCaptureFilter) {
  InterceptionConfig c;
  c.capture_all_ip = all_ip;
  c.capture_loopback = loopback;
  c.windivert_filter = std::move(filter);
  return c;
}

TEST(CaptureFilter, ComposedFromTheEffectiveSwitches) {
  const FilterCase cases[] = {
      {"defaults", with(false, false), {}, "(tcp or udp or icmp or icmpv6) and !loopback", false},
      {"configured filter verbatim", with(false, false, "tcp.DstPort == 443"), {}, "tcp.DstPort == 443", false},
      {"empty configured filter verbatim", with(false, false, ""), {}, "", false},
      {"all ip replaces a custom filter", with(true, false, "tcp"), {}, "(ip or ipv6) and !loopback", false},
      {"loopback", with(false, true), {},
       "(tcp or udp or icmp or icmpv6) and not (loopback and (udp.SrcPort == 53 or udp.DstPort == 53))", false},
      {"all ip and loopback", with(true, true), {},
       "(ip or ipv6) and not (loopback and (udp.SrcPort == 53 or udp.DstPort == 53))", false},
      {"override widens all ip", with(false, false, "udp"), {false, true, false}, "(ip or ipv6) and !loopback", true},
      {"override widens loopback", with(true, false), {false, false, true},
       "(ip or ipv6) and not (loopback and (udp.SrcPort == 53 or udp.DstPort == 53))", true},
      {"override already on in the file", with(true, false), {false, true, false}, "(ip or ipv6) and !loopback",
       false},
      {"terminate override changes no filter", with(false, false, "udp"), {true, false, false}, "udp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto eff = effective_capture_switches(c.cfg, c.overrides);
    EXPECT_EQ(capture_filter_in_effect(c.cfg, eff), c.filter);
    EXPECT_EQ(capture_switches_widened(c.cfg, eff), c.widened);
  }
}

TEST(CaptureFilter, OverridesOnlyEverTurnSwitchesOn) {
  InterceptionConfig cfg;
  cfg.terminate_on_block = true;
  cfg.capture_loopback = true;
  EXPECT_EQ(effective_capture_switches(cfg, {}), (CaptureSwitches{true, false, true}));
  EXPECT_EQ(effective_capture_switches(cfg, {false, true, false}), (CaptureSwitches{true, true, true}));
}

}  // namespace
}  // namespace quarnel::config
