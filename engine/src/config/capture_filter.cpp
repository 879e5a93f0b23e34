#include "config/capture_filter.h"

#include <fmt/core.h>

namespace quarnel::config {

CaptureSwitches effective_capture_switches(const InterceptionConfig& cfg, const CaptureSwitches& overrides) {
  return CaptureSwitches{
      .terminate_on_block = cfg.terminate_on_block || overrides.terminate_on_block,
      .capture_all_ip = cfg.capture_all_ip || overrides.capture_all_ip,
      .capture_loopback = cfg.capture_loopback || overrides.capture_loopback,
  };
}

bool capture_switches_widened(const InterceptionConfig& cfg, const CaptureSwitches& effective) {
  return effective != CaptureSwitches{cfg.terminate_on_block, cfg.capture_all_ip, cfg.capture_loopback};
}

std::string capture_filter_in_effect(const InterceptionConfig& cfg, const CaptureSwitches& effective) {
  if (!effective.capture_all_ip && !effective.capture_loopback) return cfg.windivert_filter;
  const char* base = effective.capture_all_ip ? "ip or ipv6" : "tcp or udp or icmp or icmpv6";
  // Loopback capture still leaves out loopback DNS, which the local proxy answers.
  if (effective.capture_loopback)
    return fmt::format("({}) and not (loopback and (udp.SrcPort == 53 or udp.DstPort == 53))", base);
  return fmt::format("({}) and !loopback", base);
}

}  // namespace quarnel::config
