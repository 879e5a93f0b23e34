#include "config/rule_types.h"

#include <fmt/format.h>

namespace quarnel::config {

std::string format_cidr(const CidrNetwork& network) {
  return fmt::format("{}/{}", format_ip_address(network.addr), network.prefix_len);
}

}  // namespace quarnel::config
