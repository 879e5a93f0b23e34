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

namespace {

// Keys the listed form leaves out when absent.
constexpr bool omitted_in_listing(std::string_view key) {
  constexpr std::string_view kOmitted[] = {
      "bytes_total",   "packets_total",  "ja4s",          "ja3",         "ja3s",           "ja4h",
      "tls_version",   "tls_alpn",       "ssh_banner",    "snmp_community", "dhcp_hostname", "sip_from",
      "sip_to",        "sip_call_id",    "service_banner", "http_status", "dns_answers",    "tls_cert_subject",
      "kerberos_realm", "kerberos_principal", "smb_share"};
  for (auto k : kOmitted)
    if (k == key) return true;
  return false;
}

}  // namespace

void serialize_listed_flow_log_entry(const FlowLogEntry& e, std::string& out) {
  out += "{\"timestamp\":";
  wire::put_value(out, e.timestamp);
#define QUARNEL_FLOW_LOG_LISTED_PUT(key, type, rule, origin)                                         \
  if constexpr (std::string_view{#key} != "timestamp")                                              \
    wire::put_member(out, std::string_view{",\"" #key "\":"}, e.key,                                 \
                     omitted_in_listing(#key) ? wire::WriteRule::omitted_when_none : wire::WriteRule::rule);
  QUARNEL_FLOW_LOG_ENTRY_FIELDS(QUARNEL_FLOW_LOG_LISTED_PUT)
#undef QUARNEL_FLOW_LOG_LISTED_PUT
  out += '}';
}

}  // namespace quarnel::state
