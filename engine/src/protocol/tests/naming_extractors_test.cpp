#include "protocol/naming_extractors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/tests/payload_builder.h"

namespace quarnel::protocol {
namespace {

using testing::ber;
using testing::Payload;
using testing::run_table;
using testing::text;
using Opt = std::optional<std::string>;

Payload dns_labels(std::initializer_list<std::string_view> labels) {
  Payload p;
  for (auto l : labels) p.u8(static_cast<std::uint8_t>(l.size())).str(l);
  return p.u8(0);
}

Payload dns_header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
  return Payload().be16(0x1234).be16(flags).be16(qd).be16(an).be16(0).be16(0);
}

TEST(DnsExtractors, QueryName) {
  const Payload query = dns_header(0x0100, 1, 0).raw(dns_labels({"WWW", "Example", "COM"})).be16(28).be16(1);
  auto q = dns_query_name(query);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->qtype, 28);
  EXPECT_EQ(dns_query_name(dns_header(0x0100, 1, 0).raw(dns_labels({"a"})).be16(1))->qtype, 1);

  struct Refusal {
    const char* what;
    Payload bytes;
  };
  Payload many;
  for (int i = 0; i < 128; ++i) many.u8(1).u8('a');
  const std::vector<Refusal> refusals = {
      {"no question", dns_header(0x0100, 0, 0).raw(dns_labels({"a"})).be16(1)},
      {"short header", Payload().zeros(11)},
      {"compression pointer", dns_header(0x0100, 1, 0).u8(0xC0).u8(0x0C).be16(1)},
      {"root name", dns_header(0x0100, 1, 0).u8(0).be16(1)},
      {"type cut short", dns_header(0x0100, 1, 0).raw(dns_labels({"a"})).u8(0)},
      {"label past the end", dns_header(0x0100, 1, 0).u8(9).str("abc")},
      {"128 labels", dns_header(0x0100, 1, 0).raw(many).u8(0).be16(1)},
      {"label not UTF-8", dns_header(0x0100, 1, 0).u8(1).u8(0xFF).u8(0).be16(1)},
  };
  for (const auto& r : refusals) EXPECT_FALSE(dns_query_name(r.bytes)) << r.what;
}

Payload a_record(std::uint8_t last) {
  return Payload().be16(0xC00C).be16(1).be16(1).be32(60).be16(4).u8(10).u8(0).u8(0).u8(last);
}

TEST(DnsExtractors, AnswerAddresses) {
  const Payload question = dns_labels({"example", "com"}).be16(1).be16(1);
  Payload mixed = dns_header(0x8180, 1, 3).raw(question);
  mixed.be16(0xC00C).be16(5).be16(1).be32(60).be16(4).raw(dns_labels({"x", "y"}).first(4));  // CNAME
  mixed.raw(a_record(1));
  mixed.be16(0xC00C).be16(28).be16(1).be32(60).be16(16).be16(0x2001).be16(0xdb8).zeros(10).be16(1);
  EXPECT_EQ(dns_answer_addresses(mixed), "10.0.0.1, 2001:db8::1");

  Payload twenty = dns_header(0x8180, 1, 20).raw(question);
  for (int i = 1; i <= 20; ++i) twenty.raw(a_record(static_cast<std::uint8_t>(i)));
  auto sixteen = dns_answer_addresses(twenty);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(std::count(sixteen->begin(), sixteen->end(), ','), 15);
  EXPECT_TRUE(sixteen->ends_with("10.0.0.16"));

  Payload cname_only = dns_header(0x8180, 1, 1).raw(question);
  cname_only.be16(0xC00C).be16(5).be16(1).be32(60).be16(2).be16(0xC00C);
  Payload truncated_rdata = dns_header(0x8180, 1, 1).raw(question).raw(a_record(1).first(14));
  Payload a_wrong_len = dns_header(0x8180, 1, 1).raw(question);
  a_wrong_len.be16(0xC00C).be16(1).be16(1).be32(60).be16(5).zeros(5);
  run_table(dns_answer_addresses, {
      {"only CNAME", cname_only, std::nullopt},
      {"query, not response", dns_header(0x0100, 1, 1).raw(question).raw(a_record(1)), std::nullopt},
      {"no answers", dns_header(0x8180, 1, 0).raw(question).raw(a_record(1)), std::nullopt},
      {"truncated rdata", truncated_rdata, std::nullopt},
      {"A of 5 bytes", a_wrong_len, std::nullopt},
      {"bad question name", dns_header(0x8180, 1, 1).u8(0x40).raw(a_record(1)), std::nullopt},
      {"short", Payload().zeros(11), std::nullopt},
      {"first record kept when the second is cut",
       dns_header(0x8180, 1, 2).raw(question).raw(a_record(7)).raw(a_record(8).first(5)), "10.0.0.7"},
  });
}

