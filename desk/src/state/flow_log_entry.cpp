#include "state/flow_log_entry.h"

#include "state/flow_log_entry_fields.h"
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
  wire::put_record<flow_log_entry_fields>(out, e);
}

namespace {

// The listed form leaves these out when absent.
struct Listed {
  static constexpr std::optional<common::Omit> rule(std::string_view key, common::Omit omit) {
    constexpr std::string_view kOmitted[] = {
        "bytes_total",   "packets_total",    "ja4s",           "ja3",           "ja3s",
        "ja4h",          "tls_version",      "tls_alpn",       "ssh_banner",    "snmp_community",
        "dhcp_hostname", "sip_from",         "sip_to",         "sip_call_id",   "service_banner",
        "http_status",   "dns_answers",      "tls_cert_subject", "kerberos_realm", "kerberos_principal",
        "smb_share"};
    for (auto k : kOmitted)
      if (k == key) return common::Omit::when_unset;
    return omit;
  }
};

}  // namespace

void serialize_listed_flow_log_entry(const FlowLogEntry& e, std::string& out) {
  wire::put_record<flow_log_entry_fields, Listed>(out, e);
}

}  // namespace quarnel::state
