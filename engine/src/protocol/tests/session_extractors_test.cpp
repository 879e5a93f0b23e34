#include "protocol/session_extractors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/tests/payload_builder.h"

namespace quarnel::protocol::session_extractors_test {
namespace {

using config::L7Protocol;
using testing::Payload;
using testing::run_table;
using testing::text;
using Opt = std::optional<std::string>;

TEST(SessionExtractors, SshBanner) {
  run_table(ssh_banner_line, {
      {"CRLF", text("SSH-2.0-OpenSSH_9.6 Debian\r\nrest"), "SSH-2.0-OpenSSH_9.6 Debian"},
      {"LF and trailing space", text("SSH-2.0-x  \n"), "SSH-2.0-x"},
      {"300 bytes without line end", text("SSH-2.0-" + std::string(292, 'a')), "SSH-2.0-" + std::string(247, 'a')},
      {"not UTF-8", text("SSH-2.0-\xC3\n"), std::nullopt},
      {"not SSH", text("HTTP/1.1 200 OK\r\n"), std::nullopt},
  });
}

Payload rdp_request(std::string_view tail) {
  return Payload{0x03, 0x00, 0x00, 0x2F, 0x2A, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00}.str(tail);
}

TEST(SessionExtractors, RdpCookie) {
  run_table(rdp_cookie_value, {
      {"cookie", rdp_request("Cookie: mstshash=alice\r\n\x01\x00"), "alice"},
      {"domain user", rdp_request("Cookie: mstshash=CORP\\bob \r\n"), "CORP\\bob"},
      {"255 value bytes", rdp_request("Cookie: mstshash=" + std::string(255, 'u') + "\r\n"), std::string(255, 'u')},
      {"256 value bytes", rdp_request("Cookie: mstshash=" + std::string(256, 'u') + "\r\n"), std::nullopt},
      {"no line end", rdp_request("Cookie: mstshash=alice"), std::nullopt},
      {"not a connection request", rdp_request("Cookie: mstshash=alice\r\n").set(5, 0xD0), std::nullopt},
      {"no cookie", rdp_request("\x01\x00\x08\x00"), std::nullopt},
      {"empty value", rdp_request("Cookie: mstshash=  \r\n"), std::nullopt},
  });
}

TEST(SessionExtractors, GreetingBanner) {
  struct G {
    const char* line;
    L7Protocol protocol;
    Opt expected;
  };
  const std::vector<G> cases = {
      {"220 mail.example.com ESMTP Postfix\r\n", L7Protocol::Smtp, "220 mail.example.com ESMTP Postfix"},
      {"220-ftp.example.com FTP server\r\n220 ready\r\n", L7Protocol::Ftp, "220-ftp.example.com FTP server"},
      {"* OK [CAPABILITY IMAP4rev1] ready\r\n", L7Protocol::Imap, "* OK [CAPABILITY IMAP4rev1] ready"},
      {"* PREAUTH ready\r\n", L7Protocol::Imap, "* PREAUTH ready"},
      {"+OK POP3 ready\r\n", L7Protocol::Pop3, "+OK POP3 ready"},
      {"220\tx\r\n", L7Protocol::Smtp, std::nullopt},
      {"250 OK\r\n", L7Protocol::Smtp, std::nullopt},
      {"+OK POP3\r\n", L7Protocol::Imap, std::nullopt},
      {"220 ready\r\n", L7Protocol::Http, std::nullopt},
      {"220 caf\xC3\xA9\r\n", L7Protocol::Smtp, std::nullopt},
      {"\r\n", L7Protocol::Smtp, std::nullopt},
  };
  for (const auto& g : cases) EXPECT_EQ(service_greeting_banner(text(g.line), g.protocol), g.expected) << g.line;
  const std::string long_line = "220 " + std::string(197, 'x');
  EXPECT_FALSE(service_greeting_banner(text(long_line), L7Protocol::Smtp));
  EXPECT_TRUE(service_greeting_banner(text(long_line.substr(0, 200)), L7Protocol::Smtp));
}

// An SMB2 request header (64 bytes) with the given command and flags.
Payload smb2_header(std::uint16_t command, std::uint32_t flags = 0) {
  return Payload{0xFE, 'S', 'M', 'B'}.le16(64).le16(0).le32(0).le16(command).le16(1).le32(flags).pad_to(64);
}

Payload tree_connect(std::string_view path, bool netbios = true, int length_delta = 0) {
  Payload body = smb2_header(3);
  body.le16(9).le16(0).le16(72).le16(static_cast<std::uint16_t>(path.size() * 2 + length_delta)).utf16(path);
  if (!netbios) return body;
  return Payload().u8(0).u8(0).be16(static_cast<std::uint16_t>(body.size())).raw(body);
}

TEST(SessionExtractors, SmbShareAndCommand) {
  run_table(smb_tree_connect_share, {
      {"over NetBIOS", tree_connect("\\\\server\\share"), "\\\\server\\share"},
      {"bare SMB2", tree_connect("\\\\10.0.0.5\\IPC$", false), "\\\\10.0.0.5\\IPC$"},
      {"odd length", tree_connect("\\\\s\\x", true, -1), std::nullopt},
      {"path past the end", tree_connect("\\\\s\\x", true, 2), std::nullopt},
      {"control character", tree_connect("\\\\s\\\x07"), std::nullopt},
      {"only spaces", tree_connect("   "), std::nullopt},
      {"response", tree_connect("\\\\s\\x").set(4 + 16, 0x01), std::nullopt},
      {"not TREE_CONNECT", tree_connect("\\\\s\\x").set(4 + 12, 5), std::nullopt},
      {"structure size", tree_connect("\\\\s\\x").set(4 + 64, 8), std::nullopt},
  });
  Payload c1 = smb2_header(3);
  c1.le16(9).le16(0).le16(72).le16(2).le16(0x0085);  // U+0085 is a control character
  EXPECT_FALSE(smb_tree_connect_share(c1));
  Payload latin = smb2_header(3);
  latin.le16(9).le16(0).le16(72).le16(4).le16(0x0101).le16('x');  // U+0101 is fine
  EXPECT_EQ(smb_tree_connect_share(latin), "\xC4\x81x");

  run_table(smb_command_name, {
      {"negotiate", smb2_header(0), "negotiate"},
      {"tree-connect over NetBIOS", tree_connect("\\\\s\\x"), "tree-connect"},
      {"oplock-break", smb2_header(18), "oplock-break"},
      {"code 19", smb2_header(19), std::nullopt},
      {"response", smb2_header(5, 1), std::nullopt},
      {"19 bytes", smb2_header(0).first(19), std::nullopt},
      {"SMB1", Payload{0xFF, 'S', 'M', 'B'}.pad_to(64), std::nullopt},
  });
}

TEST(SessionExtractors, TftpFile) {
  run_table(tftp_request_file, {
      {"read", Payload{0, 1}.str("boot.img").u8(0).str("octet").u8(0), "read:boot.img"},
      {"write", Payload{0, 2}.str("cfg/run.txt").u8(0).str("netascii").u8(0), "write:cfg/run.txt"},
      {"DATA", Payload{0, 3}.str("boot.img").u8(0), std::nullopt},
      {"no terminator", Payload{0, 1}.str("boot.img"), std::nullopt},
      {"empty name", Payload{0, 1, 0}, std::nullopt},
      {"257 bytes", Payload{0, 1}.fill(257, 'f').u8(0), std::nullopt},
      {"one byte", Payload{0}, std::nullopt},
  });
}

TEST(SessionExtractors, RsyncModule) {
  run_table(rsync_module_name, {
      {"module", text("@RSYNCD: 31.0\nbackup\n"), "backup"},
      {"CRLF", text("@RSYNCD: 31.0\r\nbackup\r\n"), "backup"},
      {"to the end", text("@RSYNCD: 31.0\nbackup"), "backup"},
      {"list request", text("@RSYNCD: 31.0\n#list\n"), "#list"},
      {"server reply", text("@RSYNCD: 31.0\n@RSYNCD: OK\n"), std::nullopt},
      {"no second line", text("@RSYNCD: 31.0"), std::nullopt},
      {"space in name", text("@RSYNCD: 31.0\nmy mod\n"), std::nullopt},
  });
}

Payload iscsi_login(std::string_view data, std::uint8_t ahs_words = 0) {
  Payload p{0x43, 0x87, 0x00, 0x00, ahs_words};
  p.pad_to(48).fill(ahs_words * 4u, 0xEE).str(data);
  return p;
}

TEST(SessionExtractors, IscsiInitiator) {
  run_table(iscsi_initiator_name, {
      {"login", iscsi_login(std::string("InitiatorName=iqn.1993-08.org.debian:01:abc\0SessionType=Normal\0", 62)),
       "iqn.1993-08.org.debian:01:abc"},
      {"after AHS", iscsi_login("InitiatorName=iqn.x", 2), "iqn.x"},
      {"AHS hides the key", iscsi_login("InitiatorName=iqn.x", 0).set(4, 5), std::nullopt},
      {"nothing after =", iscsi_login("InitiatorName="), std::nullopt},
      {"empty value", iscsi_login(std::string("InitiatorName=\0", 15)), std::nullopt},
      {"text request", iscsi_login("InitiatorName=iqn.x").set(0, 0x04), std::nullopt},
      {"AHS beyond the data", iscsi_login("").set(4, 200), std::nullopt},
  });
}

Payload mysql_response(std::string_view user, bool proto41 = true) {
  Payload p;
  p.u8(0x50).u8(0).u8(0).u8(1);                       // packet header
  p.u8(0x85).u8(proto41 ? 0xA6 : 0xA4).u8(0x0F).u8(0);  // capability flags
  p.le32(0x01000000).u8(0x21).zeros(23).str(user).u8(0).u8(20).fill(20, 0x5A);
  return p;
}

TEST(DatabaseExtractors, Mysql) {
  run_table(mysql_login_user, {
      {"user", mysql_response("root"), "root"},
      {"64 bytes", mysql_response(std::string(64, 'u')), std::string(64, 'u')},
      {"65 bytes", mysql_response(std::string(65, 'u')), std::nullopt},
      {"no protocol 41", mysql_response("root", false), std::nullopt},
      {"filler not zero", mysql_response("root").set(20, 1), std::nullopt},
      {"35 bytes", mysql_response("root").first(35), std::nullopt},
      {"user to the end", mysql_response("root").first(40), "root"},
  });
}

Payload pg_startup(std::string_view params, std::uint32_t version = 0x00030000) {
  return Payload().be32(static_cast<std::uint32_t>(8 + params.size() + 1)).be32(version).str(params).u8(0);
}

TEST(DatabaseExtractors, Postgres) {
  using namespace std::string_literals;
  run_table(postgres_startup_user, {
      {"user first", pg_startup("user\0alice\0database\0db\0"s), "alice"},
      {"database first", pg_startup("database\0db\0user\0bob\0"s), "bob"},
      {"protocol 2", pg_startup("user\0alice\0"s, 0x00020000), std::nullopt},
      {"SSLRequest", Payload().be32(8).be32(0x04D2162F), std::nullopt},
      {"missing value terminator", Payload().be32(20).be32(0x00030000).str("user").u8(0).str("alice"), std::nullopt},
      {"empty user", pg_startup("user\0\0"s), std::nullopt},
      {"beyond 1032 bytes", pg_startup("application_name\0"s + std::string(1010, 'a') + "\0user\0late\0"s), std::nullopt},
  });
}

Payload login7(std::string_view user, std::uint16_t offset = 94, int count_delta = 0) {
  Payload p;
  p.u8(0x10).u8(0x01).be16(0).be16(0).u8(1).u8(0);  // TDS header
  const std::uint32_t total = offset + static_cast<std::uint32_t>(user.size() * 2);
  p.le32(total).le32(0x74000004).pad_to(8 + 40);
  p.le16(offset).le16(static_cast<std::uint16_t>(user.size() + count_delta));
  p.pad_to(8 + offset).utf16(user);
  return p;
}

TEST(DatabaseExtractors, Mssql) {
  run_table(mssql_login_user, {
      {"sa", login7("sa"), "sa"},
      {"padded", login7(" app "), "app"},
      {"count past LOGIN7", login7("sa", 94, 1), std::nullopt},
      {"offset 93", login7("sa", 93), std::nullopt},
      {"non-ASCII unit", login7("s\xE9"), std::nullopt},
      {"count 0", login7("sa", 94, -2), std::nullopt},
      {"cut short", login7("sa").first(60), std::nullopt},
      {"prelogin", login7("sa").set(0, 0x12), std::nullopt},
  });
}

Payload bson_doc(const Payload& elements) {
  return Payload().le32(static_cast<std::uint32_t>(4 + elements.size() + 1)).raw(elements).u8(0);
}

Payload op_msg(const Payload& doc) {
  Payload p;
  p.le32(static_cast<std::uint32_t>(21 + doc.size())).le32(1).le32(0).le32(2013).le32(0).u8(0).raw(doc);
  return p;
}

Payload sasl_start(std::string_view scram, bool with_start = true) {
  Payload e;
  if (with_start) e.u8(16).str("saslStart").u8(0).le32(1);
  e.u8(2).str("mechanism").u8(0).le32(14).str("SCRAM-SHA-256").u8(0);
  e.u8(5).str("payload").u8(0).le32(static_cast<std::uint32_t>(scram.size())).u8(0).str(scram);
  e.u8(2).str("$db").u8(0).le32(6).str("admin").u8(0);
  return bson_doc(e);
}

TEST(DatabaseExtractors, Mongodb) {
  run_table(mongodb_sasl_user, {
      {"SCRAM", op_msg(sasl_start("n,,n=alice,r=abc")), "alice"},
      {"no saslStart", op_msg(sasl_start("n,,n=alice,r=abc", false)), std::nullopt},
      {"channel binding", op_msg(sasl_start("p=tls-unique,,n=alice,r=x")), std::nullopt},
      {"no comma", op_msg(sasl_start("n,,n=alice")), std::nullopt},
      {"OP_QUERY", op_msg(sasl_start("n,,n=alice,r=abc")).set(12, 0xD4).set(13, 0x07), std::nullopt},
      {"document longer than the message", op_msg(sasl_start("n,,n=alice,r=abc")).set(0, 30).set(1, 0), std::nullopt},
      {"message length 25", op_msg(sasl_start("n,,n=alice,r=abc")).set(0, 25).set(1, 0), std::nullopt},
      {"cut inside the document", op_msg(sasl_start("n,,n=alice,r=abc")).first(60), std::nullopt},
      {"unknown element type", op_msg(bson_doc(Payload().u8(0x13).str("x").u8(0).zeros(16))), std::nullopt},
  });
}

Payload tns_connect(std::string_view descriptor) {
  Payload p;
  p.be16(static_cast<std::uint16_t>(34 + descriptor.size())).be16(0).u8(1).u8(0).be16(0).pad_to(34).str(descriptor);
  return p;
}

TEST(DatabaseExtractors, Oracle) {
  run_table(oracle_service_name, {
      {"service name",
       tns_connect("(DESCRIPTION=(CONNECT_DATA=(SERVICE_NAME=orcl.example)(CID=(PROGRAM=x)))(ADDRESS=(PROTOCOL=TCP)))"),
       "orcl.example"},
      {"SID", tns_connect("(DESCRIPTION=(CONNECT_DATA=(SID=ORCL)))"), "ORCL"},
      {"service name to the end", tns_connect("(SERVICE_NAME= svc "), "svc"},
      {"empty service name, SID used", tns_connect("(SERVICE_NAME=)(SID=X)"), "X"},
      {"not CONNECT", tns_connect("(SERVICE_NAME=orcl)").set(4, 2), std::nullopt},
      {"length beyond the payload", tns_connect("(SERVICE_NAME=orcl)").set(0, 0x10), std::nullopt},
      {"neither key", tns_connect("(DESCRIPTION=)"), std::nullopt},
  });
}

TEST(DatabaseExtractors, Redis) {
  run_table(redis_auth_user, {
      {"AUTH user pass", text("*3\r\n$4\r\nAUTH\r\n$5\r\nalice\r\n$6\r\nsecret\r\n"), "alice"},
      {"lower case", text("*3\r\n$4\r\nauth\r\n$3\r\nbob\r\n$1\r\nx\r\n"), "bob"},
      {"password only", text("*2\r\n$4\r\nAUTH\r\n$6\r\nsecret\r\n"), std::nullopt},
      {"other command", text("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"), std::nullopt},
      {"five-digit length", text("*3\r\n$4\r\nAUTH\r\n$00005\r\nalice\r\n"), std::nullopt},
      {"length past the end", text("*3\r\n$4\r\nAUTH\r\n$9\r\nalice\r\n"), std::nullopt},
      {"missing CRLF", text("*3\r\n$4\r\nAUTH\r\n$5\r\nalicex\n"), std::nullopt},
      {"space in user", text("*3\r\n$4\r\nAUTH\r\n$3\r\na b\r\n"), std::nullopt},
  });
}

TEST(DatabaseExtractors, Memcached) {
  run_table(memcached_command, {
      {"get", text("get session42\r\n"), "get:session42"},
      {"gets two keys", text("gets k1 k2\r\n"), "gets:k1"},
      {"set", text("set foo 0 0 3\r\nbar\r\n"), "set:foo"},
      {"stats", text("stats items"), "stats:items"},
      {"no key", text("get \r\n"), std::nullopt},
      {"unknown verb", text("version\r\n"), std::nullopt},
      {"upper case", text("GET k\r\n"), std::nullopt},
  });
}

}  // namespace
}  // namespace quarnel::protocol::session_extractors_test