Payload dhcp_request(const Payload& options) {
  return Payload().u8(1).u8(1).u8(6).u8(0).pad_to(236).u8(0x63).u8(0x82).u8(0x53).u8(0x63).raw(options);
}

TEST(DhcpExtractors, HostName) {
  run_table(dhcp_host_name, {
      {"host name after padding and type",
       dhcp_request(Payload{0, 0, 53, 1, 1}.u8(12).u8(6).str("laptop").u8(255)), "laptop"},
      {"space in the name", dhcp_request(Payload{12, 3}.str("a b").u8(255)), std::nullopt},
      {"65 bytes", dhcp_request(Payload{12, 65}.fill(65, 'a').u8(255)), std::nullopt},
      {"empty", dhcp_request(Payload{12, 0, 255}), std::nullopt},
      {"option past the end", dhcp_request(Payload{12, 10}.str("abc")), std::nullopt},
      {"after the end option", dhcp_request(Payload{255, 12, 1, 'a'}), std::nullopt},
      {"BOOTREPLY", dhcp_request(Payload{12, 1, 'a'}).set(0, 2), std::nullopt},
      {"bad cookie", dhcp_request(Payload{12, 1, 'a'}).set(239, 0), std::nullopt},
      {"exactly 240 bytes", dhcp_request(Payload{}), std::nullopt},
  });
}

Payload dhcpv6(std::uint8_t type, const Payload& options) {
  return Payload().u8(type).u8(1).u8(2).u8(3).raw(options);
}

Payload fqdn_option(const Payload& name) {
  return Payload().be16(39).be16(static_cast<std::uint16_t>(name.size() + 1)).u8(0x01).raw(name);
}

TEST(DhcpExtractors, V6ClientFqdn) {
  const Payload client_id = Payload().be16(1).be16(4).be32(0xAABBCCDD);
  run_table(dhcpv6_client_fqdn, {
      {"labels", dhcpv6(1, Payload().raw(client_id).raw(fqdn_option(dns_labels({"host", "lab"})))), "host.lab"},
      {"partial name without zero", dhcpv6(3, fqdn_option(Payload{4}.str("host"))), "host"},
      {"text with trailing dot and zero", dhcpv6(1, fqdn_option(text("host.lab.").u8(0))), "host.lab"},
      {"bad label falls back to text", dhcpv6(1, fqdn_option(Payload{5}.str("ab"))), std::nullopt},
      {"label with a space falls back to text", dhcpv6(1, fqdn_option(Payload{3}.str("a b").u8(0))), std::nullopt},
      {"advertise is a server message", dhcpv6(2, fqdn_option(dns_labels({"h"}))), std::nullopt},
      {"flags only", dhcpv6(1, Payload().be16(39).be16(1).u8(0)), std::nullopt},
      {"option past the end", dhcpv6(1, Payload().be16(39).be16(20).u8(0).str("abc")), std::nullopt},
      {"no option", dhcpv6(11, client_id), std::nullopt},
      {"only dots", dhcpv6(1, fqdn_option(text("..."))), std::nullopt},
  });
}

