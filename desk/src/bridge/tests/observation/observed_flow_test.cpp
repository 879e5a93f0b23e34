// The observed records' texts, byte for byte: every optional member written
// or left out by its own rule, and a record with text that is not UTF-8
// refused instead of sent.
#include "bridge/observation/observed_flow.h"

#include <string>

#include <gtest/gtest.h>

namespace quarnel::bridge {
namespace {

ObservedFlowEvent every_member() {
  ObservedFlowEvent r;
  r.kind = "updated";
  r.src = "10.0.0.5:51000";
  r.dst = "203.0.113.7:443";
  r.protocol = "Tcp";
  r.dst_port = 443;
  r.timestamp_ms = 1'700'000'000'123;
  r.process_path = "C:\\App\\a.exe";
  r.user_name = "alice";
  r.pid = 4242;
  r.domain = "example.org";
  r.bytes_total = 9000;
  r.dst_unknown = false;
  r.dst_is_bogon = true;
  r.direction = "Outbound";
  r.l7_protocol = "Https";
  r.duration_ms = 3000;
  r.tcp_state = "Established";
  return r;
}

TEST(ObservedFlowText, EveryMemberInItsPlace) {
  const auto text = observed_flow_event_json(every_member());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            R"({"kind":"updated","src":"10.0.0.5:51000","dst":"203.0.113.7:443","protocol":"Tcp","verdict":"Accept",)"
            R"("dst_port":443,"timestamp_ms":1700000000123,"process_path":"C:\\App\\a.exe","user_name":"alice",)"
            R"("pid":4242,"domain":"example.org","bytes_total":9000,"dst_unknown":false,"src_is_bogon":false,)"
            R"("dst_is_bogon":true,"direction":"Outbound","l7_protocol":"Https","duration_ms":3000,)"
            R"("tcp_state":"Established"})");
}

TEST(ObservedFlowText, TextThatIsNotUtf8IsRefused) {
  const auto cases = {&ObservedFlowEvent::src, &ObservedFlowEvent::direction};
  for (const auto member : cases) {
    ObservedFlowEvent r = every_member();
    r.*member += "\xc3";  // a lead byte with nothing after it
    const auto text = observed_flow_event_json(r);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "record text is not UTF-8");
  }
  ObservedFlowEvent r = every_member();
  r.tcp_state = std::string("Est\xff");
  EXPECT_FALSE(observed_flow_event_json(r));
  r.tcp_state.reset();  // the member that held the bad text is left out
  EXPECT_TRUE(observed_flow_event_json(r));

  ObservedConnectionPrompt p;
  p.prompt_id = "ct-a-1";
  p.process_name = "a\xe2\x82";
  EXPECT_FALSE(observed_connection_prompt_json(p));
}

TEST(ObservedPromptText, UnknownDomainAndSniAreNull) {
  ObservedConnectionPrompt p;
  p.prompt_id = "ct-app.exe-1700000001500";
  p.process_name = "app.exe";
  p.process_path = "C:\\Program Files\\App\\app.exe";
  p.src_ip = "10.0.0.5";
  p.dst_ip = "198.51.100.2";
  p.dst_port = 51000;
  p.direction = "Inbound";
  p.created_at = 1'700'000'001'500;
  const auto text = observed_connection_prompt_json(p);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"prompt_id":"ct-app.exe-1700000001500","process_name":"app.exe",)"
                   R"("process_path":"C:\\Program Files\\App\\app.exe","src_ip":"10.0.0.5","dst_ip":"198.51.100.2",)"
                   R"("dst_port":51000,"protocol":"TCP","domain":null,"tls_sni":null,"direction":"Inbound",)"
                   R"("created_at":1700000001500})");
}

}  // namespace
}  // namespace quarnel::bridge
