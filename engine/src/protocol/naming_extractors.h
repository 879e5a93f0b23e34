// Extractors for name-resolution, address-assignment, directory,
// authentication and discovery protocols.
//
// Each reads one identifying value from the first message of its protocol
// (the DNS question and answers, DHCP and DHCPv6 client names, the NetBIOS
// called name, the SNMP community, the LDAP bind name, the Kerberos realm and
// client principal, the RADIUS user name, the syslog host, the SSDP search
// target, the STUN and IPMI user names). All are pure functions of the
// payload bytes: they never fail, never read past the bytes given, and give
// nothing when the message is truncated, foreign, or when a text breaks its
// byte-range rule. Values such as the SNMP community are credentials; callers
// must not log them above TRACE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace quarnel::protocol {

struct DnsQuestion {
  std::string name;  // labels joined with ".", ASCII lower case
  std::uint16_t qtype = 0;
  bool operator==(const DnsQuestion&) const = default;
};

// DNS, mDNS and LLMNR: the first question's name and type.
std::optional<DnsQuestion> dns_query_name(common::ByteView d);
// The same with the name written into `name` (replaced, its capacity kept):
// false, and `name` empty, when there is none.
bool dns_query_name_into(common::ByteView d, std::string& name, std::uint16_t& qtype);
// A DNS response's A and AAAA answers (at most 16), joined with ", ".
std::optional<std::string> dns_answer_addresses(common::ByteView d);
// DHCP Host Name option of a BOOTREQUEST.
std::optional<std::string> dhcp_host_name(common::ByteView d);
// DHCPv6 Client FQDN option of a client message.
std::optional<std::string> dhcpv6_client_fqdn(common::ByteView d);
// NetBIOS session request: the decoded called name without its suffix.
std::optional<std::string> netbios_called_name(common::ByteView d);
// SNMP v1/v2c community string.
std::optional<std::string> snmp_community_string(common::ByteView d);
// LDAP BindRequest name.
std::optional<std::string> ldap_bind_name(common::ByteView d);

struct KerberosNames {
  std::optional<std::string> realm;
  std::optional<std::string> principal;  // first component of the client name
  bool operator==(const KerberosNames&) const = default;
};
// Kerberos AS-REQ or TGS-REQ (over UDP, or over TCP with its record mark).
KerberosNames kerberos_realm_principal(common::ByteView d);

// RADIUS Access-Request User-Name.
std::optional<std::string> radius_user_name(common::ByteView d);
// RFC 5424 syslog HOSTNAME.
std::optional<std::string> syslog_host_name(common::ByteView d);
// SSDP ST (or, failing that, NT) header of M-SEARCH or NOTIFY.
std::optional<std::string> ssdp_search_target(common::ByteView d);
// STUN USERNAME attribute.
std::optional<std::string> stun_user_name(common::ByteView d);
// IPMI 2.0 RAKP Message 1 user name.
std::optional<std::string> ipmi_rakp_user(common::ByteView d);

}  // namespace quarnel::protocol