Payload netbios_request(std::string_view name16) {
  Payload p{0x81, 0x00, 0x00, 0x44, 0x20};
  for (char c : name16) {
    const auto b = static_cast<std::uint8_t>(c);
    p.u8('A' + (b >> 4)).u8('A' + (b & 0x0F));
  }
  return p.u8(0).u8(0x20).fill(32, 'A').u8(0);
}

TEST(NetbiosExtractor, CalledName) {
  run_table(netbios_called_name, {
      {"padded name", netbios_request(std::string("FILESERVER     ") + '\x20'), "FILESERVER"},
      {"15 characters", netbios_request(std::string("ABCDEFGHIJKLMNO") + '\x20'), "ABCDEFGHIJKLMNO"},
      {"all spaces", netbios_request(std::string(16, ' ')), std::nullopt},
      {"non-printable", netbios_request(std::string("A\x01             ") + '\x20'), std::nullopt},
      {"bad encoding byte", netbios_request(std::string(16, 'A')).set(5, 'Q'), std::nullopt},
      {"not a session request", netbios_request(std::string(16, 'A')).set(0, 0x85), std::nullopt},
      {"36 bytes", netbios_request(std::string(16, 'A')).first(36), std::nullopt},
  });
}

Payload snmp(std::uint8_t version, const Payload& community) {
  return ber(0x30, Payload().raw(ber(0x02, Payload{version})).raw(community).raw(ber(0xA0, Payload{0x02, 0x01, 0x01})));
}

TEST(DirectoryExtractors, SnmpCommunity) {
  run_table(snmp_community_string, {
      {"v1", snmp(0, ber(0x04, "public")), "public"},
      {"v2c", snmp(1, ber(0x04, "s3cret")), "s3cret"},
      {"v3", snmp(3, ber(0x04, "public")), std::nullopt},
      {"empty community", snmp(1, ber(0x04, "")), std::nullopt},
      {"65 bytes", snmp(1, ber(0x04, std::string(65, 'c'))), std::nullopt},
      {"not printable", snmp(1, ber(0x04, Payload{'a', 0x00})), std::nullopt},
      {"two-byte version", ber(0x30, Payload().raw(ber(0x02, Payload{0, 1})).raw(ber(0x04, "public"))), std::nullopt},
      {"community past the end", ber(0x30, Payload().raw(ber(0x02, Payload{1}))).raw(Payload{0x04, 0x20, 'a'}), std::nullopt},
      {"zero-length sequence", Payload{0x30, 0x00, 0x02, 0x01, 0x01, 0x04, 0x01, 'a'}, std::nullopt},
      {"long-form lengths", Payload{0x30, 0x81, 0x0B, 0x02, 0x01, 0x01, 0x04, 0x81, 0x03, 'a', 'b', 'c'}, "abc"},
  });
}

Payload ldap_bind(const Payload& name) {
  return ber(0x30, Payload().raw(ber(0x02, Payload{0x01}))
                       .raw(ber(0x60, Payload().raw(ber(0x02, Payload{0x03})).raw(name).raw(ber(0x80, "pw")))));
}

TEST(DirectoryExtractors, LdapBindName) {
  run_table(ldap_bind_name, {
      {"simple bind", ldap_bind(ber(0x04, "cn=admin,dc=example,dc=org")), "cn=admin,dc=example,dc=org"},
      {"256 bytes", ldap_bind(ber(0x04, std::string(256, 'n'))), std::string(256, 'n')},
      {"257 bytes", ldap_bind(ber(0x04, std::string(257, 'n'))), std::nullopt},
      {"anonymous (empty name)", ldap_bind(ber(0x04, "")), std::nullopt},
      {"search request", ber(0x30, Payload().raw(ber(0x02, Payload{1})).raw(ber(0x63, Payload().raw(ber(0x04, "dc=x"))))), std::nullopt},
      {"name cut short", ldap_bind(ber(0x04, "cn=admin")).first(14), std::nullopt},
  });
}

