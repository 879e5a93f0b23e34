#include "config/enums.h"

namespace quarnel::config {

std::optional<std::uint8_t> l3_protocol_number(L3Protocol value) {
  switch (value) {
    case L3Protocol::Icmp: return 1;
    case L3Protocol::Igmp: return 2;
    case L3Protocol::Ipip: return 4;
    case L3Protocol::Tcp: return 6;
    case L3Protocol::Udp: return 17;
    case L3Protocol::Dccp: return 33;
    case L3Protocol::Ipv6: return 41;
    case L3Protocol::Rsvp: return 46;
    case L3Protocol::Gre: return 47;
    case L3Protocol::Esp: return 50;
    case L3Protocol::Ah: return 51;
    case L3Protocol::Icmpv6: return 58;
    case L3Protocol::Ospf: return 89;
    case L3Protocol::Pim: return 103;
    case L3Protocol::Vrrp: return 112;
    case L3Protocol::L2tp: return 115;
    case L3Protocol::Sctp: return 132;
    case L3Protocol::UdpLite: return 136;
    case L3Protocol::MplsInIp: return 137;
    case L3Protocol::EtherIp: return 97;
    case L3Protocol::Unknown: break;
  }
  return std::nullopt;
}

L3Protocol l3_protocol_from_number(std::uint8_t number) {
  switch (number) {
    case 1: return L3Protocol::Icmp;
    case 2: return L3Protocol::Igmp;
    case 4: return L3Protocol::Ipip;
    case 6: return L3Protocol::Tcp;
    case 17: return L3Protocol::Udp;
    case 33: return L3Protocol::Dccp;
    case 41: return L3Protocol::Ipv6;
    case 46: return L3Protocol::Rsvp;
    case 47: return L3Protocol::Gre;
    case 50: return L3Protocol::Esp;
    case 51: return L3Protocol::Ah;
    case 58: return L3Protocol::Icmpv6;
    case 89: return L3Protocol::Ospf;
    case 97: return L3Protocol::EtherIp;
    case 103: return L3Protocol::Pim;
    case 112: return L3Protocol::Vrrp;
    case 115: return L3Protocol::L2tp;
    case 132: return L3Protocol::Sctp;
    case 136: return L3Protocol::UdpLite;
    case 137: return L3Protocol::MplsInIp;
    default: return L3Protocol::Unknown;
  }
}

}  // namespace quarnel::config
