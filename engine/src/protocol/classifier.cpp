#include "protocol/classifier.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/ascii.h"
#include "common/byte_order.h"
#include "core/packet_key.h"
#include "protocol/content_summary.h"
#include "protocol/extractor_dispatch.h"
#include "protocol/http2_authority.h"
#include "protocol/http_request.h"
#include "protocol/http_tls_fields.h"
#include "protocol/quic_initial.h"
#include "protocol/session_extractors.h"
#include "protocol/tls_fingerprint.h"

namespace quarnel::protocol {

using common::ByteView;
using common::be16;
using common::be32;
using core::MetaText;
using core::PacketContext;

std::optional<L7Protocol> tcp_port_protocol(std::uint16_t port) noexcept {
  using P = L7Protocol;
  switch (port) {
    case 20: case 21: return P::Ftp;
    case 22: return P::Ssh;
    case 23: return P::Telnet;
    case 24: return P::Lmtp;
    case 25: case 587: return P::Smtp;
    case 49: return P::Tacacs;
    case 53: return P::Dns;
    case 80: case 8000: case 8008: case 8080: return P::Http;
    case 88: return P::Kerberos;
    case 102: return P::S7comm;
    case 110: return P::Pop3;
    case 119: return P::Unknown;
    case 139: return P::Netbios;
    case 143: return P::Imap;
    case 179: return P::Bgp;
    case 389: return P::Ldap;
    case 443: case 8443: case 9443: return P::Https;
    case 445: return P::Smb;
    case 465: return P::Smtps;
    case 502: return P::Modbus;
    case 548: return P::Afp;
    case 554: return P::Rtsp;
    case 636: return P::Ldaps;
    case 853: return P::DnsOverTls;
    case 873: return P::Rsync;
    case 989: case 990: return P::Ftps;
    case 993: return P::Imaps;
    case 995: return P::Pop3s;
    case 1194: return P::Openvpn;
    case 1433: return P::Mssql;
    case 1494: return P::CitrixIca;
    case 1521: return P::Oracle;
    case 1720: return P::H323;
    case 1723: return P::Pptp;
    case 1883: return P::Mqtt;
    case 2049: return P::Nfs;
    case 2404: return P::Iec104;
    case 3260: return P::Iscsi;
    case 3306: return P::Mysql;
    case 3389: return P::Rdp;
    case 4840: return P::OpcUa;
    case 5060: return P::Sip;
    case 5061: return P::Sips;
    case 5222: case 5269: return P::Xmpp;
    case 5432: return P::Postgresql;
    case 5671: case 5672: return P::Amqp;
    case 5938: return P::TeamViewer;
    case 5984: return P::CouchDb;
    case 5985: case 5986: return P::WinRm;
    case 6346: return P::Gnutella;
    case 6379: return P::Redis;
    case 7070: return P::AnyDesk;
    case 7547: case 7549: return P::Tr069;
    case 8086: return P::InfluxDb;
    case 8883: return P::MqttTls;
    case 9001: case 9030: return P::Tor;
    case 9042: return P::Cassandra;
    case 9200: case 9300: return P::Elasticsearch;
    case 11211: return P::Memcached;
    case 20000: return P::Dnp3;
    case 27017: return P::Mongodb;
    case 44818: return P::EthernetIp;
    case 61613: return P::Stomp;
    default: break;
  }
  if (port >= 5900 && port <= 5910) return P::Vnc;
  if (port >= 6000 && port <= 6063) return P::X11;
  if (port >= 6667 && port <= 6669) return P::Irc;
  if (port == 27015 || port == 27016 || (port >= 27018 && port <= 27030)) return P::Steam;
  return std::nullopt;
}

std::optional<L7Protocol> udp_port_protocol(std::uint16_t port) noexcept {
  using P = L7Protocol;
  switch (port) {
    case 53: return P::Dns;
    case 67: case 68: return P::Dhcp;
    case 69: return P::Tftp;
    case 88: return P::Kerberos;
    case 123: return P::Ntp;
    case 137: case 138: return P::Netbios;
    case 161: case 162: return P::Snmp;
    case 443: return P::Quic;
    case 500: case 4500: return P::Ike;
    case 514: return P::Syslog;
    case 546: case 547: return P::Dhcpv6;
    case 623: return P::Ipmi;
    case 853: return P::DnsOverTls;
    case 1194: return P::Openvpn;
    case 1701: return P::L2tpIpsec;
    case 1812: case 1813: return P::Radius;
    case 1900: return P::Ssdp;
    case 2055: case 9995: return P::Netflow;
    case 3478: case 3479: return P::Stun;
    case 4739: return P::Ipfix;
    case 4789: return P::Vxlan;
    case 5060: return P::Sip;
    case 5349: return P::Turn;
    case 5353: return P::Mdns;
    case 5355: return P::Llmnr;
    case 5683: return P::Coap;
    case 5938: return P::TeamViewer;
    case 6081: return P::Geneve;
    case 6343: return P::Sflow;
    case 6881: return P::BitTorrentDht;
    case 11211: return P::Memcached;
    case 44818: return P::EthernetIp;
    case 47808: return P::Bacnet;
    case 51820: return P::Wireguard;
    default: return std::nullopt;
  }
}

bool is_tls_family(L7Protocol p) noexcept {
  using P = L7Protocol;
  switch (p) {
    case P::Https: case P::DnsOverTls: case P::DnsOverHttps: case P::WinRm: case P::Smtps: case P::Imaps:
    case P::Pop3s: case P::Ftps: case P::Ldaps: case P::MqttTls: case P::Sstp: case P::Sips: case P::Tor:
      return true;
    default:
      return false;
  }
}

int protocol_category(L7Protocol p) noexcept {
  using P = L7Protocol;
  switch (p) {
    case P::Http: case P::Https: case P::Http2: case P::Http3: case P::WebSocket: case P::Grpc: case P::GrpcWeb:
      return 1;
    case P::Dns: case P::DnsOverTls: case P::DnsOverHttps: case P::Mdns: case P::Llmnr:
      return 2;
    case P::Smb: case P::Netbios:
      return 3;
    default:
      return 0;
  }
}

namespace {

bool starts(ByteView b, std::string_view s) noexcept {
  return b.size() >= s.size() && std::equal(s.begin(), s.end(), b.begin(),
                                            [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

bool at(ByteView b, std::size_t off, std::string_view s) noexcept {
  return off <= b.size() && starts(b.subspan(off), s);
}

template <std::size_t N>
bool starts_any(ByteView b, const std::array<std::string_view, N>& list) noexcept {
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return starts(b, s); });
}

bool contains(ByteView b, std::string_view needle) noexcept {
  const auto chars = common::as_chars(b);
  return chars.find(needle) != std::string_view::npos;
}

// A CoAP message (RFC 7252) that parses whole: version 1, a token of at most
// 8 bytes, a code of class 0 (request), 2, 4 or 5 (response), and options
// that run to the end or to a payload marker with a payload after it; an
// empty message (code 0.00) is the bare 4-byte header. The version bits alone
// hold for a quarter of all random datagrams (and for every bencoded "d..."
// one), so the signature that sits before QUIC, STUN and the DHT walks the
// message instead. Reads nothing beyond the payload and allocates nothing.
bool is_coap_message(ByteView q) noexcept {
  const std::size_t m = q.size();
  if (m < 4 || (q[0] >> 6) != 1) return false;
  const std::size_t token = q[0] & 0x0F;
  if (token > 8) return false;
  const unsigned code_class = q[1] >> 5;
  if (code_class != 0 && code_class != 2 && code_class != 4 && code_class != 5) return false;
  if (q[1] == 0) return m == 4 && token == 0;
  std::size_t pos = 4 + token;
  if (pos > m) return false;
  // The extension bytes of a delta or length nibble: 13 one, 14 two; 15 is
  // only valid as the whole payload-marker byte.
  const auto extension = [](unsigned nibble) -> int { return nibble < 13 ? 0 : nibble == 13 ? 1 : nibble == 14 ? 2 : -1; };
  while (pos < m) {
    const std::uint8_t head = q[pos++];
    if (head == 0xFF) return pos < m;  // a marker with nothing after it is a format error
    const int delta_bytes = extension(head >> 4);
    const int length_bytes = extension(head & 0x0F);
    if (delta_bytes < 0 || length_bytes < 0) return false;
    pos += static_cast<std::size_t>(delta_bytes);
    if (pos + static_cast<std::size_t>(length_bytes) > m) return false;
    std::size_t length = head & 0x0F;
    if (length_bytes == 1) length = 13 + std::size_t{q[pos]};
    if (length_bytes == 2) length = 269 + std::size_t{be16(q, pos)};
    pos += static_cast<std::size_t>(length_bytes);
    if (length > m - pos) return false;
    pos += length;
  }
  return true;
}

constexpr std::array<std::string_view, 9> kHttpStarts = {"GET ", "POST ", "PUT ", "DELETE ", "HEAD ",
                                                          "OPTIONS ", "PATCH ", "CONNECT ", "HTTP/1."};
constexpr std::array<std::string_view, 6> kSipStarts = {"SIP/2.0 ", "INVITE ", "REGISTER ", "BYE ", "ACK ", "CANCEL "};
constexpr std::array<std::string_view, 3> kFtpStarts = {"220 ", "USER ", "PASS "};
constexpr std::array<std::string_view, 4> kStompStarts = {"CONNECT\n", "CONNECT\r\n", "SEND\n", "STOMP\n"};
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void replace_opt(core::FlowMetadata& meta, MetaText field, const std::optional<std::string>& v) {
  replace_text(meta, field, v);
}

// The buffer in which the texts of one packet (a hello's name and
// fingerprints, a request's host and fingerprint, a banner) are made before
// they are copied into its metadata, whose own buffer a reused context
// keeps: reading them costs no allocation.
std::string& field_scratch() {
  thread_local std::string text;
  return text;
}

template <typename Into>
void replace_into(core::FlowMetadata& meta, MetaText field, ByteView p, Into into) {
  std::string& text = field_scratch();
  if (into(p, text)) {
    meta.texts.set(field, text);
  } else {
    meta.texts.clear(field);
  }
}

void set_if_absent(core::FlowMetadata& meta, MetaText field, const std::optional<std::string>& v) {
  if (!meta.texts.has(field) && v) meta.texts.set(field, *v);
}

// The WebSocket upgrade test over the head of an HTTP request.
bool is_websocket_upgrade(ByteView p) {
  std::size_t end = p.size();
  const auto chars = common::as_chars(p);
  if (auto pos = chars.find("\r\n\r\n"); pos != std::string_view::npos) end = pos + 4;
  const ByteView head = p.first(std::min<std::size_t>(end, 2048));
  if (!find_header_value(head, "\r\nSec-WebSocket-Key:") && !find_header_value(head, "\r\nSec-WebSocket-Accept:")) {
    return false;
  }
  auto upgrade = find_header_value(head, "\r\nUpgrade:");
  if (!upgrade) return false;
  common::ascii_lowercase_in_place(*upgrade);
  return upgrade->find("websocket") != std::string::npos;
}

void extract_tls(core::FlowMetadata& meta, ByteView p) {
  replace_into(meta, MetaText::tls_sni, p, tls_record_sni_into);
  replace_into(meta, MetaText::ja4, p, tls_record_ja4_into);
  replace_into(meta, MetaText::ja4s, p, ja4s_fingerprint_into);
  replace_into(meta, MetaText::ja3, p, tls_record_ja3_into);
  replace_into(meta, MetaText::ja3s, p, ja3s_fingerprint_into);
  replace_opt(meta, MetaText::tls_cert_subject, certificate_subject_name(p));
  if (auto va = tls_record_version_alpn(p)) {
    meta.tls_version = va->version;
    replace_opt(meta, MetaText::tls_alpn, va->alpn);
  }
  if (!meta.ech_present) meta.ech_present = tls_record_has_ech(p);
}

void extract_http(core::FlowMetadata& meta, ByteView p, L7Protocol l7) {
  replace_into(meta, MetaText::http_host, p, http_host_header_into);
  replace_into(meta, MetaText::http_method, p, http_request_method_into);
  replace_into(meta, MetaText::http_path, p, http_request_path_into);
  replace_into(meta, MetaText::http_user_agent, p, http_user_agent_header_into);
  replace_into(meta, MetaText::ja4h, p, ja4h_fingerprint_into);
  if (l7 == L7Protocol::Http2) replace_opt(meta, MetaText::http2_authority, http2_authority(p));
}

// From an inner IP packet of a tunnel: TLS and HTTP facts only.
void look_through(PacketContext& ctx, ByteView inner) {
  if (auto seg = tcp_segment_of_packet(inner)) fill_unset_tls_http_fields(ctx, seg->payload);
}

void classify_tcp(PacketContext& ctx, ByteView t) {
  const std::size_t n = t.size();
  if (n < 20) return;
  auto& meta = ctx.meta;
  const std::uint8_t flags = t[13];
  const std::size_t doff = static_cast<std::size_t>(t[12] >> 4) * 4;
  meta.tcp_flags = flags;
  if ((flags & 0x20) != 0 && be16(t, 18) != 0) meta.tcp_urgent = true;
  if (flags == 0x00) {
    meta.l7_protocol = L7Protocol::NullScan;
    return;
  }
  if (flags == 0x29) {
    meta.l7_protocol = L7Protocol::XmasScan;
    return;
  }
  if ((flags & 0x11) == 0x01) {
    meta.l7_protocol = L7Protocol::FinScan;
    return;
  }
  if (doff > 20) replace_opt(meta, MetaText::tcp_opts_fp, tcp_options_fingerprint(t.subspan(20, std::min(n, doff) - 20)));
  std::optional<L7Protocol> port_l7 = tcp_port_protocol(ctx.dst.port);
  if (!port_l7) port_l7 = tcp_port_protocol(ctx.src.port);
  const ByteView p = n < doff ? ByteView{} : t.subspan(doff);
  store_payload_preview(meta, p);

  const std::optional<L7Protocol> sig = tcp_payload_signature(p);
  L7Protocol l7;
  if (!port_l7 && !sig) {
    l7 = L7Protocol::Unknown;
  } else {
    if (!port_l7) {
      l7 = *sig;
    } else if (*port_l7 == L7Protocol::Http || *port_l7 == L7Protocol::Https) {
      l7 = sig ? *sig : *port_l7;
    } else {
      l7 = *port_l7;
    }
    if (l7 == L7Protocol::Http && is_websocket_upgrade(p)) l7 = L7Protocol::WebSocket;
  }
  meta.l7_protocol = l7;
  if (port_l7 && sig) {
    bool mismatch = true;
    if (*port_l7 == *sig) {
      mismatch = false;
    } else if (*sig == L7Protocol::Https && is_tls_family(*port_l7)) {
      mismatch = false;
    } else if (*port_l7 == L7Protocol::Https && is_tls_family(*sig)) {
      mismatch = false;
    } else {
      const int a = protocol_category(*port_l7);
      if (a != 0 && a == protocol_category(*sig)) mismatch = false;
    }
    meta.port_l7_mismatch = mismatch;
  }

  store_content_summary(meta, p, l7);
  if (is_tls_family(l7) || sig == L7Protocol::Https) extract_tls(meta, p);
  if (l7 == L7Protocol::Http || l7 == L7Protocol::Http2 || l7 == L7Protocol::WebSocket) {
    extract_http(meta, p, l7);
    return;
  }
  if (l7 == L7Protocol::Dns) {
    if (p.size() > 2) apply_dns_extractors(meta, p.subspan(2));
  } else if (l7 == L7Protocol::Ssh) {
    replace_into(meta, MetaText::ssh_banner, p, ssh_banner_line_into);
  } else if (l7 == L7Protocol::Rdp) {
    replace_opt(meta, MetaText::rdp_cookie, rdp_cookie_value(p));
  }
}

bool all_h3(std::string_view alpn) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = alpn.find(',', start);
    const std::string_view entry = alpn.substr(start, comma == std::string_view::npos ? alpn.npos : comma - start);
    if (entry != "h3" && !entry.starts_with("h3-")) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The facts of decrypt_quic_initial, read from the decrypted hello into the
// metadata through this thread's buffers.
void apply_quic(PacketContext& ctx, ByteView q) {
  auto& meta = ctx.meta;
  bool ja4 = false;
  if (const auto hello = quic_initial_client_hello(q)) {
    const ByteView c = *hello;
    const std::size_t h = c.size();
    std::string& text = field_scratch();
    if (!meta.texts.has(MetaText::tls_sni) && client_hello_sni_into(c, h, text)) meta.texts.set(MetaText::tls_sni, text);
    if (h > 3 && c[0] == 1) {
      const std::size_t body_len = common::be24(c, 1);
      if (h >= body_len + 4) {
        const ByteView body = c.subspan(4, body_len);
        if (ja4_fingerprint_into(body, 'q', text)) {
          meta.texts.set(MetaText::ja4, text);
          ja4 = true;
        }
        if (auto va = client_hello_version_alpn(body, body_len); va && va->alpn) {
          if (all_h3(*va->alpn)) meta.l7_protocol = L7Protocol::Http3;
          set_if_absent(meta, MetaText::tls_alpn, va->alpn);
        }
      }
    }
  }
  if (!ja4) meta.texts.clear(MetaText::ja4);
}

void apply_geneve(PacketContext& ctx, ByteView q) {
  if (q.empty()) return;
  const std::size_t start = 8 + static_cast<std::size_t>(q[0] & 0x3F) * 4;
  if (q.size() < start || q.size() < 4) return;
  const std::uint16_t type = be16(q, 2);
  const ByteView inner = q.subspan(start);
  if (type == 0x0800 || type == 0x86DD) {
    look_through(ctx, inner);
  } else if (type == 0x6558) {
    if (auto ip = ethernet_ip_payload(inner)) look_through(ctx, *ip);
  }
}

void classify_udp(PacketContext& ctx, ByteView t) {
  if (t.size() < 8) return;
  auto& meta = ctx.meta;
  const ByteView q = t.subspan(8);
  store_payload_preview(meta, q);
  std::optional<L7Protocol> port_l7 = udp_port_protocol(ctx.dst.port);
  if (!port_l7) port_l7 = udp_port_protocol(ctx.src.port);
  const L7Protocol l7 = port_l7 ? *port_l7 : udp_payload_signature(q);
  meta.l7_protocol = l7;
  store_content_summary(meta, q, l7);
  if (apply_udp_extractors(meta, l7, q)) return;
  switch (l7) {
    case L7Protocol::Quic:
      apply_quic(ctx, q);
      break;
    case L7Protocol::Vxlan:
      if (q.size() >= 8) {
        if (auto ip = ethernet_ip_payload(q.subspan(8))) look_through(ctx, *ip);
      }
      break;
    case L7Protocol::Geneve:
      apply_geneve(ctx, q);
      break;
    default:
      break;
  }
}

void classify_tunnel(PacketContext& ctx, std::uint8_t proto, ByteView t) {
  const std::size_t n = t.size();
  if (proto == 4 || proto == 41) {
    look_through(ctx, t);
    return;
  }
  if (proto == 47) {
    if (n < 4) return;
    std::size_t hlen = 4;
    for (std::uint8_t bit : {0x80, 0x20, 0x10}) {
      if ((t[0] & bit) != 0) hlen += 4;
    }
    if (n < hlen) return;
    const std::uint16_t type = be16(t, 2);
    const ByteView rest = t.subspan(hlen);
    if (type == 0x0800 || type == 0x86DD) {
      look_through(ctx, rest);
    } else if (type == 0x6558) {
      if (auto ip = ethernet_ip_payload(rest)) look_through(ctx, *ip);
    }
    return;
  }
  // EtherIP
  if (n < 2) return;
  if (auto ip = ethernet_ip_payload(t.subspan(2))) look_through(ctx, *ip);
}

}  // namespace

std::optional<L7Protocol> tcp_payload_signature(ByteView p) noexcept {
  using P = L7Protocol;
  const std::size_t n = p.size();
  if (n < 4) return std::nullopt;
  if (p[0] == 0x16 && p[1] == 0x03) return P::Https;
  if (starts_any(p, kHttpStarts)) return P::Http;
  if (starts(p, kHttp2Preface)) return P::Http2;
  if (starts(p, "SSH-")) return P::Ssh;
  if ((p[0] == 0x00 || p[0] == 0xFF) && n >= 8 && (p[4] == 0xFE || p[4] == 0xFF) && at(p, 5, "SMB")) return P::Smb;
  if (p[0] == 0xFE && at(p, 1, "SMB")) return P::Smb;
  if (p[0] == 0x10 && ((n >= 8 && at(p, 4, "MQTT")) || (n >= 10 && at(p, 4, "MQIsdp")))) return P::Mqtt;
  if (starts_any(p, kSipStarts)) return P::Sip;
  if (starts(p, "RTSP/")) return P::Rtsp;
  if (p[0] == 0xFF && (p[1] == 0xFB || p[1] == 0xFD || p[1] == 0xFE)) return P::Telnet;
  if (starts_any(p, kFtpStarts)) return P::Ftp;
  if (starts(p, "AMQP")) return P::Amqp;
  if (starts_any(p, kStompStarts)) return P::Stomp;
  if (starts(p, "<?xml") || starts(p, "<stream:stream")) return P::Xmpp;
  if (p[0] == 0x03 && p[1] == 0x00) return P::S7comm;
  if (p[0] == 0x68) return P::Iec104;
  if ((starts(p, "HEL") || starts(p, "ACK") || starts(p, "ERR")) && n >= 8 && at(p, 4, "OPCF")) return P::OpcUa;
  if (starts(p, "@RSYNCD:")) return P::Rsync;
  if (starts(p, "GNUTELLA CONNECT/") || starts(p, "GNUTELLA/")) return P::Gnutella;
  if (p[0] == 0x13 && n >= 20 && at(p, 1, "BitTorrent protocol")) return P::BitTorrent;
  return std::nullopt;
}

L7Protocol udp_payload_signature(ByteView q) noexcept {
  using P = L7Protocol;
  const std::size_t m = q.size();
  if (m < 4) return P::Unknown;
  if (m >= 12 && (q[2] & 0x78) <= 0x10) {
    const std::uint16_t qd = be16(q, 4);
    if (qd >= 1 && qd <= 64) return P::Dns;
  }
  if (q[0] >= 1 && q[0] <= 4 && q[1] == 0 && q[2] == 0 && q[3] == 0) {
    if ((q[0] == 1 && m == 148) || (q[0] == 2 && m == 92) || (q[0] == 3 && m == 64) ||
        (q[0] == 4 && m >= 32 && m % 16 == 0)) {
      return P::Wireguard;
    }
  }
  if ((m >= 8 && starts(q, "M-SEARCH")) || (m >= 13 && starts(q, "NOTIFY * HTTP"))) return P::Ssdp;
  if (is_coap_message(q)) return P::Coap;
  const bool long_header = q[0] >= 0xC0 && m != 4;
  if (long_header) {
    if (m >= 5) {
      const std::uint32_t v = be32(q, 1);
      if (v == 0x00000001 || v == 0x6B3343CF || v == 0xFF00001D || v == 0xFF00001E) return P::Quic;
    }
  } else if (m >= 8 && q[0] < 0x40 && q[4] == 0x21 && q[5] == 0x12 && q[6] == 0xA4 && q[7] == 0x42) {
    return P::Stun;
  }
  if (m >= 20 && q[17] == 0x20 && q[18] >= 34 && q[18] <= 37) return P::Ike;
  if (m >= 8 && q[0] < 0x40) {
    if (q[0] == 0x08 && q[1] == 0 && q[2] == 0 && q[3] == 0) return P::Vxlan;
    const std::uint16_t type = be16(q, 2);
    if (type == 0x0800 || type == 0x6558 || type == 0x86DD) return P::Geneve;
  }
  if (q[0] == 0) {
    if ((q[1] == 1 || q[1] == 2) && q[2] >= 0x21 && q[2] <= 0x7E) return P::Tftp;
    return P::Unknown;
  }
  if (q[0] == 'd') {
    if (contains(q, "1:y") || contains(q, "2:id")) return P::BitTorrentDht;
    return P::Unknown;
  }
  return P::Unknown;
}

std::optional<TcpSegmentView> tcp_segment_of_packet(ByteView packet) noexcept {
  const std::size_t n = packet.size();
  if (n == 0) return std::nullopt;
  std::size_t tcp_at = 0;
  const std::uint8_t version = packet[0] >> 4;
  if (version == 4) {
    if (n < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > n || packet[9] != 6) return std::nullopt;
    tcp_at = ihl;
  } else if (version == 6) {
    if (n < 40) return std::nullopt;
    auto upper = core::walk_ipv6_extension_headers(packet[6], packet.subspan(40));
    if (!upper || upper->protocol != 6 || upper->offset > n - 40) return std::nullopt;
    tcp_at = 40 + upper->offset;
  } else {
    return std::nullopt;
  }
  if (n - tcp_at < 20) return std::nullopt;
  const ByteView tcp = packet.subspan(tcp_at);
  const std::size_t doff = tcp[12] >> 4;
  if (doff < 5 || doff * 4 > tcp.size()) return std::nullopt;
  return TcpSegmentView{be32(tcp, 4), tcp.subspan(doff * 4)};
}

std::optional<ByteView> ethernet_ip_payload(ByteView frame) noexcept {
  if (frame.size() < 14) return std::nullopt;
  const std::uint16_t type = be16(frame, 12);
  if (type == 0x0800 || type == 0x86DD) return frame.subspan(14);
  if (type == 0x8100 && frame.size() >= 18) {
    const std::uint16_t inner = be16(frame, 16);
    if (inner == 0x0800 || inner == 0x86DD) return frame.subspan(18);
  }
  return std::nullopt;
}

void fill_unset_tls_http_fields(PacketContext& ctx, ByteView p) {
  auto& meta = ctx.meta;
  // Each extractor runs only when its field is still absent: the work is
  // skipped, not merely its result.
  auto fill = [&](MetaText field, auto&& extract) {
    if (meta.texts.has(field)) return;
    if (auto v = extract(p)) meta.texts.set(field, *v);
  };
  auto fill_into = [&](MetaText field, auto&& into) {
    if (meta.texts.has(field)) return;
    std::string& text = field_scratch();
    if (into(p, text)) meta.texts.set(field, text);
  };
  fill_into(MetaText::tls_sni, tls_record_sni_into);
  if (!meta.ech_present) meta.ech_present = tls_record_has_ech(p);
  fill_into(MetaText::ja4, tls_record_ja4_into);
  fill_into(MetaText::ja4s, ja4s_fingerprint_into);
  fill_into(MetaText::ja3, tls_record_ja3_into);
  fill_into(MetaText::ja3s, ja3s_fingerprint_into);
  fill(MetaText::tls_cert_subject, certificate_subject_name);
  fill_into(MetaText::http_host, http_host_header_into);
  fill_into(MetaText::http_method, http_request_method_into);
  fill_into(MetaText::http_path, http_request_path_into);
  fill_into(MetaText::http_user_agent, http_user_agent_header_into);
  fill_into(MetaText::ja4h, ja4h_fingerprint_into);
  if (!meta.tls_version) {
    if (auto va = tls_record_version_alpn(p)) {
      meta.tls_version = va->version;
      if (!meta.texts.has(MetaText::tls_alpn) && va->alpn) meta.set_tls_alpn(*va->alpn);
    }
  }
}

std::optional<std::string> tcp_options_fingerprint(ByteView opts) {
  std::array<std::uint8_t, 41> kinds{};
  std::size_t count = 0;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  std::size_t i = 0;
  while (i < opts.size() && count < kinds.size()) {
    const std::uint8_t kind = opts[i];
    if (kind == 0) break;
    if (kind == 1) {
      kinds[count++] = kind;
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) return std::nullopt;
    const std::size_t len = opts[i + 1];
    if (len < 2 || len > opts.size() - i) break;
    kinds[count++] = kind;
    if (kind == 2 && len == 4) mss = be16(opts, i + 2);
    if (kind == 3 && len == 3) wscale = opts[i + 2];
    i += len;
  }
  if (count == 0) return std::nullopt;
  std::string out;
  out.reserve(16 + count * 4);
  out += mss ? std::to_string(*mss) : "-";
  out += ':';
  out += wscale ? std::to_string(*wscale) : "-";
  out += ':';
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += '-';
    out += std::to_string(kinds[k]);
  }
  return out;
}

void classify_payload(PacketContext& ctx, std::uint8_t ip_protocol, ByteView t) {
  switch (ip_protocol) {
    case 1:
    case 58: {
      if (t.empty()) return;
      ctx.meta.icmp_type = t[0];
      const std::uint8_t code = t.size() >= 2 ? t[1] : 0;
      ctx.meta.icmp_code = code;
      ctx.icmp_code = code;
      ctx.meta.l7_protocol = L7Protocol::Unknown;
      return;
    }
    case 6:
      classify_tcp(ctx, t);
      return;
    case 17:
      classify_udp(ctx, t);
      return;
    case 4:
    case 41:
    case 47:
    case 97:
      classify_tunnel(ctx, ip_protocol, t);
      return;
    default:
      return;
  }
}

}  // namespace quarnel::protocol
