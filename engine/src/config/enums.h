// The enumerations that rules name: the rule action, the transport protocol,
// the flow direction, the IP protocol and the application protocol.
//
// `Protocol`, `Direction` and `L7Protocol` belong to the flow model, but their
// text names are fixed by the rule format, so they are declared here where both
// the rule readers and flow analysis can reach them. Every value is held in one
// byte as its index in declaration order; that order is observable (it is the
// order of the unknown-variant lists in error messages) and must not change.
// Names are compared byte for byte: "tcp" is not "Tcp".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarnel::config {

// What a matching rule does with a flow.
enum class RuleAction : std::uint8_t {
  Allow,
  Block,
};

// Transport protocol of a flow.
enum class Protocol : std::uint8_t {
  Tcp,
  Udp,
  Icmp,
  Unknown,
};

// Direction of a flow as seen from this machine.
enum class Direction : std::uint8_t {
  Outbound,
  Inbound,
  Unknown,
};

// IP protocol of a packet. Declaration order is not numeric order (EtherIp, 97,
// follows MplsInIp, 137); use l3_protocol_number / l3_protocol_from_number.
enum class L3Protocol : std::uint8_t {
  Icmp,
  Igmp,
  Ipip,
  Tcp,
  Udp,
  Dccp,
  Ipv6,
  Rsvp,
  Gre,
  Esp,
  Ah,
  Icmpv6,
  Ospf,
  Pim,
  Vrrp,
  L2tp,
  Sctp,
  UdpLite,
  MplsInIp,
  EtherIp,
  Unknown,
};

// Application protocol of a flow, including the scan pseudo-protocols that flow
// analysis sets (NullScan ... RstScan). A flow never classified holds no value
// (an empty std::optional), which is not the same as Unknown.
enum class L7Protocol : std::uint8_t {
  Http,
  Https,
  Http2,
  Http3,
  WebSocket,
  Grpc,
  Dns,
  DnsOverTls,
  DnsOverHttps,
  Mdns,
  Llmnr,
  Ssh,
  Telnet,
  Rdp,
  Vnc,
  WinRm,
  Smtp,
  Smtps,
  Imap,
  Imaps,
  Pop3,
  Pop3s,
  Ftp,
  Ftps,
  Sftp,
  Smb,
  Nfs,
  Snmp,
  Ldap,
  Ldaps,
  Dhcp,
  Dhcpv6,
  Ntp,
  Syslog,
  Netbios,
  Kerberos,
  Radius,
  Bgp,
  Tr069,
  Modbus,
  Dnp3,
  Bacnet,
  Mqtt,
  MqttTls,
  Coap,
  Wireguard,
  Openvpn,
  L2tpIpsec,
  Pptp,
  Sstp,
  Sip,
  Sips,
  Rtp,
  Rtsp,
  Mysql,
  Postgresql,
  Redis,
  Mongodb,
  Mssql,
  BitTorrent,
  BitTorrentDht,
  Gnutella,
  Ssdp,
  Steam,
  NullScan,
  XmasScan,
  FinScan,
  AckScan,
  RstScan,
  Irc,
  Quic,
  GrpcWeb,
  X11,
  TeamViewer,
  AnyDesk,
  CitrixIca,
  Lmtp,
  Tftp,
  Iscsi,
  Rsync,
  Afp,
  Tacacs,
  Netflow,
  Ipfix,
  Sflow,
  Ipmi,
  EthernetIp,
  S7comm,
  Iec104,
  OpcUa,
  Amqp,
  Stomp,
  Ike,
  Vxlan,
  Geneve,
  Tor,
  Stun,
  Turn,
  H323,
  Xmpp,
  Oracle,
  CouchDb,
  Cassandra,
  Elasticsearch,
  InfluxDb,
  Memcached,
  Unknown,
};

// Text names of an enumeration, in index order. Specialised for each one below.
template <typename E>
struct EnumNames;

template <>
struct EnumNames<RuleAction> {
  static constexpr std::string_view type_name = "RuleAction";
  static constexpr std::array<std::string_view, 2> names = {
      "Allow", "Block",
  };
};

template <>
struct EnumNames<Protocol> {
  static constexpr std::string_view type_name = "Protocol";
  static constexpr std::array<std::string_view, 4> names = {
      "Tcp", "Udp", "Icmp", "Unknown",
  };
};

template <>
struct EnumNames<Direction> {
  static constexpr std::string_view type_name = "Direction";
  static constexpr std::array<std::string_view, 3> names = {
      "Outbound", "Inbound", "Unknown",
  };
};

