// An answer that quotes what the caller sent quotes at most 128 bytes of it,
// cut with "…", the way every command does: a 2 MB value must not come back
// whole in the reply, the log and the screen.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/scratch.h"
#include "common/utf8.h"
#include "fake_host.h"

namespace quarnel::commands::quoted_input_test {
namespace {

using testing::FakeHost;

std::string payload(const nlohmann::json& args) { return nlohmann::json{{"args", args}}.dump(); }

TEST(QuotedInput, LongValuesAreQuotedCutInEveryAnswer) {
  // Two megabytes with a NUL and a direction override early on.
  const std::string huge = std::string("ab\0c\u202Ed", 8) + std::string(2u << 20, 'x');
  const std::string shown = common::quoted_excerpt(huge);
  ASSERT_LT(shown.size(), 140u);
  const std::string long_path = "/data/" + std::string(2u << 20, 'y') + ".mmdb";

  struct Case {
    std::string command;
    std::string payload;
    std::string expected;  // the whole error, or the whole answer
    bool error = true;
  };
  const std::vector<Case> cases = {
      {"set_pinned_data_source", payload({{"source", huge}}),
       "unknown data source '" + shown + "' \u2014 expected auto | engine | conntrack | observe | synth"},
      {"install_geoip_mmdb", payload({{"path", long_path}}), "file not found: " + common::quoted_excerpt(long_path)},
      {"test_dns_provider", payload({{"transport", huge}, {"target", "1.1.1.1"}}),
       nlohmann::json{{"ok", false},
                      {"latency_ms", nullptr},
                      {"probed_addr", "1.1.1.1"},
                      {"error", "unknown transport: '" + shown + "' \u2014 expected dot / doh / doq"}}
           .dump(),
       false},
      {"test_dns_provider", payload({{"transport", "dot"}, {"target", "[" + huge}}),
       nlohmann::json{{"ok", false},
                      {"latency_ms", nullptr},
                      {"probed_addr", common::quoted_excerpt("[" + huge)},
                      {"error", "malformed IPv6 target '" + common::quoted_excerpt("[" + huge + ":853") + "'"}}
           .dump(),
       false},
  };
  common::testing::ScratchDir scratch;
  for (const auto& c : cases) {
    FakeHost host;
    host.app_data_directory = scratch.path() / "roaming";
    const auto answer = host.call(c.command, c.payload);
    if (c.error) {
      ASSERT_FALSE(answer) << c.command;
      EXPECT_EQ(answer.error(), c.expected) << c.command;
    } else {
      ASSERT_TRUE(answer) << c.command << ": " << answer.error().substr(0, 200);
      EXPECT_EQ(nlohmann::json::parse(*answer), nlohmann::json::parse(c.expected)) << c.command;
    }
    EXPECT_LT(answer ? answer->size() : answer.error().size(), 600u) << c.command;
  }
}

}  // namespace
}  // namespace quarnel::commands::quoted_input_test
