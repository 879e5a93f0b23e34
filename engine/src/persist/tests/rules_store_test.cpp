#include "persist/rules_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/bytes.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "config/rules_toml_writer.h"
#include "crypto/policy_store.h"

namespace quarnel::persist::rules_store_test {
namespace {
namespace fs = std::filesystem;
using common::testing::LogCapture;
using common::testing::read_text_file;
using common::testing::ScratchDir;
using common::testing::write_text_file;
using config::CidrNetwork;
using config::PortRange;
using config::UserRule;
using crypto::VerifyOutcome;

constexpr std::string_view kTarget = "[quarnel_engine::persist] ";

UserRule rule(std::string id, std::int32_t priority) {
  UserRule r;
  r.id = std::move(id);
  r.name = "n";
  r.rule_type = config::RuleAction::Block;
  r.active = true;
  r.priority = priority;
  return r;
}

CidrNetwork net(std::string_view addr, std::uint8_t prefix) { return {*config::parse_ip_address(addr), prefix}; }

std::vector<std::string> ids(const std::vector<UserRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

std::string line(std::string_view level, std::string_view message) {
  return std::string(kTarget) + std::string(level) + ": " + std::string(message);
}

class RulesStore : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "rules.toml"; }
  ScratchDir dir_;
};

TEST(RuleValidation, FirstFailingFieldGivesTheReason) {
  struct Case {
    std::string name;
    std::function<void(UserRule&)> set;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"no conditions", [](UserRule&) {}, std::nullopt},
      {"v4 /32", [](UserRule& r) { r.src_ip = net("10.0.0.1", 32); }, std::nullopt},
      {"v4 /33", [](UserRule& r) { r.src_ip = net("10.0.0.1", 33); }, kPrefixTooLongReason},
      {"v6 /128", [](UserRule& r) { r.dst_ip = net("2001:db8::1", 128); }, std::nullopt},
      {"v6 /129", [](UserRule& r) { r.dst_ip = net("2001:db8::1", 129); }, kPrefixTooLongReason},
      {"mapped v6 /64", [](UserRule& r) { r.dst_ip = net("::ffff:10.0.0.1", 64); }, std::nullopt},
      {"single port", [](UserRule& r) { r.src_port = PortRange{80, 80}; }, std::nullopt},
      {"reversed src", [](UserRule& r) { r.src_port = PortRange{81, 80}; }, kReversedPortRangeReason},
      {"reversed dst", [](UserRule& r) { r.dst_port = PortRange{65535, 0}; }, kReversedPortRangeReason},
      {"both faults", [](UserRule& r) { r.dst_port = PortRange{9, 1}; r.dst_ip = net("1.2.3.4", 40); },
       kPrefixTooLongReason},
      {"largest rate", [](UserRule& r) { r.shape_rate_bps = 9223372036854775807ull; }, std::nullopt},
      {"rate above it", [](UserRule& r) { r.shape_rate_bps = 9223372036854775808ull; }, kShapeRateTooLargeReason},
      {"port before rate", [](UserRule& r) { r.shape_rate_bps = ~0ull; r.src_port = PortRange{2, 1}; },
       kReversedPortRangeReason},
  };
  for (const auto& c : cases) {
    UserRule r = rule("x", 0);
    c.set(r);
    EXPECT_EQ(rule_validation_failure(r), c.reason) << c.name;
  }
}

TEST(RuleOrder, StableBySignedPriority) {
  std::vector<UserRule> rules{rule("a", 0), rule("b", -5), rule("c", 0), rule("d", 2147483647),
                              rule("e", -2147483648), rule("f", 0)};
  sort_rules_by_priority(rules);
  EXPECT_EQ(ids(rules), (std::vector<std::string>{"e", "b", "a", "c", "f", "d"}));
}

TEST_F(RulesStore, RoundTripDropsTheOverlongPrefixAndSortsTheRest) {
  std::vector<UserRule> rules{rule("late", 10), rule("bad", 1), rule("early", -5), rule("tie", 10)};
  rules[1].dst_ip = net("192.0.2.0", 33);
  rules[0].src_ip = net("192.0.2.0", 24);
  rules[0].dst_port = PortRange{443, 443};
  ASSERT_TRUE(save_rules_toml(path(), rules));
  EXPECT_EQ(read_text_file(path()), *config::render_rules_toml(rules));  // written as given
  EXPECT_EQ(crypto::verify_signed_file(path()), VerifyOutcome::Valid);

  LogCapture log;
  auto loaded = read_rules_toml(path());
  EXPECT_EQ(ids(loaded), (std::vector<std::string>{"early", "late", "tie"}));
  EXPECT_EQ(loaded[1], rules[0]);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                line("warn", "dropping rule loaded from rules.toml: fails validation rule_id=bad reason=CIDR prefix "
                             "length exceeds the address family's maximum (32 for IPv4, 128 for IPv6)"),
                line("warn", "one or more rules in rules.toml failed validation and were dropped (see the per-rule "
                             "warning above for which id and why) path=" + path().string() + " loaded=4 kept=3"),
                line("info", "Firewall rules loaded from disk path=" + path().string() + " count=3"),
            }));
}