Payload kerberos_req(std::uint8_t app_tag, std::optional<std::string_view> realm, std::vector<std::string_view> names) {
  Payload body;
  body.raw(ber(0xA0, ber(0x03, Payload{0x00, 0x40, 0x81, 0x00, 0x10})));
  if (!names.empty()) {
    Payload strings;
    for (auto n : names) strings.raw(ber(0x1B, n));
    body.raw(ber(0xA1, ber(0x30, Payload().raw(ber(0xA0, ber(0x02, Payload{1}))).raw(ber(0xA1, ber(0x30, strings))))));
  }
  if (realm) body.raw(ber(0xA2, ber(0x1B, *realm)));
  body.raw(ber(0xA3, ber(0x30, Payload().raw(ber(0xA0, ber(0x02, Payload{2}))))));
  const Payload req = ber(0x30, Payload()
                                    .raw(ber(0xA1, ber(0x02, Payload{5})))
                                    .raw(ber(0xA2, ber(0x02, Payload{10})))
                                    .raw(ber(0xA3, ber(0x30, ber(0x30, Payload().raw(ber(0xA1, ber(0x02, Payload{2}))).raw(ber(0xA2, ber(0x04, "pa")))))))
                                    .raw(ber(0xA4, ber(0x30, body))));
  return ber(app_tag, req);
}

TEST(DirectoryExtractors, Kerberos) {
  using N = KerberosNames;
  const Payload as_req = kerberos_req(0x6A, "EXAMPLE.COM", {"alice", "admin"});
  EXPECT_EQ(kerberos_realm_principal(as_req), (N{"EXAMPLE.COM", "alice"}));
  const Payload over_tcp = Payload().be32(static_cast<std::uint32_t>(as_req.size())).raw(as_req);
  EXPECT_EQ(kerberos_realm_principal(over_tcp), (N{"EXAMPLE.COM", "alice"}));
  EXPECT_EQ(kerberos_realm_principal(kerberos_req(0x6C, "CORP", {})), (N{"CORP", std::nullopt}));
  EXPECT_EQ(kerberos_realm_principal(kerberos_req(0x6A, std::nullopt, {"bob"})), (N{std::nullopt, "bob"}));
  EXPECT_EQ(kerberos_realm_principal(kerberos_req(0x6A, "A B", {"bob"})), (N{std::nullopt, "bob"}));
  EXPECT_EQ(kerberos_realm_principal(kerberos_req(0x6B, "EXAMPLE.COM", {"alice"})), N{});  // AS-REP
  EXPECT_EQ(kerberos_realm_principal(Payload{0x6A}), N{});
  EXPECT_EQ(kerberos_realm_principal(Payload{}), N{});
  // Cut inside pvno/msg-type/padata: req-body is never reached.
  EXPECT_EQ(kerberos_realm_principal(as_req.first(20)), N{});
}

Payload radius(std::uint8_t code, const Payload& attrs, int length_delta = 0) {
  const auto len = static_cast<std::uint16_t>(20 + attrs.size() + length_delta);
  return Payload().u8(code).u8(7).be16(len).fill(16, 0xAB).raw(attrs);
}

TEST(ServiceExtractors, RadiusUser) {
  run_table(radius_user_name, {
      {"user after NAS-IP", radius(1, Payload{4, 6, 10, 0, 0, 1}.u8(1).u8(7).str("alice")), "alice"},
      {"empty user", radius(1, Payload{1, 2}), std::nullopt},
      {"129 bytes", radius(1, Payload{1, 131}.fill(129, 'u')), std::nullopt},
      {"attribute length 1", radius(1, Payload{4, 1, 1, 3, 'a'}), std::nullopt},
      {"outside the length field", radius(1, Payload{1, 3, 'a'}, -3), std::nullopt},
      {"length above the datagram", radius(1, Payload{1, 3, 'a'}, 1), std::nullopt},
      {"Access-Accept", radius(2, Payload{1, 3, 'a'}), std::nullopt},
  });
}

