// SNMP, LDAP and Kerberos extractors over the BER walker.
#include "protocol/ber.h"
#include "protocol/naming_extractors.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

std::optional<std::string> snmp_community_string(common::ByteView d) {
  auto seq = ber_header(d, 0);
  if (!seq || seq->tag != 0x30 || seq->length == 0) return std::nullopt;
  auto version = ber_element(d, seq->header_len);
  if (!version || version->tag != 0x02 || !version->complete || version->content.size() != 1) return std::nullopt;
  if (version->content[0] > 1) return std::nullopt;
  auto community = ber_element(d, version->end);
  if (!community || community->tag != 0x04 || !community->complete) return std::nullopt;
  return printable_text(community->content, 1, 64);
}

std::optional<std::string> ldap_bind_name(common::ByteView d) {
  auto msg = ber_header(d, 0);
  if (!msg || msg->tag != 0x30 || msg->length == 0) return std::nullopt;
  auto id = ber_element(d, msg->header_len);
  if (!id || id->tag != 0x02 || !id->complete) return std::nullopt;
  auto bind = ber_header(d, id->end);
  if (!bind || bind->tag != 0x60) return std::nullopt;
  auto version = ber_element(d, id->end + bind->header_len);
  if (!version || version->tag != 0x02 || !version->complete) return std::nullopt;
  auto name = ber_element(d, version->end);
  if (!name || name->tag != 0x04 || !name->complete) return std::nullopt;
  return printable_text(name->content, 1, 256);
}

namespace {

// A GeneralString of 1 to 255 visible bytes at the start of `range`.
std::optional<std::string> general_string(common::ByteView range) {
  auto s = ber_element(range, 0);
  if (!s || s->tag != 0x1B || !s->complete) return std::nullopt;
  return visible_text(s->content, 1, 255);
}

std::optional<std::string> first_name_component(common::ByteView cname) {
  auto principal = ber_element(cname, 0);
  if (!principal || principal->tag != 0x30) return std::nullopt;
  auto names = ber_find(principal->content, 0xA1);
  if (!names) return std::nullopt;
  auto list = ber_element(names->content, 0);
  if (!list || list->tag != 0x30) return std::nullopt;
  return general_string(list->content);
}

}  // namespace

KerberosNames kerberos_realm_principal(common::ByteView d) {
  KerberosNames out;
  auto is_request = [](std::uint8_t tag) { return tag == 0x6A || tag == 0x6C; };
  if (d.empty()) return out;
  if (!is_request(d[0])) {
    if (d.size() < 5 || !is_request(d[4])) return out;
    d = d.subspan(4);  // TCP record mark
  }
  auto app = ber_element(d, 0);
  if (!app) return out;
  auto body_seq = ber_element(app->content, 0);
  if (!body_seq || body_seq->tag != 0x30) return out;
  auto req_body = ber_find(body_seq->content, 0xA4);
  if (!req_body) return out;
  auto body = ber_element(req_body->content, 0);
  if (!body || body->tag != 0x30) return out;
  if (auto realm = ber_find(body->content, 0xA2)) out.realm = general_string(realm->content);
  if (auto cname = ber_find(body->content, 0xA1)) out.principal = first_name_component(cname->content);
  return out;
}

}  // namespace quarnel::protocol