TEST_F(RulesStore, MissingEmptyAndForeignDocuments) {
  LogCapture log;
  EXPECT_TRUE(read_rules_toml(path()).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line(
                             "debug", "rules.toml not found at " + path().string() + " — starting with empty ruleset")}));
  for (std::string_view text : {"", "title = \"x\"\n[meta]\nv = 1\n", "rules = []\n"}) {
    log.clear();
    write_text_file(path(), text);
    EXPECT_TRUE(read_rules_toml(path()).empty()) << text;
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{line("info", "Firewall rules loaded from disk path=" + path().string() +
                                                         " count=0")}))
        << text;
  }
}

TEST_F(RulesStore, UnknownTopLevelKeysAreGoneAfterTheNextSave) {
  ASSERT_TRUE(save_rules_toml(path(), std::vector<UserRule>{rule("a", 1)}));
  write_text_file(path(), "owner = \"me\"\n" + read_text_file(path()));
  auto loaded = read_rules_toml(path());
  ASSERT_EQ(ids(loaded), std::vector<std::string>{"a"});
  ASSERT_TRUE(save_rules_toml(path(), loaded));
  EXPECT_EQ(read_text_file(path()).find("owner"), std::string::npos);
  ASSERT_TRUE(save_rules_toml(path(), std::vector<UserRule>{}));
  EXPECT_EQ(read_text_file(path()), *config::render_rules_toml({}));
  EXPECT_TRUE(read_rules_toml(path()).empty());
}

TEST_F(RulesStore, OneBadRuleTableRefusesTheWholeFile) {
  ASSERT_TRUE(save_rules_toml(path(), std::vector<UserRule>{rule("a", 1), rule("b", 2)}));
  std::string text = read_text_file(path());
  text.erase(text.rfind("priority = 2\n"), 13);
  write_text_file(path(), text);
  LogCapture log;
  EXPECT_TRUE(read_rules_toml(path()).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string head = line("warn", "rules.toml at " + path().string() + " is malformed (");
  EXPECT_TRUE(log.lines()[0].starts_with(head)) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("missing field `priority`"), std::string::npos) << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with("). Starting with empty ruleset.")) << log.lines()[0];
}

TEST_F(RulesStore, UnreadableOrNonUtf8FileIsAWarning) {
  write_text_file(path(), "rules = []\n# \xff\n");
  LogCapture log;
  EXPECT_TRUE(read_rules_toml(path()).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line("warn", "Could not read rules.toml (" + path().string() +
                                                                    "): stream did not contain valid UTF-8")}));
  fs::remove(path());
  fs::create_directory(path());
  log.clear();
  EXPECT_TRUE(read_rules_toml(path()).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line("warn", "Could not read rules.toml (" + path().string() +
                                                                    "): Is a directory")}));
}

TEST_F(RulesStore, FifoOrOversizedStoreIsAWarningNotAHang) {
  // A FIFO under the store's name would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  {
    LogCapture log;
    EXPECT_TRUE(read_rules_toml(path()).empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line(
                               "warn", "Could not read rules.toml (" + path().string() + "): not a regular file")}));
    EXPECT_EQ(crypto::verify_signed_file(path()), VerifyOutcome::Missing);
  }
  fs::remove(path());
  write_text_file(path(), "rules = []\n");
  fs::resize_file(path(), kRulesStoreMaxBytes + 1);  // sparse
  LogCapture log;
  EXPECT_TRUE(read_rules_toml(path()).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line("warn", "Could not read rules.toml (" + path().string() +
                                                                    "): file is larger than the 134217728-byte limit")}));
}

TEST_F(RulesStore, SaveLeavesOnlyTheStoreItsSignatureAndTheKey) {
  LogCapture log;
  ASSERT_TRUE(save_rules_toml(path(), std::vector<UserRule>{rule("a", 1)}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"policy-signing.key", "rules.toml", "rules.toml.sig"}));
  EXPECT_EQ(log.count(line("debug", "Firewall rules saved to disk path=" + path().string() + " count=1")), 1u);
}

