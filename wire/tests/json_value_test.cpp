#include "wire/json_value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "wire/control_msg.h"

namespace quarnel::wire::json_value_test {
namespace {

// `head`, then `element` joined by commas up to about `bytes`, then `tail`.
std::string repeated(std::string_view head, std::string_view element, std::string_view tail, std::size_t bytes) {
  std::string text(head);
  bool first = true;
  while (text.size() + element.size() + tail.size() < bytes) {
    if (!first) text += ',';
    first = false;
    text += element;
  }
  return text + std::string(tail);
}

TEST(GenericJsonTree, CostlyShapesAreRefusedOrdinaryOnesBuilt) {
  constexpr std::size_t kBig = 1 << 20;
  struct Case {
    const char* name;
    std::string text;
    bool built;
  };
  const std::vector<Case> cases = {
      {"small values pass whatever their shape", "[[],[],{},[[]],1,\"a\"]", true},
      {"a small dense value under the floor", repeated("[", "[]", "]", 2000), true},
      {"empty arrays", repeated("[", "[]", "]", kBig), false},
      {"empty objects", repeated("[", "{}", "]", kBig), false},
      {"one-digit numbers", repeated("[", "1", "]", kBig), false},
      {"nested under a member", repeated(R"({"a":{"b":[)", "[]", "]}}", kBig), false},
      {"rule listings",
       repeated("[", R"({"id":"r-000001","name":"x","rule_type":"Block","domain":"","active":true,"priority":0,)"
                     R"("src_ip":null,"dst_ip":"203.0.113.7","src_port":null,"dst_port":{"min":443,"max":443}})",
                "]", kBig),
       true},
      {"objects with many members", repeated("{", R"("k0000000":12345)", "}", kBig / 4), true},
      {"long strings", repeated("[", "\"" + std::string(200, 'x') + "\"", "]", kBig), true},
  };
  for (const auto& c : cases) {
    const auto tree = generic_json_from_text(c.text);
    EXPECT_EQ(tree.has_value(), c.built) << c.name << ": estimate " << generic_json_tree_bytes(c.text) << " for "
                                         << c.text.size();
    if (!tree) {
      EXPECT_EQ(tree.error().message, "JSON value too costly to hold as a tree (" +
                                          std::to_string(generic_json_tree_bytes(c.text)) + " bytes for " +
                                          std::to_string(c.text.size()) + " bytes of text)")
          << c.name;
    } else {
      EXPECT_EQ(*tree, nlohmann::json::parse(c.text)) << c.name;
    }
  }
}

TEST(GenericJsonTree, EstimateFollowsStringsKeysAndContainers) {
  // A top-level value sits in a slot of its own, as an array element does.
  EXPECT_EQ(generic_json_tree_bytes("1"), 32u);
  EXPECT_EQ(generic_json_tree_bytes("[]"), 64u);
  EXPECT_EQ(generic_json_tree_bytes("[1, true ,null]"), 64u + 3 * 32);
  EXPECT_EQ(generic_json_tree_bytes(R"({"a" : "b"})"), 32u + 64 + 96 + 48) << "a member's value sits in its node";
  EXPECT_EQ(generic_json_tree_bytes(R"(["0123456789abcdef"])"), 64u + 32 + 48 + 16 + 16) << "a long text on the heap";
  EXPECT_EQ(generic_json_tree_bytes(R"(["a\"]b"])"), 64u + 32 + 48) << "an escaped quote does not end the string";
}

TEST(GenericJsonTree, MessagesCarryingCostlyValuesAreRefused) {
  const std::string data = repeated("[", "[]", "]", 1 << 20);
  const auto reply = decode_server_msg(R"({"kind":"ok","data":)" + data + "}");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("JSON value too costly to hold as a tree")) << reply.error().message;
  const auto write = decode_write_envelope(R"({"auth":null,"seq":1,"nonce":"n","op":{"op":"rule_add","rule":)" + data +
                                           "}}");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message.starts_with("JSON value too costly to hold as a tree")) << write.error().message;
  EXPECT_TRUE(decode_server_msg(R"({"kind":"ok","data":{"rules":[]}})"));
}

}  // namespace
}  // namespace quarnel::wire::json_value_test
