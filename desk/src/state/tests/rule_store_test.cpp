#include "state/rule_store.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "crypto/policy_key.h"
#include "crypto/policy_store.h"
#include "persist/rules_store.h"
#include "state/data_dir.h"
#include "state/rule_bridge.h"
#include "state/tests/rule_generator.h"

namespace quarnel::state {
namespace {
namespace fs = std::filesystem;
using common::testing::read_text_file;
using common::testing::write_text_file;
using testing_rules::minimal_rule;

AppUserRule rule(std::string id, std::uint32_t priority) {
  AppUserRule r = minimal_rule(priority);
  r.id = std::move(id);
  r.name = "rule " + r.id;
  return r;
}

class RuleStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ProgramData", scratch_.path().string());
    fs::create_directories(scratch_ / "bin");
    env_.set("QUARNEL_PROGRAM_DIR", (scratch_ / "bin").string());  // no config.toml there
    set_data_dir_owner(std::nullopt);
  }
  fs::path dir() const { return scratch_ / "Quarnel"; }
  fs::path toml() const { return dir() / "rules.toml"; }
  fs::path sidecar() const { return dir() / "rules.sidecar.json"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Flips one letter of the file's text without making it unparsable.
  static void change_one_byte(const fs::path& p, std::string_view from, std::string_view to) {
    std::string text = read_text_file(p);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_text_file(p, text);
  }
  // A list with every kind of desktop-only field.
  static std::vector<AppUserRule> mixed_rules() {
    AppUserRule a = rule("b-window", 20);
    a.time_window = TimeWindow{{1, 2, 3}, 540, 1020};
    AppUserRule b = rule("a-countries", 10);
    b.country_codes = std::vector<std::string>{"RU", "cn"};
    AppUserRule c = rule("c-ack", 30);
    c.acknowledge_unenforceable = true;
    c.country_codes = std::vector<std::string>{};
    AppUserRule d = rule("d-plain", 5);
    return {a, b, c, d};
  }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
};

TEST_F(RuleStore, PathsLiveInTheDataDirectory) {
  EXPECT_EQ(rules_toml_path(), toml());
  EXPECT_EQ(profiles_json_path(), dir() / "profiles.json");
  EXPECT_EQ(rule_sidecar_path(toml()), sidecar());
  EXPECT_EQ(rule_sidecar_path("x/rules.toml"), "x/rules.sidecar.json");
}

TEST_F(RuleStore, ARefusedDataDirectoryWritesNothingAnywhere) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string label;
    std::function<void()> refuse;
  };
  const std::vector<Case> cases = {
      {"a file where the directory should be",
       [&] { write_text_file(scratch_ / "Quarnel", "a file where the directory should be"); }},
      {"a symbolic link to a directory", [&] { fs::create_directory_symlink(elsewhere, scratch_ / "Quarnel"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(scratch_ / "Quarnel");
    c.refuse();
    EXPECT_FALSE(rules_toml_path()) << c.label;
    EXPECT_FALSE(profiles_json_path()) << c.label;
    common::testing::LogCapture logs;
    const auto unsaved = commit_user_rules({}, mixed_rules());
    ASSERT_TRUE(unsaved) << c.label;
    EXPECT_TRUE(unsaved->starts_with("the data directory is unavailable (")) << *unsaved;
    EXPECT_EQ(logs.matching("[rule-bridge] error: save_rules failed: the data directory is unavailable (").size(), 1u)
        << c.label;
    // Not beside the program, not through the link: no rules, no sidecar, no key.
    EXPECT_TRUE(fs::is_empty(scratch_ / "bin")) << c.label;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.label;

    const LoadedRuleStore loaded = load_rule_store();
    EXPECT_TRUE(loaded.rules.empty()) << c.label;
    ASSERT_TRUE(loaded.alert) << c.label;
    EXPECT_TRUE(loaded.alert->starts_with("Firewall rules could not be loaded: the data directory is unavailable ("))
        << *loaded.alert;
    EXPECT_EQ(logs.matching("[rule-bridge] error: rule store unavailable (").size(), 1u) << c.label;
  }
}

TEST_F(RuleStore, CommitAndLoadRoundTripWithTheSidecarsExactText) {
  commit_user_rules({}, mixed_rules());
  EXPECT_EQ(files(), (std::vector<std::string>{"policy-signing.key", "rules.sidecar.json", "rules.sidecar.json.sig",
                                               "rules.toml", "rules.toml.sig"}));
  EXPECT_EQ(read_text_file(sidecar()), R"({
  "a-countries": {
    "country_codes": [
      "RU",
      "cn"
    ]
  },
  "b-window": {
    "time_window": {
      "days": [
        1,
        2,
        3
      ],
      "start_min": 540,
      "end_min": 1020
    }
  },
  "c-ack": {
    "country_codes": [],
    "acknowledge_unenforceable": true
  }
})");
  const std::string sidecar_text = read_text_file(sidecar());
  EXPECT_EQ(crypto::verify_store_signature(sidecar(), crypto::StoreKind::RulesSidecar, common::as_bytes(sidecar_text)),
            crypto::VerifyOutcome::Valid);
  EXPECT_EQ(crypto::verify_signed_file(toml()), crypto::VerifyOutcome::Valid);

  const LoadedRuleStore loaded = load_rule_store();
  EXPECT_FALSE(loaded.alert);
  auto expected = mixed_rules();
  std::stable_sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.priority < y.priority; });
  EXPECT_EQ(loaded.rules, expected);
}