TEST_F(RulesStore, InterruptedSaveAtEveryStepLeavesAStoreThatVerifies) {
  const std::vector<UserRule> old_rules{rule("old", 1)};
  const std::vector<UserRule> new_rules{rule("new", 1)};
  for (std::string_view step : {"write", "sign", "rename", "commit-signature"}) {
    ASSERT_TRUE(save_rules_toml(path(), old_rules)) << step;
    RulesSaveOptions crash;
    crash.proceed = [step](std::string_view s) { return s != step; };
    EXPECT_FALSE(save_rules_toml(path(), new_rules, crash)) << step;
    const bool renamed = step == "commit-signature";
    EXPECT_EQ(ids(read_rules_toml(path())), std::vector<std::string>{renamed ? "new" : "old"}) << step;
    EXPECT_EQ(crypto::verify_signed_file(path()), VerifyOutcome::Valid) << step;
  }
  // The folder's flush failing after the rename: the new store is in place
  // and checks, since its signature followed it.
  ASSERT_TRUE(save_rules_toml(path(), old_rules));
  RulesSaveOptions flush_fails;
  flush_fails.proceed = [](std::string_view s) { return s != "flush-folder"; };
  EXPECT_TRUE(save_rules_toml(path(), new_rules, flush_fails));
  EXPECT_EQ(ids(read_rules_toml(path())), std::vector<std::string>{"new"});
  EXPECT_EQ(crypto::verify_signed_file(path()), VerifyOutcome::Valid);
  EXPECT_FALSE(fs::exists(crypto::staged_sidecar_path(path())));
  // Crash between the store's write and its rename: the old store is intact
  // and the temporary holds the new text.
  ASSERT_TRUE(save_rules_toml(path(), old_rules));
  RulesSaveOptions crash;
  crash.proceed = [](std::string_view s) { return s != "rename"; };
  EXPECT_FALSE(save_rules_toml(path(), new_rules, crash));
  EXPECT_EQ(read_text_file(dir_ / "rules.toml.tmp"), *config::render_rules_toml(new_rules));
  EXPECT_EQ(read_text_file(path()), *config::render_rules_toml(old_rules));
  // The next full save tidies up.
  ASSERT_TRUE(save_rules_toml(path(), new_rules));
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.sig.tmp"));
}

// The invariant every interrupted save must keep: the store checks as signed
// and holds either the last completed version or the interrupted one.
void expect_valid_version(const fs::path& store, const std::string& completed, const std::string& interrupted,
                          const std::string& context) {
  EXPECT_EQ(crypto::verify_signed_file(store), VerifyOutcome::Valid) << context;
  const auto loaded = ids(read_rules_toml(store));
  ASSERT_EQ(loaded.size(), 1u) << context;
  EXPECT_TRUE(loaded[0] == completed || loaded[0] == interrupted)
      << context << ": found " << loaded[0] << ", expected " << completed << " or " << interrupted;
}

TEST_F(RulesStore, EverySequenceOfInterruptedSavesKeepsAValidStore) {
  // Each save is stopped at one of the steps, or runs to the end (""); every
  // sequence of three such saves follows a completed one.
  const std::vector<std::string_view> stops{"write", "sign", "rename", "commit-signature", ""};
  LogCapture quiet;
  for (std::string_view a : stops)
    for (std::string_view b : stops)
      for (std::string_view c : stops) {
        ScratchDir dir;
        const fs::path store = dir / "rules.toml";
        ASSERT_TRUE(save_rules_toml(store, std::vector<UserRule>{rule("v0", 1)}));
        std::string completed = "v0";
        int version = 0;
        for (std::string_view stop : {a, b, c}) {
          const std::string next = "v" + std::to_string(++version);
          RulesSaveOptions crash;
          crash.proceed = [stop](std::string_view s) { return s != stop; };
          const bool saved = save_rules_toml(store, std::vector<UserRule>{rule(next, 1)}, crash).has_value();
          EXPECT_EQ(saved, stop.empty());
          const std::string context = fmt::format("{}/{}/{} at {}", a, b, c, next);
          expect_valid_version(store, completed, next, context);
          if (saved) completed = next;
          // A save stopped after the store's rename leaves the new version in
          // place: it is the one later saves must keep valid.
          if (stop == "commit-signature") completed = next;
        }
      }
}

