// The country CIDR table compiled into the program: the text of the table
// format, generated at build time from the tor-geoipdb range files.
#pragma once

#include <string_view>

namespace quarnel::core {

std::string_view embedded_geo_cidr_table() noexcept;

}  // namespace quarnel::core
