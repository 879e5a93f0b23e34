// Shared builders for the interception tests.
#pragma once

#include <string_view>

#include "config/ip_address.h"
#include "core/flow_model.h"

namespace quarnel::interception::testing {

inline config::IpAddress ip(std::string_view t) { return config::parse_ip_address(t).value(); }

inline core::PacketContext ctx_of(std::string_view src, std::uint16_t sport, std::string_view dst,
                                  std::uint16_t dport, config::Protocol proto = config::Protocol::Tcp) {
  core::PacketContext c;
  c.src = {ip(src), sport};
  c.dst = {ip(dst), dport};
  c.protocol = proto;
  c.ip_version = c.src.ip.is_v4() ? 4 : 6;
  return c;
}

}  // namespace quarnel::interception::testing
