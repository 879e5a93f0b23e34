#include "protocol/messaging_extractors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "protocol/tests/payload_builder.h"

namespace quarnel::protocol {
namespace {

using testing::Payload;
using testing::run_table;
using testing::text;
using Opt = std::optional<std::string>;

TEST(SipExtractor, HeaderFields) {
  struct S {
    const char* what;
    std::string message;
    SipFields expected;
  };
  const std::string invite =
      "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n"
      "f: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "To: sip:bob@biloxi.example.com;tag=a6c85cf\r\n"
      "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
      "\r\n";
  const std::vector<S> cases = {
      {"INVITE", invite,
       {"sip:alice@atlanta.example.com", "sip:bob@biloxi.example.com", "a84b4c76e66710@pc33.atlanta.example.com"}},
      {"status line, compact names", "SIP/2.0 200 OK\r\nt: <tel:+15551234>\r\ni: abc\r\n\r\n",
       {std::nullopt, "tel:+15551234", "abc"}},
      {"first From kept", "REGISTER sip:x SIP/2.0\nFrom: <sip:first@x>\nFrom: <sip:second@x>\n",
       {"sip:first@x", std::nullopt, std::nullopt}},
      {"invalid From then a valid one", "OPTIONS sip:x SIP/2.0\nFrom: nobody\nFrom: <sip:a@x>\n",
       {"sip:a@x", std::nullopt, std::nullopt}},
      {"headers after the empty line ignored", "BYE sip:x SIP/2.0\r\n\r\nFrom: <sip:a@x>\r\n", {}},
      {"SIP/3.0", "INVITE sip:bob@x SIP/3.0\r\nFrom: <sip:a@x>\r\n", {}},
      {"unknown method", "FOO sip:bob@x SIP/2.0\r\nFrom: <sip:a@x>\r\n", {}},
      {"no URI in request line", "INVITE bob SIP/2.0\r\nFrom: <sip:a@x>\r\n", {}},
      {"control byte", std::string("INVITE sip:b@x SIP/2.0\r\nFrom: <sip:a@x>\x01\r\n"), {}},
      {"empty angle brackets", "SIP/2.0 180 Ringing\r\nFrom: <>\r\nTo: <sip:b@x>\r\n", {std::nullopt, "sip:b@x", std::nullopt}},
      {"Call-ID of 257 bytes", "SIP/2.0 200 OK\r\nCall-ID: " + std::string(257, 'c') + "\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sip_header_fields(text(c.message)), c.expected) << c.what;
}

TEST(SipExtractor, Uri) {
  EXPECT_EQ(sip_uri(" \"A\" <sip:a@x>;tag=1"), "sip:a@x");
  EXPECT_EQ(sip_uri("sips:a@x;transport=tls"), "sips:a@x");
  EXPECT_EQ(sip_uri("Bob tel:+1555 more"), "tel:+1555");
  EXPECT_EQ(sip_uri("<s>"), "s");
  EXPECT_FALSE(sip_uri("<>"));
  EXPECT_FALSE(sip_uri("> <sip:a@x"));
  EXPECT_FALSE(sip_uri("mailto:a@x"));
  EXPECT_FALSE(sip_uri("<sip:" + std::string(260, 'a') + ">"));
}

std::string b64(std::string_view s) { return common::base64_encode(common::as_bytes(s)); }

TEST(ChatExtractors, Xmpp) {
  using namespace std::string_literals;
  run_table(xmpp_identity, {
      {"double quotes",
       text("<?xml version='1.0'?><stream:stream to=\"example.com\" from=\"juliet@example.com\" version=\"1.0\">"),
       "juliet@example.com"},
      {"single quotes", text("<stream:stream xmlns='jabber:client' from='romeo@example.net'>"), "romeo@example.net"},
      {"xfrom does not count", text("<stream:stream xfrom='a@x' from='b@x'>"), "b@x"},
      {"unquoted from skipped", text("<stream:stream from=a@x from=\"b@x\">"), "b@x"},
      {"missing closing quote", text("<stream:stream from='a@x"), std::nullopt},
      {"PLAIN auth",
       text("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>\n  " + b64("\0user\0pencil"s) + "\n</auth>"),
       "user"},
      {"PLAIN with authzid", text("<auth mechanism='PLAIN'>" + b64("admin\0user\0pw"s) + "</auth>"), "user"},
      {"stream without from falls through to auth",
       text("<stream:stream to='x'><auth mechanism='PLAIN'>" + b64("\0u2\0pw"s) + "</auth>"), "u2"},
      {"SCRAM auth", text("<auth mechanism='SCRAM-SHA-1'>" + b64("n,,n=user,r=x") + "</auth>"), std::nullopt},
      {"bad Base64", text("<auth mechanism='PLAIN'>AGE=AGE=</auth>"), std::nullopt},
      {"no closing tag", text("<auth mechanism='PLAIN'>" + b64("\0user\0pw"s)), std::nullopt},
      {"decoded over 512 bytes", text("<auth mechanism='PLAIN'>" + b64("\0u\0"s + std::string(512, 'p')) + "</auth>"),
       std::nullopt},
      {"neither", text("<presence/>"), std::nullopt},
  });
}

TEST(ChatExtractors, Irc) {
  run_table(irc_nick_name, {
      {"NICK first", text("NICK alice\r\nUSER alice 0 * :Alice\r\n"), "alice"},
      {"USER before NICK", text("CAP LS 302\r\nUSER a 0 * :A\r\nNICK bob\r\n"), "bob"},
      {"nick with trailing parameter", text("NICK carol 1\r\n"), "carol"},
      {"65 bytes", text("NICK " + std::string(65, 'n') + "\r\n"), std::nullopt},
      {"64 bytes", text("NICK " + std::string(64, 'n') + "\r\n"), std::string(64, 'n')},
      {"empty nick", text("NICK  x\r\n"), std::nullopt},
      {"ninth line", text("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\nNICK z\r\n"),
       std::nullopt},
      {"no NICK", text("PASS x\r\n"), std::nullopt},
  });
}

TEST(BrokerExtractors, Stomp) {
  run_table(stomp_login_header, {
      {"STOMP 1.0 CONNECT", text("CONNECT\nlogin:guest\npasscode:guest\n\n\0"), "guest"},
      {"STOMP frame, CRLF", text("STOMP\r\naccept-version:1.2\r\nhost:x\r\nlogin:admin\r\n\r\n"), "admin"},
      {"empty login", text("CONNECT\nlogin:\n\n"), std::nullopt},
      {"login after the blank line", text("CONNECT\nhost:x\n\nlogin:late\n"), std::nullopt},
      {"SEND frame", text("SEND\nlogin:x\n\n"), std::nullopt},
      {"129 bytes", text("CONNECT\nlogin:" + std::string(129, 'l') + "\n\n"), std::nullopt},
  });
}

Payload amqp_start_ok(std::string_view mechanism, std::string_view response, std::uint32_t table_len = 6) {
  Payload args;
  args.be32(table_len).fill(6, 'T').u8(static_cast<std::uint8_t>(mechanism.size())).str(mechanism);
  args.be32(static_cast<std::uint32_t>(response.size())).str(response).u8(5).str("en_US");
  Payload p;
  p.u8(1).be16(0).be32(static_cast<std::uint32_t>(4 + args.size())).be16(10).be16(11).raw(args).u8(0xCE);
  return p;
}

TEST(BrokerExtractors, Amqp) {
  using namespace std::string_literals;
  run_table(amqp_plain_login, {
      {"PLAIN", amqp_start_ok("PLAIN", "\0guest\0guest"s), "guest"},
      {"AMQPLAIN", amqp_start_ok("AMQPLAIN", "\0guest\0guest"s), std::nullopt},
      {"table length past the end", amqp_start_ok("PLAIN", "\0guest\0guest"s, 5000), std::nullopt},
      {"response past the end", amqp_start_ok("PLAIN", "\0guest\0guest"s).first(30), std::nullopt},
      {"Connection.Open", amqp_start_ok("PLAIN", "\0guest\0guest"s).set(10, 40), std::nullopt},
      {"no zero byte", amqp_start_ok("PLAIN", "guest"), std::nullopt},
  });
}

Payload mqtt_connect(std::uint8_t level, const Payload& props, std::string_view client) {
  Payload body;
  body.be16(4).str("MQTT").u8(level).u8(0x02).be16(60);
  if (level >= 5) body.u8(static_cast<std::uint8_t>(props.size())).raw(props);
  body.be16(static_cast<std::uint16_t>(client.size())).str(client);
  return Payload().u8(0x10).u8(static_cast<std::uint8_t>(body.size())).raw(body);
}

TEST(BrokerExtractors, Mqtt) {
  run_table(mqtt_client_id, {
      {"3.1.1", mqtt_connect(4, {}, "sensor-1"), "sensor-1"},
      {"5 with 3 bytes of properties", mqtt_connect(5, Payload{0x21, 0x00, 0x0A}, "dev42"), "dev42"},
      {"empty client id", mqtt_connect(4, {}, ""), std::nullopt},
      {"129 bytes", mqtt_connect(4, {}, std::string(129, 'c')), std::nullopt},
      {"MQIsdp", Payload{0x10, 0x10, 0x00, 0x06}.str("MQIsdp").u8(3).u8(2).be16(60).be16(1).str("c"), std::nullopt},
      {"properties past the end", mqtt_connect(5, Payload{0x21, 0x00, 0x0A}, "d").set(12, 0x7F), std::nullopt},
      {"five-byte remaining length", Payload{0x10, 0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt},
      {"two-byte remaining length", Payload{0x10, 0x80, 0x01}.be16(4).str("MQTT").u8(4).u8(2).be16(60).be16(1).str("c"), "c"},
      {"client id cut short", mqtt_connect(4, {}, "sensor-1").first(16), std::nullopt},
      {"PUBLISH", mqtt_connect(4, {}, "x").set(0, 0x30), std::nullopt},
  });
}

// CoAP GET with token length 2 and the given options (already encoded).
Payload coap(const Payload& options) { return Payload{0x42, 0x01, 0x12, 0x34, 0xAA, 0xBB}.raw(options); }

TEST(BrokerExtractors, Coap) {
  run_table(coap_uri_path, {
      {"two segments", coap(Payload{0xB6}.str("sensor").u8(0x04).str("temp").u8(0xFF).str("payload")), "/sensor/temp"},
      {"host option then path", coap(Payload{0x39}.str("localhost").u8(0x81).str("a")), "/a"},
      {"extended length", coap(Payload{0xBD, 0x01}.str(std::string(14, 'x'))), "/" + std::string(14, 'x')},
      {"extended delta to option 13", coap(Payload{0xD1, 0x00, 'q'}), std::nullopt},
      {"nibble 15", coap(Payload{0xBF}), std::nullopt},
      {"option past the end", coap(Payload{0xB5}.str("ab")), std::nullopt},
      {"non-printable segment", coap(Payload{0xB1, 0x00}), std::nullopt},
      {"path over 256 bytes", coap(Payload{0xBE, 0x00, 0x00}.str(std::string(269, 'p'))), std::nullopt},
      {"version 2", coap(Payload{0xB1, 'a'}).set(0, 0x82), std::nullopt},
      {"token length 9", coap(Payload{0xB1, 'a'}).set(0, 0x49), std::nullopt},
      {"no options", coap({}), std::nullopt},
  });
}

TEST(BrokerExtractors, Rtsp) {
  run_table(rtsp_request_url, {
      {"DESCRIBE", text("DESCRIBE rtsp://cam.local/stream1 RTSP/1.0\r\nCSeq: 1\r\n"), "rtsp://cam.local/stream1"},
      {"SETUP with track", text("SETUP rtsp://10.0.0.9:554/s/trackID=1 RTSP/1.0\r\n"), "rtsp://10.0.0.9:554/s/trackID=1"},
      {"OPTIONS *", text("OPTIONS * RTSP/1.0\r\n"), std::nullopt},
      {"HTTP URL", text("DESCRIBE http://x/y RTSP/1.0\r\n"), std::nullopt},
      {"no version", text("PLAY rtsp://x/y\r\n"), std::nullopt},
      {"response", text("RTSP/1.0 200 OK\r\n"), std::nullopt},
      {"URL over 512 bytes", text("PLAY rtsp://" + std::string(510, 'h') + " RTSP/1.0\r\n"), std::nullopt},
  });
}

}  // namespace
}  // namespace quarnel::protocol
