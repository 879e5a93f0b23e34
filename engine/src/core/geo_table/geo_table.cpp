// The generated country table, linked in as read-only bytes.
#include "core/geo_table/geo_table.h"

__asm__(
    ".section .rodata.quarnel_geo_table,\"a\",@progbits\n"
    ".balign 16\n"
    ".global quarnel_geo_table_begin\n"
    ".hidden quarnel_geo_table_begin\n"
    "quarnel_geo_table_begin:\n"
    ".incbin \"" QUARNEL_GEO_TABLE_FILE "\"\n"
    ".global quarnel_geo_table_end\n"
    ".hidden quarnel_geo_table_end\n"
    "quarnel_geo_table_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char quarnel_geo_table_begin[];
extern "C" const char quarnel_geo_table_end[];

namespace quarnel::core {

std::string_view embedded_geo_cidr_table() noexcept {
  return {quarnel_geo_table_begin, static_cast<std::size_t>(quarnel_geo_table_end - quarnel_geo_table_begin)};
}

}  // namespace quarnel::core