TEST_F(RuleStore, OneChangedByteOfTheRulesFileEmptiesTheListWithTheAlert) {
  commit_user_rules({}, mixed_rules());
  change_one_byte(toml(), "rule d-plain", "rule d-plaiN");
  common::testing::LogCapture logs;
  const LoadedRuleStore loaded = load_rule_store();
  EXPECT_TRUE(loaded.rules.empty());
  ASSERT_TRUE(loaded.alert);
  EXPECT_EQ(*loaded.alert, kRulesIntegrityAlert);
  EXPECT_EQ(loaded.alert->size(), 252u);
  EXPECT_EQ(logs.matching("[rule-bridge]"),
            std::vector<std::string>{"[rule-bridge] error: rule store ML-DSA-65 signature INVALID — refusing to load "
                                     "possibly-tampered rules; starting with an empty ruleset"});

  // The reload that follows writes the empty list back, freshly signed, and
  // drops the sidecar.
  commit_user_rules({}, loaded.rules);
  EXPECT_EQ(crypto::verify_signed_file(toml()), crypto::VerifyOutcome::Valid);
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_FALSE(fs::exists(crypto::sidecar_path(sidecar())));
  const LoadedRuleStore again = load_rule_store();
  EXPECT_TRUE(again.rules.empty());
  EXPECT_FALSE(again.alert);
}

