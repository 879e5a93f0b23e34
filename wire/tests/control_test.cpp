#include <gtest/gtest.h>

#include <string>

#include "wire/control_frame.h"
#include "wire/control_msg.h"

namespace quarnel::wire {
namespace {

// A readable stream over fixed bytes that hands out at most `chunk` bytes a call.
class BufferReader final : public ByteReader {
 public:
  explicit BufferReader(std::string bytes, std::size_t chunk = 3) : bytes_(std::move(bytes)), chunk_(chunk) {}
  common::Result<std::size_t> read_some(char* data, std::size_t size) override {
    const auto n = std::min({size, chunk_, bytes_.size() - at_});
    bytes_.copy(data, n, at_);
    at_ += n;
    return n;
  }
  std::size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

class BufferWriter final : public ByteWriter {
 public:
  common::Result<std::size_t> write_some(const char* data, std::size_t size) override {
    const auto n = std::min<std::size_t>(size, 1000);  // partial writes
    bytes.append(data, n);
    return n;
  }
  std::string bytes;
};

std::string frame(std::string_view payload, std::uint32_t length) {
  std::string out{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                  static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
  return out + std::string(payload);
}
std::string frame(std::string_view payload) { return frame(payload, static_cast<std::uint32_t>(payload.size())); }

TEST(ControlFrame, HandshakeBytes) {
  BufferWriter w;
  ASSERT_TRUE(write_server_frame(w, server::HandshakeAck{1, "1.0.3"}));
  EXPECT_EQ(w.bytes, std::string("\x38\x00\x00\x00", 4) + R"({"kind":"handshake_ack","proto":1,"app_version":"1.0.3"})");
  auto text = encode_client_msg(client::Handshake{1});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"cmd":"handshake","proto":1})");
  BufferReader r(frame(*text));
  auto msg = read_client_frame(r);
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ(**msg, ClientMsg(client::Handshake{1}));
}

TEST(ControlFrame, InboundLimit) {
  std::string big = R"({"cmd":"status","pad":")";
  big += std::string(max_request_payload - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65'536u);
  BufferReader ok(frame(big), 4096);
  auto msg = read_client_frame(ok);
  ASSERT_TRUE(msg && *msg) << (msg ? "" : msg.error().message);
  EXPECT_EQ(**msg, ClientMsg(client::Status{}));

  BufferReader too_big(frame(big + " ", 65'537));
  auto refused = read_client_frame(too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (FrameError{FrameError::Kind::invalid_data, "inbound frame too large", 0}));
  EXPECT_EQ(too_big.consumed(), 4u);
}

TEST(ControlFrame, ClosedTruncatedAndEmpty) {
  for (std::size_t n = 0; n < 4; ++n) {
    BufferReader r(std::string("\x05\x00\x00", n));
    auto msg = read_client_frame(r);
    ASSERT_TRUE(msg) << n;
    EXPECT_FALSE(*msg) << n;
  }
  BufferReader truncated(frame(R"({"cmd")", 20));
  EXPECT_EQ(read_client_frame(truncated).error().kind, FrameError::Kind::io);
  BufferReader empty(frame(""));
  auto e = read_client_frame(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, FrameError::Kind::other);
  EXPECT_EQ(e.error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(ControlFrame, OutboundLimit) {
  const std::string prefix = R"({"kind":"err","message":")";
  std::string msg(max_reply_payload - prefix.size() - 2, 'y');
  BufferWriter w;
  ASSERT_TRUE(write_server_frame(w, server::Err{msg}));
  EXPECT_EQ(w.bytes.size(), 4 + max_reply_payload);
  BufferWriter w2;
  auto refused = write_server_frame(w2, server::Err{msg + "y"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "outbound frame too large");
  EXPECT_EQ(refused.error().kind, FrameError::Kind::invalid_data);
  EXPECT_TRUE(w2.bytes.empty());
  EXPECT_EQ(write_server_frame(w2, server::Err{"\xff"}).error().kind, FrameError::Kind::other);
}

TEST(ClientMsgDecode, Accepted) {
  struct Case {
    const char* text;
    ClientMsg want;
  };
  const Case cases[] = {
      {R"({"proto":1,"cmd":"handshake"})", client::Handshake{1}},
      {R"({"cmd":"handshake","proto":4294967295})", client::Handshake{4294967295u}},
      {R"({"cmd":"status","verbose":true})", client::Status{}},
      {R"( ["handshake",1] )", client::Handshake{1}},
      {R"(["status"])", client::Status{}},
      {R"({"cmd":"rules"})", client::Rules{}},
      {R"({"cmd":"stats"})", client::Stats{}},
      {R"({"cmd":"intel"})", client::Intel{}},
      {R"({"cmd":"write","auth":"tok","seq":3,"nonce":"n","op":{"op":2,"id":"r1"}})",
       client::Write{WriteEnvelope{"tok", 3, "n", RuleDelete{"r1"}}}},
      {R"({"op":{"id":"r2","active":true,"op":"rule_set_active"},"nonce":"n","seq":0,"auth":null,"cmd":"write"})",
       client::Write{WriteEnvelope{nullptr, 0, "n", RuleSetActive{"r2", true}}}},
      {R"(["write",{"k":1},18446744073709551615,"n",["rule_update","r3",{"b":1}]])",
       client::Write{WriteEnvelope{{{"k", 1}}, 18446744073709551615u, "n", RuleUpdate{"r3", {{"b", 1}}}}}},
  };
  for (const auto& c : cases) {
    auto r = decode_client_msg(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ClientMsgDecode, Refused) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"cmd":"Status"})",
       "unknown variant `Status`, expected one of `handshake`, `status`, `rules`, `stats`, `intel`, `write`"},
      {R"({"cmd":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"cmd":"handshake","proto":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"cmd":"handshake","proto":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"handshake","proto":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd`"},
      {R"({"cmd":"handshake"})", "missing field `proto`"},
      {R"({"cmd":"handshake","proto":1,"proto":1})", "duplicate field `proto`"},
      {R"({"proto":1})", "missing field `cmd`"},
      {R"({"cmd":"write","auth":1,"seq":1,"nonce":"n","op":{"op":4,"id":"r1"}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"cmd":"write","auth":1,"seq":1,"op":{"op":"rule_add","rule":{}}})", "missing field `nonce`"},
      {R"({"cmd":"write","auth":1,"seq":1,"nonce":"n","op":{"op":"rule_drop"}})",
       "unknown variant `rule_drop`, expected one of `rule_add`, `rule_update`, `rule_delete`, `rule_set_active`"},
      {R"(["status",1])", "invalid length 1, expected internally tagged enum ClientMsg status with 0 elements"},
      {R"(["handshake"])", "invalid length 0, expected internally tagged enum ClientMsg handshake with 1 element"},
      {R"("status")", "invalid type: string \"status\", expected internally tagged enum ClientMsg"},
  };
  for (const auto& c : cases) {
    auto r = decode_client_msg(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  EXPECT_FALSE(decode_client_msg(std::string(200, '[') + std::string(200, ']')));
  EXPECT_FALSE(decode_client_msg(R"({"cmd":"status"} x)"));
}

TEST(ServerMsgCodec, LayoutsAndRoundTrip) {
  struct Case {
    ServerMsg msg;
    const char* text;
  };
  const Case cases[] = {
      {server::Ok{nullptr}, R"({"kind":"ok","data":null})"},
      {server::Ok{nlohmann::json::parse(R"({"b":1,"a":[true,"x"]})")}, R"({"kind":"ok","data":{"a":[true,"x"],"b":1}})"},
      {server::Err{"server busy; retry"}, R"({"kind":"err","message":"server busy; retry"})"},
      {server::WriteHandshakeAck{2, "t\"k"}, R"({"kind":"write_handshake_ack","proto":2,"session_token":"t\"k"})"},
      {server::HandshakeAck{1, "1.0.3"}, R"({"kind":"handshake_ack","proto":1,"app_version":"1.0.3"})"},
  };
  for (const auto& c : cases) {
    auto text = encode_server_msg(c.msg);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = decode_server_msg(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(ServerMsgCodec, WrittenDataIsSentAsItStandsAndReadsBackAsATree) {
  const std::string written = R"({"b":1,"a":["\u0001 Ã©"]})";
  auto text = encode_server_msg(server::Ok{nullptr, written});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"kind":"ok","data":)" + written + "}");
  auto back = decode_server_msg(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, ServerMsg(server::Ok{nlohmann::json::parse(written)}));
  // Bytes that are not UTF-8 never reach a frame.
  EXPECT_FALSE(encode_server_msg(server::Ok{nullptr, std::string("\"\xFF\"")}));
}

TEST(ClientMsgCodec, WriteLayoutRoundTrips) {
  const ClientMsg msg = client::Write{WriteEnvelope{"tok", 7, "abc", RuleAdd{{{"z", 1}, {"a", 2}}}}};
  auto text = encode_client_msg(msg);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"cmd":"write","auth":"tok","seq":7,"nonce":"abc","op":{"op":"rule_add","rule":{"a":2,"z":1}}})");
  auto back = decode_client_msg(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, msg);
  auto env = decode_write_envelope(R"(["tok",7,"abc",{"op":0,"rule":{"z":1,"a":2}}])");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(*env, std::get<client::Write>(msg).envelope);
  EXPECT_FALSE(decode_write_envelope(R"(["tok",7,"abc"])"));
  EXPECT_FALSE(decode_write_envelope(R"(["tok",7,"abc",{"op":0,"rule":1},5])"));
}

}  // namespace
}  // namespace quarnel::wire
