#include "state/flow_log_entry.h"

#include "wire/json_put.h"

namespace quarnel::state {

FlowLogEntry::FlowLogEntry() = default;
FlowLogEntry::FlowLogEntry(const FlowLogEntry&) = default;
FlowLogEntry::FlowLogEntry(FlowLogEntry&&) noexcept = default;
FlowLogEntry& FlowLogEntry::operator=(const FlowLogEntry&) = default;
FlowLogEntry& FlowLogEntry::operator=(FlowLogEntry&&) noexcept = default;
FlowLogEntry::~FlowLogEntry() = default;
bool FlowLogEntry::operator==(const FlowLogEntry&) const = default;

void serialize_flow_log_entry(const FlowLogEntry& e, std::string& out) {
  // `timestamp` is always written first, so every later key carries its comma.
  out += "{\"timestamp\":";
  wire::put_value(out, e.timestamp);
#define QUARNEL_FLOW_LOG_PUT(key, type, rule, origin) \
  if (std::string_view{#key} != "timestamp")          \
    wire::put_member(out, std::string_view{",\"" #key "\":"}, e.key, wire::WriteRule::rule);
  QUARNEL_FLOW_LOG_ENTRY_FIELDS(QUARNEL_FLOW_LOG_PUT)
#undef QUARNEL_FLOW_LOG_PUT
  out += '}';
}

}  // namespace quarnel::state