TEST_F(RuleStore, OneChangedByteOfTheSidecarDropsOnlyTheDesktopFields) {
  commit_user_rules({}, mixed_rules());
  change_one_byte(sidecar(), "\"RU\"", "\"RO\"");
  common::testing::LogCapture logs;
  const LoadedRuleStore loaded = load_rule_store();
  EXPECT_FALSE(loaded.alert);
  ASSERT_EQ(loaded.rules.size(), 4u);
  // The engine form still carries the schedule and the countries; the flag is gone.
  for (const auto& r : loaded.rules) {
    EXPECT_FALSE(r.acknowledge_unenforceable) << r.id;
    if (r.id == "b-window") {
      EXPECT_EQ(r.time_window, (TimeWindow{{1, 2, 3}, 540, 1020}));
    }
    if (r.id == "a-countries") {
      EXPECT_EQ(r.country_codes, (std::vector<std::string>{"RU", "cn"}));
    }
  }
  EXPECT_EQ(logs.matching("[rule-sidecar]"),
            std::vector<std::string>{
                "[rule-sidecar] error: rules.sidecar.json ML-DSA-65 signature INVALID — refusing possibly-tampered "
                "shell-only rule fields (time_window/country_codes/acknowledge_unenforceable); those fields load as "
                "absent, the main rule store is unaffected"});

  // Without its signature the sidecar is used again, but not in silence.
  fs::remove(crypto::sidecar_path(sidecar()));
  logs.clear();
  const LoadedRuleStore unsigned_sidecar = load_rule_store();
  for (const auto& r : unsigned_sidecar.rules) {
    if (r.id == "c-ack") {
      EXPECT_TRUE(r.acknowledge_unenforceable);
    }
  }
  EXPECT_EQ(logs.matching("[rule-sidecar]"),
            std::vector<std::string>{"[rule-sidecar] warn: rules.sidecar.json has no signature — loaded unsigned; a "
                                     "change made outside Quarnel would go unnoticed (path: " +
                                     sidecar().string() + ")"});
  EXPECT_EQ(unsigned_sidecar.alert, fmt::format(fmt::runtime(kRulesUnsignedAlertFormat), "rules.sidecar.json"));
}

TEST_F(RuleStore, AChangedRulesFileWithoutItsSignatureLoadsWithAWarningAndTheAlert) {
  commit_user_rules({}, mixed_rules());
  change_one_byte(toml(), "rule d-plain", "rule d-plaiN");
  fs::remove(crypto::sidecar_path(toml()));
  common::testing::LogCapture logs;
  const LoadedRuleStore loaded = load_rule_store();
  ASSERT_EQ(loaded.rules.size(), 4u);  // still accepted
  EXPECT_EQ(logs.matching("[rule-bridge]"),
            std::vector<std::string>{"[rule-bridge] warn: rules.toml has no signature — loaded unsigned; a change made "
                                     "outside Quarnel would go unnoticed (path: " +
                                     toml().string() + ")"});
  ASSERT_TRUE(loaded.alert);
  EXPECT_EQ(*loaded.alert,
            "Firewall rules were loaded without a valid integrity signature (rules.toml). The last save could not sign "
            "them, or a signature file was removed; a change made to them outside Quarnel would not be detected. "
            "Saving any rule signs them again.");
  // A store that was never written is no unsigned store.
  fs::remove_all(dir());
  logs.clear();
  EXPECT_FALSE(load_rule_store().alert);
  EXPECT_TRUE(logs.matching("[rule-bridge] warn").empty());
}

// The load builds each desktop rule as its text is read; what it gives must
// be what the engine's reader gives, converted: the same rules, kept and
// dropped alike, in the engine's order (signed priority, stable), none of a
// refused file.
TEST_F(RuleStore, ALoadGivesTheEnginesReadingOfTheFileInItsOrder) {
  const auto table = [](std::string_view id, std::string_view priority, std::string_view extra = "") {
    return fmt::format("[[rules]]\nid = \"{}\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Block\"\nactive = true\n"
                       "priority = {}\n{}\n",
                       id, priority, extra);
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> ids;  // as loaded, in order
  };
  const std::vector<Case> cases = {
      {"below zero, all read back as 0, keep the signed order",
       table("z0", "0") + table("m3", "-3") + table("p2", "2") + table("m9", "-9") + table("z0b", "0") +
           table("m3b", "-3"),
       {"m9", "m3", "m3b", "z0", "z0b", "p2"}},
      {"equal priorities keep the file's order",
       table("c", "5") + table("a", "5") + table("b", "1") + table("d", "5"),
       {"b", "c", "a", "d"}},
      {"a rule the store cannot enforce is dropped alone",
       table("keep1", "2") + table("bad", "1", "dst_port = { start = 9, end = 1 }") + table("keep0", "1"),
       {"keep0", "keep1"}},
      {"a refused rule after good ones refuses the file",
       table("a", "1") + table("b", "2") + table("c", "3", "ip_dscp = 300"), {}},
      {"inline tables", "rules = [{id=\"y\",name=\"\",domain=\"\",rule_type=\"Allow\",active=true,priority=7},"
                        "{id=\"x\",name=\"\",domain=\"\",rule_type=\"Block\",active=false,priority=-1}]\n",
       {"x", "y"}},
      {"no rules", "other = 1\n", {}},
  };
  fs::create_directories(dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text_file(toml(), c.text);
    const LoadedRuleStore loaded = load_rule_store();
    std::vector<std::string> ids;
    for (const auto& r : loaded.rules) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    std::vector<AppUserRule> engine_read;
    for (auto& r : persist::read_rules_toml(toml())) engine_read.push_back(engine_rule_to_user_rule(std::move(r)));
    EXPECT_EQ(loaded.rules, engine_read);
  }
}

