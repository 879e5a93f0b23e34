#include "config/enums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::config {
namespace {

template <typename E>
std::vector<std::string> names_of() {
  std::vector<std::string> out;
  for (auto n : enum_names<E>()) out.emplace_back(n);
  return out;
}

TEST(RuleEnums, NamesInDeclarationOrder) {
  EXPECT_EQ(names_of<RuleAction>(), (std::vector<std::string>{"Allow", "Block"}));
  EXPECT_EQ(names_of<Protocol>(), (std::vector<std::string>{"Tcp", "Udp", "Icmp", "Unknown"}));
  EXPECT_EQ(names_of<Direction>(), (std::vector<std::string>{"Outbound", "Inbound", "Unknown"}));
  EXPECT_EQ(names_of<L3Protocol>(),
            (std::vector<std::string>{"Icmp", "Igmp", "Ipip", "Tcp", "Udp", "Dccp", "Ipv6",
                                      "Rsvp", "Gre", "Esp", "Ah", "Icmpv6", "Ospf", "Pim", "Vrrp",
                                      "L2tp", "Sctp", "UdpLite", "MplsInIp", "EtherIp", "Unknown"}));
}

TEST(RuleEnums, AllL7NamesInOrder) {
  const std::string expected =
      "Http Https Http2 Http3 WebSocket Grpc Dns DnsOverTls DnsOverHttps Mdns Llmnr Ssh Telnet "
      "Rdp Vnc WinRm Smtp Smtps Imap Imaps Pop3 Pop3s Ftp Ftps Sftp Smb Nfs Snmp Ldap Ldaps Dhcp "
      "Dhcpv6 Ntp Syslog Netbios Kerberos Radius Bgp Tr069 Modbus Dnp3 Bacnet Mqtt MqttTls Coap "
      "Wireguard Openvpn L2tpIpsec Pptp Sstp Sip Sips Rtp Rtsp Mysql Postgresql Redis Mongodb "
      "Mssql BitTorrent BitTorrentDht Gnutella Ssdp Steam NullScan XmasScan FinScan AckScan "
      "RstScan Irc Quic GrpcWeb X11 TeamViewer AnyDesk CitrixIca Lmtp Tftp Iscsi Rsync Afp Tacacs "
      "Netflow Ipfix Sflow Ipmi EthernetIp S7comm Iec104 OpcUa Amqp Stomp Ike Vxlan Geneve Tor "
      "Stun Turn H323 Xmpp Oracle CouchDb Cassandra Elasticsearch InfluxDb Memcached Unknown";
  std::string joined;
  for (auto n : enum_names<L7Protocol>()) {
    if (!joined.empty()) joined += ' ';
    joined += n;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(enum_names<L7Protocol>().size(), 107u);
  EXPECT_EQ(enum_name(L7Protocol::Quic), "Quic");
  EXPECT_EQ(static_cast<int>(L7Protocol::Memcached), 105);
}

template <typename E>
void expect_every_name_round_trips() {
  const auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto value = enum_from_name<E>(names[i]);
    ASSERT_TRUE(value.has_value()) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*value), i);
    EXPECT_EQ(enum_name(*value), names[i]);
  }
}

TEST(RuleEnums, EveryNameRoundTrips) {
  expect_every_name_round_trips<RuleAction>();
  expect_every_name_round_trips<Protocol>();
  expect_every_name_round_trips<Direction>();
  expect_every_name_round_trips<L3Protocol>();
  expect_every_name_round_trips<L7Protocol>();
}

TEST(RuleEnums, LookupIsExactAndCaseSensitive) {
  EXPECT_FALSE(enum_from_name<Protocol>("tcp"));
  EXPECT_FALSE(enum_from_name<Protocol>("Tcp "));
  EXPECT_FALSE(enum_from_name<RuleAction>("Deny"));
  EXPECT_FALSE(enum_from_name<L7Protocol>("HTTP"));
  EXPECT_FALSE(enum_from_name<Direction>(""));
}

TEST(RuleEnums, L3LookupNeverFails) {
  EXPECT_EQ(l3_protocol_from_name("Gre"), L3Protocol::Gre);
  EXPECT_EQ(l3_protocol_from_name("gre"), L3Protocol::Unknown);
  EXPECT_EQ(l3_protocol_from_name("Foo"), L3Protocol::Unknown);
}

TEST(RuleEnums, L3ProtocolNumbers) {
  struct Case {
    L3Protocol value;
    int number;
  };
  const Case cases[] = {{L3Protocol::Icmp, 1},     {L3Protocol::Igmp, 2},    {L3Protocol::Ipip, 4},
                        {L3Protocol::Tcp, 6},      {L3Protocol::Udp, 17},    {L3Protocol::Dccp, 33},
                        {L3Protocol::Ipv6, 41},    {L3Protocol::Rsvp, 46},   {L3Protocol::Gre, 47},
                        {L3Protocol::Esp, 50},     {L3Protocol::Ah, 51},     {L3Protocol::Icmpv6, 58},
                        {L3Protocol::Ospf, 89},    {L3Protocol::Pim, 103},   {L3Protocol::Vrrp, 112},
                        {L3Protocol::L2tp, 115},   {L3Protocol::Sctp, 132},  {L3Protocol::UdpLite, 136},
                        {L3Protocol::MplsInIp, 137}, {L3Protocol::EtherIp, 97}};
  for (const auto& c : cases) {
    EXPECT_EQ(l3_protocol_number(c.value), c.number) << enum_name(c.value);
    EXPECT_EQ(l3_protocol_from_number(static_cast<std::uint8_t>(c.number)), c.value);
  }
  EXPECT_FALSE(l3_protocol_number(L3Protocol::Unknown));
  EXPECT_EQ(l3_protocol_from_number(0), L3Protocol::Unknown);
  EXPECT_EQ(l3_protocol_from_number(255), L3Protocol::Unknown);
  EXPECT_EQ(l3_protocol_from_number(3), L3Protocol::Unknown);
}

}  // namespace
}  // namespace quarnel::config
