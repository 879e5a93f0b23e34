// Every written form of the desktop rule record against a recorded text: the
// command replies and the control pipe read these bytes (the web UI and the
// CLI parse them), so a change in how the record is held must not move a
// byte. The rules are the generator's, from a fixed seed, so each field is
// set in some and unset in others, with escapes and non-ASCII texts.
//
// QUARNEL_UPDATE_GOLDEN=1 rewrites the recorded text from the current
// output, for a deliberate change of a form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/rules_toml_writer.h"
#include "state/app_rule_json.h"
#include "state/rule_bridge.h"
#include "state/rule_store.h"
#include "state/sorted_json.h"
#include "state/tests/rule_generator.h"

namespace quarnel::state {
namespace {

const std::filesystem::path kGolden = std::filesystem::path(QUARNEL_STATE_TEST_DATA) / "rule_forms.golden";

std::string all_forms() {
  std::mt19937_64 rng(20261216);
  std::vector<AppUserRule> rules;
  rules.push_back(testing_rules::minimal_rule(3));
  for (int i = 0; i < 14; ++i) rules.push_back(testing_rules::random_app_rule(rng));

  std::ostringstream out;
  out << "## listing\n" << serialize_user_rules(rules) << "\n";
  out << "## value tree\n" << sorted_json_text(rules) << "\n";
  out << "## sidecar\n" << render_rule_sidecar(collect_rule_sidecar(rules)) << "\n";
  AppProfileDto profile{"p1", "Browser", "*\\firefox.exe", "Block", {rules[0], rules[1], rules[2]}, true};
  out << "## profiles\n" << serialize_app_profiles(std::vector<AppProfileDto>{profile}) << "\n";
  // Through the engine form and back: what rules.toml gets, and what a load
  // of it gives the commands.
  const std::vector<config::UserRule> engine = user_rules_to_engine_rules(rules);
  for (std::size_t i = 0; i < engine.size(); ++i) {
    auto toml = config::render_rules_toml(std::span<const config::UserRule>(&engine[i], 1));
    out << "## rules.toml " << i << "\n" << (toml ? *toml : "error: " + toml.error().full_text()) << "\n";
  }
  std::vector<AppUserRule> back;
  for (auto rule : engine) back.push_back(engine_rule_to_user_rule(std::move(rule)));
  out << "## after the engine form\n" << serialize_user_rules(back) << "\n";
  return out.str();
}

TEST(RuleFormsGolden, WrittenFormsMatchTheRecordedText) {
  const std::string now = all_forms();
  if (const char* update = std::getenv("QUARNEL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(kGolden, std::ios::binary) << now;
    GTEST_SKIP() << "recorded " << kGolden;
  }
  std::ifstream in(kGolden, std::ios::binary);
  ASSERT_TRUE(in) << kGolden;
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (recorded == now) return;
  // The first difference, with the section it is in and a little around it.
  std::size_t at = 0;
  while (at < recorded.size() && at < now.size() && recorded[at] == now[at]) ++at;
  const std::size_t section = now.rfind("## ", at);
  const std::size_t from = at < 80 ? 0 : at - 80;
  ADD_FAILURE() << "differs at byte " << at << " in \""
                << now.substr(section, now.find('\n', section) - section) << "\"\nrecorded: "
                << recorded.substr(from, 160) << "\nnow:      " << now.substr(from, 160);
}

}  // namespace
}  // namespace quarnel::state