TEST_F(RuleStore, AFailedRulesSaveLeavesTheSidecarAndNoTemporaries) {
  commit_user_rules({}, mixed_rules());
  const std::string sidecar_before = read_text_file(sidecar());
  const std::string sidecar_sig_before = read_text_file(crypto::sidecar_path(sidecar()));
  // rules.toml cannot be replaced (as on a full disk): a non-empty directory
  // stands in its place.
  fs::remove(toml());
  fs::create_directories(toml() / "occupied");
  auto changed = mixed_rules();
  changed[3].country_codes = std::vector<std::string>{"KP"};
  common::testing::LogCapture logs;
  EXPECT_EQ(commit_user_rules({}, changed), toml().string() + " is not saved over: it is not a regular file");
  EXPECT_EQ(logs.matching("[rule-bridge] error: save_rules(" + toml().string() +
                          ") refused: it is not a regular file; nothing was written").size(),
            1u);
  EXPECT_EQ(read_text_file(sidecar()), sidecar_before) << "the sidecar must not move ahead of the rules";
  EXPECT_EQ(read_text_file(crypto::sidecar_path(sidecar())), sidecar_sig_before);
  EXPECT_TRUE(logs.matching("[rule-sidecar]").empty());
  for (const auto& name : files()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// Something at rules.toml's place that cannot be read loaded as an empty
// list with a warn line only, and the next commit replaced it: the saved
// rules were lost without a word. Now the load raises the unreadable-store
// alert and no commit saves over the file until a load has read it.
TEST_F(RuleStore, AnUnreadableRulesFileRaisesTheAlertAndIsNeverSavedOver) {
  struct Case {
    std::string label;
    std::function<bool()> make;  // false: the machine does not allow it
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { return ::mkfifo(toml().c_str(), 0600) == 0; }, "not a regular file"},
      {"a directory", [&] { return fs::create_directory(toml()); }, "Is a directory"},
      {"a device", [&] { return ::mknod(toml().c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; },
       "not a regular file"},
      {"bytes that are not UTF-8", [&] {
         write_text_file(toml(), "[[rules]]\nid = \"\xff\"\n");
         return true;
       },
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    commit_user_rules({}, mixed_rules());
    const std::string sidecar_before = read_text_file(sidecar());
    fs::remove(toml());
    if (!c.make()) {
      ADD_FAILURE() << c.label << " could not be made here";
      continue;
    }
    common::testing::LogCapture logs;
    const LoadedRuleStore loaded = load_rule_store();
    EXPECT_TRUE(loaded.rules.empty()) << c.label;
    ASSERT_TRUE(loaded.alert) << c.label;
    EXPECT_TRUE(loaded.alert->starts_with("Firewall rules could not be read from " + toml().string() + " (" + c.reason))
        << *loaded.alert;
    EXPECT_EQ(logs.matching("[rule-bridge] error: rule store " + toml().string() + " unreadable (").size(), 1u)
        << c.label;

    // The commit after it leaves both files as they are.
    logs.clear();
    auto changed = mixed_rules();
    changed.pop_back();
    const auto unsaved = commit_user_rules({}, changed);
    ASSERT_TRUE(unsaved) << c.label;
    EXPECT_TRUE(unsaved->starts_with(toml().string() + " is not saved over: ")) << *unsaved;
    EXPECT_EQ(logs.matching("[rule-bridge] error: save_rules(" + toml().string() + ") refused: ").size(), 1u)
        << c.label;
    EXPECT_EQ(read_text_file(sidecar()), sidecar_before) << c.label;
    struct stat st{};
    ASSERT_EQ(::lstat(toml().c_str(), &st), 0) << c.label;
    if (c.label == "bytes that are not UTF-8") {
      EXPECT_EQ(read_text_file(toml()), "[[rules]]\nid = \"\xff\"\n");
    } else {
      EXPECT_FALSE(S_ISREG(st.st_mode)) << c.label;
    }

    // Moved away and reloaded: commits save again.
    fs::remove_all(toml());
    EXPECT_FALSE(load_rule_store().alert) << c.label;
    EXPECT_EQ(commit_user_rules({}, changed), std::nullopt) << c.label;
    EXPECT_EQ(load_rule_store().rules.size(), changed.size()) << c.label;
  }
}

TEST_F(RuleStore, ACommitWithoutDesktopFieldsDeletesTheSidecarAndItsSignature) {
  commit_user_rules({}, mixed_rules());
  ASSERT_TRUE(fs::exists(sidecar()));
  commit_user_rules({}, std::vector<AppUserRule>{rule("plain", 1)});
  EXPECT_EQ(files(), (std::vector<std::string>{"policy-signing.key", "rules.toml", "rules.toml.sig"}));
  EXPECT_EQ(commit_user_rules({}, std::vector<AppUserRule>{rule("plain", 1)}), std::nullopt)
      << "nothing to delete is no error";
  EXPECT_EQ(load_rule_store().rules.size(), 1u);
  // A sidecar that cannot be removed (here a folder with something in it)
  // would bring its fields back at the next load: the commit says so.
  fs::create_directories(sidecar() / "held");
  const auto refused = commit_user_rules({}, std::vector<AppUserRule>{rule("plain", 1)});
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with(sidecar().string() + " could not be removed: ")) << *refused;
}

TEST_F(RuleStore, RulesWithoutSidecarEntriesKeepTheirEngineFields) {
  AppUserRule scheduled = rule("sched", 1);
  scheduled.time_window = TimeWindow{{0}, 60, 120};
  scheduled.country_codes = std::vector<std::string>{"DE"};
  ASSERT_TRUE(ensure_data_dir());
  ASSERT_TRUE(persist::save_rules_toml(toml(), std::vector<config::UserRule>{user_rule_to_engine_rule(scheduled)}));
  auto loaded = load_rule_store();
  ASSERT_EQ(loaded.rules.size(), 1u);
  EXPECT_EQ(loaded.rules[0].time_window, (TimeWindow{{0}, 60, 120}));
  EXPECT_EQ(loaded.rules[0].country_codes, (std::vector<std::string>{"DE"}));
  EXPECT_FALSE(loaded.rules[0].acknowledge_unenforceable);

  // An entry with only the flag takes the schedule away; one for an unknown
  // id changes nothing.
  write_text_file(sidecar(), R"({"sched":{"acknowledge_unenforceable":true},"ghost":{"time_window":[[1],2,3]}})");
  loaded = load_rule_store();
  ASSERT_EQ(loaded.rules.size(), 1u);
  EXPECT_TRUE(loaded.rules[0].acknowledge_unenforceable);
  EXPECT_FALSE(loaded.rules[0].time_window);
  EXPECT_FALSE(loaded.rules[0].country_codes);
}

TEST_F(RuleStore, SidecarReading) {
  struct Case {
    std::string text;
    std::optional<RuleSidecar> parsed;
  };
  const RuleSidecarFields window{TimeWindow{{1}, 2, 3}, std::nullopt, false};
  const std::vector<Case> cases = {
      {R"({})", RuleSidecar{}},
      {R"({"a":[[[1],2,3],null,false]})", RuleSidecar{{"a", window}}},
      {R"({"a":{"time_window":{"days":[1],"start_min":2,"end_min":3},"extra":{"x":1}}})", RuleSidecar{{"a", window}}},
      {R"({"a":{"time_window":null,"country_codes":null}})", RuleSidecar{{"a", {}}}},
      {R"({"a":{"acknowledge_unenforceable":true},"a":{"country_codes":["X"]}})",
       RuleSidecar{{"a", {std::nullopt, std::vector<std::string>{"X"}, false}}}},
      {R"({"a":{"country_codes":[],"country_codes":[]}})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"({"a":{}} x)", std::nullopt},
      {R"({"a":{"time_window":{"days":[1]}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_rule_sidecar(c.text);
    if (c.parsed) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.parsed) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_EQ(render_rule_sidecar({}), "{}");
}

TEST_F(RuleStore, TwoRulesWithOneIdWriteTheLaterEntryOnly) {
  AppUserRule first = rule("dup", 1);
  first.time_window = TimeWindow{{}, 0, 60};
  AppUserRule second = rule("dup", 2);
  second.acknowledge_unenforceable = true;
  commit_user_rules({}, std::vector<AppUserRule>{first, second});
  EXPECT_EQ(read_text_file(sidecar()), "{\n  \"dup\": {\n    \"acknowledge_unenforceable\": true\n  }\n}");
}

TEST_F(RuleStore, EngineSwapFollowsThePolicyAndAppendsTheGeneratedRules) {
  auto active = std::make_shared<core::EngineRuleList>();
  auto auto_blocks = std::make_shared<common::PoisonMutex<core::RuleList>>();
  auto generated = [](std::string id) {
    config::UserRule r;
    r.id = std::move(id);
    r.name = r.id;
    r.priority = -5;
    return r;
  };
  auto_blocks->lock()->push_back(generated("auto-block-1"));
  int notified = 0;
  int released = 0;
  std::string policy = "most-specific";
  RuleEngineHooks hooks;
  hooks.active_rule_set = active;
  hooks.auto_block_rules = auto_blocks;
  hooks.lockdown_rules = [&] { return core::RuleList{generated("lockdown-1")}; };
  hooks.ioc_block_rules = [&] { return core::RuleList{generated("ioc-block-1")}; };
  hooks.notify_wfp_enforcer = [&] { ++notified; };
  hooks.held_flow_guard = std::make_shared<std::mutex>();
  hooks.release_held_flows = [&] { ++released; };
  hooks.conflict_policy = [&] { return policy; };

  // Equal score and priority: most-specific orders by id, first-match keeps list order.
  const std::vector<AppUserRule> list = {rule("zeta", 7), rule("alpha", 7), rule("mid", 3)};
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : *active->load()) out.push_back(r.id);
    return out;
  };
  commit_user_rules(hooks, list);
  EXPECT_EQ(ids(), (std::vector<std::string>{"mid", "alpha", "zeta", "auto-block-1", "lockdown-1", "ioc-block-1"}));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(released, 1);
  // Only the operator's rules are saved.
  std::vector<std::string> saved;
  for (const auto& r : persist::read_rules_toml(toml())) saved.push_back(r.id);
  EXPECT_EQ(saved, (std::vector<std::string>{"mid", "alpha", "zeta"}));

  policy = "Most-Specific";  // any other text is first-match
  {
    std::lock_guard busy(*hooks.held_flow_guard);  // the engine holds its flows: the commit does not wait
    commit_user_rules(hooks, list);
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"mid", "zeta", "alpha", "auto-block-1", "lockdown-1", "ioc-block-1"}));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(list[0].id, "zeta");  // the given list is left as it was

  // Without an engine only the files are written.
  hooks.active_rule_set = nullptr;
  commit_user_rules(hooks, std::vector<AppUserRule>{rule("only", 1)});
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(active->load()->size(), 6u);
  EXPECT_EQ(load_rule_store().rules.size(), 1u);
}