template <>
struct EnumNames<L3Protocol> {
  static constexpr std::string_view type_name = "L3Protocol";
  static constexpr std::array<std::string_view, 21> names = {
      "Icmp", "Igmp", "Ipip", "Tcp", "Udp", "Dccp", "Ipv6", "Rsvp", "Gre", "Esp", "Ah",
      "Icmpv6", "Ospf", "Pim", "Vrrp", "L2tp", "Sctp", "UdpLite", "MplsInIp", "EtherIp",
      "Unknown",
  };
};

template <>
struct EnumNames<L7Protocol> {
  static constexpr std::string_view type_name = "L7Protocol";
  static constexpr std::array<std::string_view, 107> names = {
      "Http", "Https", "Http2", "Http3", "WebSocket", "Grpc", "Dns", "DnsOverTls",
      "DnsOverHttps", "Mdns", "Llmnr", "Ssh", "Telnet", "Rdp", "Vnc", "WinRm", "Smtp",
      "Smtps", "Imap", "Imaps", "Pop3", "Pop3s", "Ftp", "Ftps", "Sftp", "Smb", "Nfs",
      "Snmp", "Ldap", "Ldaps", "Dhcp", "Dhcpv6", "Ntp", "Syslog", "Netbios", "Kerberos",
      "Radius", "Bgp", "Tr069", "Modbus", "Dnp3", "Bacnet", "Mqtt", "MqttTls", "Coap",
      "Wireguard", "Openvpn", "L2tpIpsec", "Pptp", "Sstp", "Sip", "Sips", "Rtp", "Rtsp",
      "Mysql", "Postgresql", "Redis", "Mongodb", "Mssql", "BitTorrent", "BitTorrentDht",
      "Gnutella", "Ssdp", "Steam", "NullScan", "XmasScan", "FinScan", "AckScan",
      "RstScan", "Irc", "Quic", "GrpcWeb", "X11", "TeamViewer", "AnyDesk", "CitrixIca",
      "Lmtp", "Tftp", "Iscsi", "Rsync", "Afp", "Tacacs", "Netflow", "Ipfix", "Sflow",
      "Ipmi", "EthernetIp", "S7comm", "Iec104", "OpcUa", "Amqp", "Stomp", "Ike",
      "Vxlan", "Geneve", "Tor", "Stun", "Turn", "H323", "Xmpp", "Oracle", "CouchDb",
      "Cassandra", "Elasticsearch", "InfluxDb", "Memcached", "Unknown",
  };
};

// Every enumeration of the rule format, for generic code.
template <typename E>
concept RuleEnum = requires { EnumNames<E>::names; };

template <RuleEnum E>
constexpr std::span<const std::string_view> enum_names() {
  return EnumNames<E>::names;
}

// The written name of a value. A value outside the declared range (only
// possible through a cast) yields "Unknown" rather than reading out of bounds.
template <RuleEnum E>
constexpr std::string_view enum_name(E value) {
  const auto index = static_cast<std::size_t>(value);
  const auto& names = EnumNames<E>::names;
  return index < names.size() ? names[index] : std::string_view("Unknown");
}

// Exact, case-sensitive lookup of a written name.
template <RuleEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// L3Protocol's lookup never fails: any other text names Unknown.
constexpr L3Protocol l3_protocol_from_name(std::string_view name) {
  return enum_from_name<L3Protocol>(name).value_or(L3Protocol::Unknown);
}

// IP header protocol number of a value; none for Unknown.
std::optional<std::uint8_t> l3_protocol_number(L3Protocol value);

// The value that an IP header protocol number maps to (Unknown for numbers
// that have no value of their own).
L3Protocol l3_protocol_from_number(std::uint8_t number);

static_assert(EnumNames<RuleAction>::names.size() == static_cast<std::size_t>(RuleAction::Block) + 1);
static_assert(EnumNames<Protocol>::names.size() == static_cast<std::size_t>(Protocol::Unknown) + 1);
static_assert(EnumNames<Direction>::names.size() == static_cast<std::size_t>(Direction::Unknown) + 1);
static_assert(EnumNames<L3Protocol>::names.size() == static_cast<std::size_t>(L3Protocol::Unknown) + 1);
static_assert(EnumNames<L7Protocol>::names.size() == 107);
static_assert(EnumNames<L7Protocol>::names.size() == static_cast<std::size_t>(L7Protocol::Unknown) + 1);

}  // namespace quarnel::config