TEST(ServiceExtractors, SyslogHost) {
  run_table(syslog_host_name, {
      {"RFC 5424", text("<134>1 2024-05-01T10:00:00Z web01 app 42 - - hello"), "web01"},
      {"one-digit PRI", text("<0>1 - db - - - -"), "db"},
      {"nil host", text("<134>1 2024-05-01T10:00:00Z - app - - - x"), std::nullopt},
      {"RFC 3164", text("<34>Oct 11 22:14:15 mymachine su: failed"), std::nullopt},
      {"five-digit PRI", text("<12345>1 ts host"), std::nullopt},
      {"no digits", text("<>1 ts host"), std::nullopt},
      {"no host token", text("<134>1 timestamp-only"), std::nullopt},
      {"host runs to the end", text("<134>1 ts host"), "host"},
      {"host with a line feed", text("<134>1 ts host\n"), std::nullopt},
  });
}

TEST(ServiceExtractors, SsdpTarget) {
  run_table(ssdp_search_target, {
      {"M-SEARCH", text("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMX: 2\r\n\r\n"), "ssdp:all"},
      {"lower-case header", text("M-SEARCH * HTTP/1.1\r\nst:  upnp:rootdevice \r\n"), "upnp:rootdevice"},
      {"NOTIFY with NT only", text("NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:Basic:1\r\nNTS: ssdp:alive\r\n"),
       "urn:schemas-upnp-org:device:Basic:1"},
      {"empty ST falls through to the next", text("M-SEARCH * HTTP/1.1\r\nST: \r\nST: b\r\n"), "b"},
      {"ST not UTF-8", text("M-SEARCH * HTTP/1.1\r\nST: \xFF\r\nNT: x\r\n"), std::nullopt},
      {"HTTP response", text("HTTP/1.1 200 OK\r\nST: x\r\n"), std::nullopt},
      {"beyond 2048 bytes", text("M-SEARCH * HTTP/1.1\r\n" + std::string(2040, 'x') + "\r\nST: late\r\n"), std::nullopt},
  });
}

Payload stun(const Payload& attrs) {
  return Payload().be16(0x0001).be16(static_cast<std::uint16_t>(attrs.size())).be32(0x2112A442).fill(12, 0x11).raw(attrs);
}

TEST(ServiceExtractors, StunUser) {
  run_table(stun_user_name, {
      {"after a padded attribute", stun(Payload().be16(0x8022).be16(3).str("abc").u8(0).be16(0x0006).be16(9).str("bob:alice").zeros(3)),
       "bob:alice"},
      {"username cut short", stun(Payload().be16(0x0006).be16(9).str("bob")), std::nullopt},
      {"empty username", stun(Payload().be16(0x0006).be16(0)), std::nullopt},
      {"no cookie", stun(Payload().be16(0x0006).be16(1).str("a").zeros(3)).set(4, 0), std::nullopt},
      {"no username", stun(Payload().be16(0x8022).be16(4).str("abcd")), std::nullopt},
  });
}

Payload rakp1(std::string_view user, int declared = -1) {
  Payload p{0x06, 0x00, 0xFF, 0x07, 0x06, 0x12};
  p.pad_to(43).u8(static_cast<std::uint8_t>(declared < 0 ? user.size() : declared)).str(user);
  return p;
}

TEST(ServiceExtractors, IpmiUser) {
  run_table(ipmi_rakp_user, {
      {"RAKP 1", rakp1("ADMIN"), "ADMIN"},
      {"16 bytes", rakp1(std::string(16, 'u')), std::string(16, 'u')},
      {"17 bytes", rakp1(std::string(17, 'u')), std::nullopt},
      {"name past the end", rakp1("ab", 5), std::nullopt},
      {"space", rakp1("a b"), std::nullopt},
      {"empty", rakp1(""), std::nullopt},
      {"RAKP 3", rakp1("ADMIN").set(5, 0x14), std::nullopt},
  });
}

}  // namespace
}  // namespace quarnel::protocol