TEST_F(RuleStore, ACrashBetweenTheSidecarRenamesLeavesASidecarThatStillChecks) {
  commit_user_rules({}, mixed_rules());
  // The next sidecar with its signature staged, renamed into place, and the
  // signature's own rename never done.
  RuleSidecar next{{"c-ack", {std::nullopt, std::nullopt, true}}, {"d-plain", {std::nullopt, std::nullopt, true}}};
  const std::string text = render_rule_sidecar(next);
  ASSERT_TRUE(crypto::stage_store_signature(sidecar(), crypto::StoreKind::RulesSidecar, common::as_bytes(text)));
  write_text_file(sidecar(), text);
  common::testing::LogCapture logs;
  const LoadedRuleStore loaded = load_rule_store();
  EXPECT_TRUE(logs.matching("[rule-sidecar]").empty());
  for (const auto& r : loaded.rules)
    EXPECT_EQ(r.acknowledge_unenforceable, r.id == "c-ack" || r.id == "d-plain") << r.id;
}

// Rules that cannot be signed (the key cannot be read) are not written:
// rules.toml, the sidecar and their signatures stay as last signed, the
// commit says why (the engine runs the new list), and the next load finds
// the last signed rules without an alert.
TEST_F(RuleStore, ASigningFailureKeepsTheLastSignedRules) {
  commit_user_rules({}, mixed_rules());
  std::vector<std::string> before;
  for (const auto& f : {toml(), crypto::sidecar_path(toml()), sidecar(), crypto::sidecar_path(sidecar())})
    before.push_back(read_text_file(f));
  const fs::path key = dir() / "policy-signing.key";
  fs::rename(key, dir().parent_path() / "key-aside");
  fs::create_directory(key);  // a key that cannot be read is never replaced: signing fails
  common::testing::LogCapture logs;
  auto changed = mixed_rules();
  changed.push_back(rule("e-new", 40));
  changed.back().acknowledge_unenforceable = true;
  const auto unsaved = commit_user_rules({}, changed);
  ASSERT_TRUE(unsaved.has_value());
  EXPECT_EQ(unsaved->rfind(toml().string() + " could not be written: its ML-DSA-65 signature could not be written", 0),
            0u)
      << *unsaved;
  std::vector<std::string> after;
  for (const auto& f : {toml(), crypto::sidecar_path(toml()), sidecar(), crypto::sidecar_path(sidecar())})
    after.push_back(read_text_file(f));
  EXPECT_EQ(after, before);
  fs::remove(key);
  fs::rename(dir().parent_path() / "key-aside", key);
  logs.clear();
  const LoadedRuleStore loaded = load_rule_store();
  EXPECT_EQ(loaded.rules.size(), mixed_rules().size());
  EXPECT_FALSE(loaded.alert) << *loaded.alert;
  for (const auto& name : files()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(RuleStore, ReplaceSortsByUnsignedPriorityStablyAndCounts) {
  std::vector<AppUserRule> stored = {rule("old", 1)};
  std::uint32_t count = 0;
  replace_user_rules(stored, count, {rule("high", 4000000000u), rule("b", 2), rule("a", 2), rule("low", 0)});
  std::vector<std::string> ids;
  for (const auto& r : stored) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"low", "b", "a", "high"}));
  EXPECT_EQ(count, 4u);
}

TEST_F(RuleStore, UnitEventsCarryANullPayload) {
  struct Recorder : UiEventSink {
    std::vector<std::string> seen;
    common::Result<void> emit(std::string_view event, std::string_view payload) override {
      seen.push_back(std::string(event) + "=" + std::string(payload));
      return {};
    }
  } ui;
  ASSERT_TRUE(emit_unit_event(ui, "rules-changed"));
  ASSERT_TRUE(emit_unit_event(ui, "engine-restarted"));
  EXPECT_EQ(ui.seen, (std::vector<std::string>{"rules-changed=null", "engine-restarted=null"}));
}

}  // namespace
}  // namespace quarnel::state