TEST_F(RulesStore, SavesKilledInsideEveryStepKeepAValidStore) {
  // A child saves version after version into one directory and reports each
  // start and completion through a pipe; the save hook kills it (SIGKILL, no
  // unwinding) before a chosen step of its first, second or third save, or
  // just after one completed. Each round starts on what the previous killed
  // child left behind.
  ASSERT_TRUE(save_rules_toml(path(), std::vector<UserRule>{rule("v0", 1)}));
  std::string completed = "v0";
  int next_version = 1;
  int staged_left = 0;     // kills that left a staged sidecar behind
  int store_tmp_left = 0;  // kills that left the store's temporary behind
  LogCapture quiet;
  int round = 0;
  for (int kill_in_save : {0, 1, 2})
    for (std::string_view kill_step : {"write", "sign", "rename", "commit-signature", ""}) {
      ++round;
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const int first = next_version;
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        for (int v = first;; ++v) {
          const bool last = v == first + kill_in_save;
          const std::string id = "v" + std::to_string(v);
          const std::string started = "s" + std::to_string(v) + "\n";
          if (::write(fds[1], started.data(), started.size()) < 0) ::_exit(2);
          RulesSaveOptions options;
          options.proceed = [&](std::string_view step) {
            if (last && step == kill_step) ::raise(SIGKILL);
            return true;
          };
          if (!save_rules_toml(path(), std::vector<UserRule>{rule(id, 1)}, options)) ::_exit(3);
          const std::string done = "d" + std::to_string(v) + "\n";
          if (::write(fds[1], done.data(), done.size()) < 0) ::_exit(2);
          if (last) ::raise(SIGKILL);
        }
      }
      ::close(fds[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const std::string context = fmt::format("round {} (save {}, step \"{}\")", round, kill_in_save, kill_step);
      ASSERT_TRUE(WIFSIGNALED(status)) << context << " status " << status;
      // Replay the child's reports: the last completed save and the one it was in.
      std::string reports;
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reports.append(buf, static_cast<std::size_t>(n));
      ::close(fds[0]);
      std::string interrupted = completed;
      int last = first;
      for (std::size_t pos = 0; pos < reports.size();) {
        const std::size_t end = reports.find('\n', pos);
        if (end == std::string::npos) break;
        const std::string version = reports.substr(pos + 1, end - pos - 1);
        if (reports[pos] == 'd') completed = "v" + version;
        if (reports[pos] == 's') interrupted = "v" + version;
        last = std::stoi(version);
        pos = end + 1;
      }
      EXPECT_EQ(last, first + kill_in_save) << context;
      if (interrupted == completed) interrupted = "none";
      staged_left += fs::exists(crypto::staged_sidecar_path(path())) ? 1 : 0;
      store_tmp_left += fs::exists(dir_ / "rules.toml.tmp") ? 1 : 0;
      expect_valid_version(path(), completed, interrupted, context);
      if (HasFatalFailure() || HasNonfatalFailure()) return;
      // The version found is the base of the next round.
      completed = ids(read_rules_toml(path())).front();
      next_version = last + 1;
    }
  // The kills landed inside saves, between their steps, not only between saves.
  EXPECT_GT(staged_left, 0);
  EXPECT_GT(store_tmp_left, 0);
}

// Rules that cannot be signed are not saved: the store and its signature
// stay as last signed, no temporary is left, and the error says why.
TEST_F(RulesStore, SigningFailureKeepsTheSignedStoreAndSaysSo) {
  ASSERT_TRUE(save_rules_toml(path(), std::vector<UserRule>{rule("a", 1)}));
  const std::string old_store = read_text_file(path());
  const std::string old_sidecar = read_text_file(dir_ / "rules.toml.sig");
  fs::rename(dir_ / "policy-signing.key", dir_ / "key-aside");
  fs::create_directory(dir_ / "policy-signing.key");  // present but unreadable
  const auto r = save_rules_toml(path(), std::vector<UserRule>{rule("b", 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "its ML-DSA-65 signature could not be written (the signed file on disk was kept): io error: Is a directory");
  EXPECT_EQ(read_text_file(path()), old_store);
  EXPECT_EQ(read_text_file(dir_ / "rules.toml.sig"), old_sidecar);
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.sig.tmp"));
  fs::remove(dir_ / "policy-signing.key");
  fs::rename(dir_ / "key-aside", dir_ / "policy-signing.key");
  EXPECT_EQ(crypto::verify_signed_file(path()), VerifyOutcome::Valid);
  ASSERT_TRUE(save_rules_toml(path(), std::vector<UserRule>{rule("b", 1)}));
  EXPECT_EQ(ids(read_rules_toml(path())), std::vector<std::string>{"b"});
  EXPECT_EQ(crypto::verify_signed_file(path()), VerifyOutcome::Valid);
}

TEST_F(RulesStore, FailedWritesNameTheirPaths) {
  auto r = save_rules_toml(dir_ / "absent" / "rules.toml", std::vector<UserRule>{rule("a", 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(),
            "Failed to write temporary rules file " + (dir_ / "absent" / "rules.toml.tmp").string());
  EXPECT_EQ(r.error().cause->os_code, ENOENT);

  fs::create_directories(path() / "occupied");  // a non-empty directory cannot be renamed over
  r = save_rules_toml(path(), std::vector<UserRule>{rule("a", 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "Failed to rename " + (dir_ / "rules.toml.tmp").string() + " → " + path().string());
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.tmp")) << "no temporary is left behind";
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.sig.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.sig"));
}

TEST_F(RulesStore, RuleWithARateAboveTheLimitIsDroppedAlone) {
  // The oversized rate fits a u64 but not the store (the largest TOML
  // integer); each form of rule, with good rules before and after it.
  struct Case {
    const char* form;
    std::string text;
  } cases[] = {
      {"tables",
       "[[rules]]\nid = \"a\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Block\"\nactive = true\npriority = 1\n\n"
       "[[rules]]\nid = \"fast\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Block\"\nactive = true\npriority = 2\n"
       "shape_rate_bps = 9223372036854775808\n\n"
       "[[rules]]\nid = \"b\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Block\"\nactive = true\npriority = 3\n"
       "shape_rate_bps = 9223372036854775807\n"},
      {"inline tables, hexadecimal",
       "rules = [{id = \"a\", name = \"n\", domain = \"\", rule_type = \"Block\", active = true, priority = 1},\n"
       "  {id = \"fast\", name = \"n\", domain = \"\", rule_type = \"Block\", active = true, priority = 2,"
       " shape_rate_bps = 0xffff_ffff_ffff_ffff},\n"
       "  {id = \"b\", name = \"n\", domain = \"\", rule_type = \"Block\", active = true, priority = 3}]\n"},
      {"positional",
       "rules = [[\"a\", \"n\", \"\", \"Block\", true, [\"10.0.0.0\", 8], [\"::1\", 128], [1, 2], [3, 4], \"Udp\", 1],\n"
       "  [\"fast\", \"n\", \"\", \"Block\", true, [\"10.0.0.0\", 8], [\"::1\", 128], [1, 2], [3, 4], \"Udp\", 2,"
       " \"/bin/x\", 5, 18_446_744_073_709_551_615],\n"
       "  [\"b\", \"n\", \"\", \"Block\", true, [\"10.0.0.0\", 8], [\"::1\", 128], [1, 2], [3, 4], \"Udp\", 3]]\n"},
  };
  for (const auto& c : cases) {
    write_text_file(path(), c.text);
    LogCapture log;
    EXPECT_EQ(ids(read_rules_toml(path())), (std::vector<std::string>{"a", "b"})) << c.form;
    EXPECT_EQ(log.count(line("warn", "dropping rule loaded from rules.toml: fails validation rule_id=fast reason="
                                      "shape_rate_bps is above 9223372036854775807 bytes per second, the largest "
                                      "rate the rules store can hold")),
              1u)
        << c.form;
  }
}

TEST_F(RulesStore, IntegersNoRuleCanHoldStillRefuseTheWholeFile) {
  // Wide integers are kept in the tree only for readers that can take them:
  // a signed field, a negative rate and a rate beyond 64 bits are refused
  // where they stand, and the store starts empty as for any malformed file.
  const std::string head = "[[rules]]\nid = \"a\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Block\"\nactive = true\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {head + "priority = 9223372036854775808\n", "invalid value: integer `9223372036854775808`, expected i32"},
      {head + "priority = 1\nshape_rate_bps = -9223372036854775809\n",
       "invalid value: integer `-9223372036854775809`, expected u64"},
      {head + "priority = 1\nshape_rate_bps = 18446744073709551616\n", "integer out of range"},
  };
  for (const auto& c : cases) {
    write_text_file(path(), c.text);
    LogCapture log;
    EXPECT_TRUE(read_rules_toml(path()).empty()) << c.text;
    ASSERT_EQ(log.lines().size(), 1u) << c.text;
    EXPECT_TRUE(log.lines()[0].starts_with(line("warn", "rules.toml at " + path().string() + " is malformed (")))
        << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(c.message), std::string::npos) << log.lines()[0];
  }
}

TEST_F(RulesStore, UnserialisableRuleTouchesNoFile) {
  UserRule big = rule("a", 1);
  big.shape_rate_bps = 18446744073709551615ull;  // beyond the largest TOML integer
  auto r = save_rules_toml(path(), std::vector<UserRule>{big});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "Failed to serialise rules to TOML");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace quarnel::persist::rules_store_test
