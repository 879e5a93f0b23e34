#include "state/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "common/testing/small_disk.h"
#include "crypto/policy_store.h"
#include "state/data_dir.h"

namespace quarnel::state {
namespace {
namespace fs = std::filesystem;
using common::testing::read_text_file;
using common::testing::write_text_file;

constexpr std::string_view kDefaultFile = R"({
  "version": 1,
  "saved_at_ms": 1700000000000,
  "settings": {
    "dns_provider": "system",
    "dns_profile_id": "system",
    "dns_dot_servers": [],
    "dns_doq_servers": [],
    "dns_doh_servers": [],
    "log_level": "info",
    "conflict_policy": "first-match",
    "bypass_prevention_enabled": true,
    "bypass_allowlist": [],
    "ioc_auto_block_enabled": false,
    "persistent_blocks_enabled": true,
    "deep_inspection_enabled": false,
    "terminate_on_block_enabled": false,
    "capture_all_ip_enabled": false,
    "capture_loopback_enabled": false
  },
  "active_profile_id": null
})";

// A settings body with the seven required keys and whatever `extra` adds.
std::string file_with(std::string_view version, std::string_view extra_settings, std::string_view extra_top = "") {
  return std::string(R"({"version":)") + std::string(version) +
         R"(,"saved_at_ms":5,"settings":{"dns_provider":"doh","dns_profile_id":"cf","dns_dot_servers":[],)"
         R"("dns_doq_servers":[],"dns_doh_servers":["https://1.1.1.1/dns-query"],"log_level":"warn",)"
         R"("conflict_policy":"most-specific")" +
         std::string(extra_settings) + "}" + std::string(extra_top) + "}";
}

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ProgramData", scratch_.path().string());
    set_data_dir_owner(std::nullopt);
    // The process logger's level is what an absent log-tail hook reads and sets.
    saved_level_ = common::Logger::instance().min_level();
  }
  void TearDown() override { common::Logger::instance().set_min_level(saved_level_); }
  fs::path file() const { return scratch_ / "Quarnel" / "settings.json"; }
  // A file written by hand: no signature.
  void put(std::string_view text) {
    ASSERT_TRUE(ensure_data_dir());
    write_text_file(file(), text);
    fs::remove(crypto::sidecar_path(file()));
  }
  std::string load_error() {
    auto r = load_shell_settings();
    return r ? std::string("<loaded>") : r.error().text();
  }
  // Hooks whose log tail is a plain byte starting at info.
  SettingsCommitHooks tail_hooks() {
    SettingsCommitHooks h;
    h.log_tail_level = [this] { return tail_; };
    h.set_log_tail_level = [this](std::uint8_t l) { tail_ = l; };
    return h;
  }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  common::ManualClock clock_;
  common::LogLevel saved_level_{};
  std::uint8_t tail_ = 2;
};

TEST_F(SettingsStore, DefaultCommitWritesThePrettyFileByteForByteAndSignsIt) {
  commit_shell_settings(tail_hooks(), default_engine_settings(), std::nullopt, clock_);
  const std::string text = read_text_file(file());
  EXPECT_EQ(text, kDefaultFile);
  EXPECT_EQ(crypto::verify_store_signature(file(), crypto::StoreKind::SettingsStore, common::as_bytes(text)),
            crypto::VerifyOutcome::Valid);
  // Signed in the settings domain only.
  EXPECT_EQ(crypto::verify_store_signature(file(), crypto::StoreKind::RulesStore, common::as_bytes(text)),
            crypto::VerifyOutcome::Invalid);
  auto loaded = load_shell_settings();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, (OnDiskSettings{1, 1700000000000, default_engine_settings(), std::nullopt}));
  // Nothing but the store, its signature and the signing key is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"policy-signing.key", "settings.json", "settings.json.sig"}));
  EXPECT_EQ(common::testing::file_mode(file().parent_path() / "policy-signing.key"), 0600u);
}

TEST_F(SettingsStore, ACommittedRecordReloadsWhole) {
  EngineSettings s;
  s.dns_provider = "dot";
  s.dns_dot_servers = {"dns.quad9.net", "one.one.one.one"};
  s.bypass_allowlist = {"chrome.exe"};
  s.capture_loopback_enabled = true;
  s.persistent_blocks_enabled = false;
  commit_shell_settings(tail_hooks(), s, "gaming", clock_);
  auto loaded = load_shell_settings();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->settings, s);
  EXPECT_EQ((*loaded)->active_profile_id, "gaming");
}

TEST_F(SettingsStore, LoadOutcomes) {
  EXPECT_EQ(load_shell_settings(), LoadedSettings(std::optional<OnDiskSettings>{}));  // no file: nothing

  put(file_with("1", ""));
  auto minimal = load_shell_settings();
  ASSERT_TRUE(minimal && *minimal);
  const EngineSettings& m = (*minimal)->settings;
  EXPECT_TRUE(m.bypass_prevention_enabled);
  EXPECT_TRUE(m.persistent_blocks_enabled);
  EXPECT_FALSE(m.ioc_auto_block_enabled || m.deep_inspection_enabled || m.terminate_on_block_enabled ||
               m.capture_all_ip_enabled || m.capture_loopback_enabled);
  EXPECT_TRUE(m.bypass_allowlist.empty());
  EXPECT_EQ(m.dns_doh_servers, std::vector<std::string>{"https://1.1.1.1/dns-query"});
  EXPECT_FALSE((*minimal)->active_profile_id);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {file_with("0", ""), "unsupported rules.json version: 0"},
      {R"({"version":1,"saved_at_ms":5,"settings":{"dns_provider":"system","dns_profile_id":"system",)"
       R"("dns_dot_servers":[],"dns_doq_servers":[],"dns_doh_servers":[],"conflict_policy":"first-match"}})",
       "json error: missing field `log_level` at line 1 column 186"},
      {file_with("1", R"(,"log_level":"info")"), "json error: duplicate field `log_level` at line 1 column 238"},
      {file_with("1", R"(,"ioc_auto_block_enabled":"yes")"),
       "json error: invalid type: string \"yes\", expected a boolean at line 1 column 257"},
      {file_with("1", "", R"(,"version":1)"), "json error: duplicate field `version` at line 1 column 237"},
      {file_with("1", "") + " x", "json error: trailing characters at line 1 column 230"},
      {R"({"version":1,"settings":{}})", "json error: missing field `dns_provider` at line 1 column 26"},
      {R"({"version":1,"saved_at_ms":-1})", "json error: invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"version":1,"saved_at_ms":1,"settings":{}} )", "json error: missing field `dns_provider` at line 1 column 42"},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(load_error(), c.error) << c.text;
  }
}

TEST_F(SettingsStore, UnknownKeysAndNewerVersionsLoadAndTheNextCommitWritesVersionOne) {
  put(file_with("2", R"(,"future_switch":{"a":[1,2]})", R"(,"active_profile_id":"work","later":true)"));
  common::testing::LogCapture logs;
  auto loaded = load_shell_settings();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->version, 2u);
  EXPECT_EQ((*loaded)->active_profile_id, "work");
  EXPECT_EQ(logs.count("[persist] warn: settings.json version 2 > current 1 — loading v1 subset; will downgrade on "
                       "next save"),
            1u);
  commit_shell_settings(tail_hooks(), (*loaded)->settings, (*loaded)->active_profile_id, clock_);
  const std::string text = read_text_file(file());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n")) << text;
  EXPECT_EQ(text.find("future_switch"), std::string::npos);

  // The array form of the record is read too.
  put(R"({"version":1,"saved_at_ms":1,"settings":["doq","p",[],["dns.adguard.com"],[],"debug","first-match",false]})");
  auto positional = load_shell_settings();
  ASSERT_TRUE(positional && *positional) << (positional ? "" : positional.error().text());
  EXPECT_EQ((*positional)->settings.dns_doq_servers, std::vector<std::string>{"dns.adguard.com"});
  EXPECT_FALSE((*positional)->settings.bypass_prevention_enabled);
  EXPECT_TRUE((*positional)->settings.persistent_blocks_enabled);
}

TEST_F(SettingsStore, AFileThatFailsItsSignatureIsRefused) {
  EngineSettings s;
  s.log_level = "debug";
  commit_shell_settings(tail_hooks(), s, std::nullopt, clock_);
  std::string text = read_text_file(file());
  text.replace(text.find("\"debug\""), 7, "\"trace\"");
  write_text_file(file(), text);
  common::testing::LogCapture logs;
  EXPECT_EQ(load_error(), "signature mismatch: settings.json");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[persist] error: settings.json ML-DSA-65 signature MISMATCH — "
                                                   "settings may have been modified outside Quarnel (path: " +
                                                   file().string() + ")"});
  // Without its signature the file is accepted, but the load says so at warn
  // level and hands the set-up its alert.
  fs::remove(crypto::sidecar_path(file()));
  logs.clear();
  std::optional<std::string> alert;
  auto unsigned_file = load_shell_settings(alert);
  ASSERT_TRUE(unsigned_file && *unsigned_file);
  EXPECT_EQ((*unsigned_file)->settings.log_level, "trace");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[persist] warn: settings.json has no signature — loaded unsigned; "
                                                   "a change made outside Quarnel would go unnoticed (path: " +
                                                   file().string() + ")"});
  EXPECT_EQ(alert, std::string(kSettingsUnsignedAlert));
  // A signed file raises nothing.
  commit_shell_settings(tail_hooks(), default_engine_settings(), std::nullopt, clock_);
  alert.reset();
  ASSERT_TRUE(load_shell_settings(alert));
  EXPECT_FALSE(alert);
}

TEST_F(SettingsStore, ACrashBetweenTheRenamesLeavesAFileThatStillChecks) {
  commit_shell_settings(tail_hooks(), default_engine_settings(), std::nullopt, clock_);
  // Emulate a save stopped after the store's rename: the new signature is
  // still staged, the old one in place.
  EngineSettings next;
  next.log_level = "error";
  const std::string text = render_on_disk_settings({1, 9, next, std::nullopt});
  ASSERT_TRUE(crypto::stage_store_signature(file(), crypto::StoreKind::SettingsStore, common::as_bytes(text)));
  write_text_file(file(), text);
  auto loaded = load_shell_settings();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text());
  EXPECT_EQ((*loaded)->settings.log_level, "error");
}

// Settings that cannot be signed (the key cannot be read) are not written:
// the last signed file and its signature stay, the commit says why, and the
// next load finds them signed.
TEST_F(SettingsStore, ASigningFailureKeepsTheLastSignedSettings) {
  commit_shell_settings(tail_hooks(), default_engine_settings(), std::nullopt, clock_);
  const std::string saved = read_text_file(file());
  const std::string signature = read_text_file(crypto::sidecar_path(file()));
  // A signing key that cannot be read is never replaced, so signing fails.
  const fs::path key = file().parent_path() / "policy-signing.key";
  fs::rename(key, scratch_ / "key-aside");
  fs::create_directory(key);
  EngineSettings s;
  s.conflict_policy = "most-specific";
  common::testing::LogCapture logs;
  const auto unsaved = commit_shell_settings(tail_hooks(), s, std::nullopt, clock_);
  ASSERT_TRUE(unsaved.has_value());
  EXPECT_TRUE(unsaved->starts_with("settings.json could not be written: its ML-DSA-65 signature could not be written "
                                   "(the signed file on disk was kept): io error: "))
      << *unsaved;
  ASSERT_EQ(logs.matching("[persist] error: save_shell_settings failed (its ML-DSA-65 signature").size(), 1u);
  EXPECT_EQ(read_text_file(file()), saved);
  EXPECT_EQ(read_text_file(crypto::sidecar_path(file())), signature);
  EXPECT_FALSE(fs::exists(crypto::staged_sidecar_path(file())));
  fs::remove(key);
  fs::rename(scratch_ / "key-aside", key);
  std::optional<std::string> alert;
  auto loaded = load_shell_settings(alert);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->settings.conflict_policy, default_engine_settings().conflict_policy);
  EXPECT_FALSE(alert);
}

TEST_F(SettingsStore, AFailedSaveLeavesNoTemporaryBehind) {
  ASSERT_TRUE(ensure_data_dir());
  // The store's name taken by a directory: the new signature is staged, then
  // the rename of the store fails.
  fs::create_directories(file() / "occupied");
  common::testing::LogCapture logs;
  commit_shell_settings(tail_hooks(), default_engine_settings(), std::nullopt, clock_);
  ASSERT_EQ(logs.matching("[persist] error: save_shell_settings failed (io error: ").size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"policy-signing.key", "settings.json"}));
}

TEST_F(SettingsStore, AStoreThatIsNotARegularFileKeepsTheReason) {
  ASSERT_TRUE(ensure_data_dir());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_error(), "io error: not a regular file");
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load_error(), "io error: Is a directory");
}

TEST_F(SettingsStore, WithoutADataDirectoryTheCommitStillRunsItsOtherSteps) {
  const fs::path blocker = scratch_ / "Quarnel";
  write_text_file(blocker, "not a directory");
  EXPECT_EQ(load_error(), "could not resolve app-data dir: " + blocker.string() + " is not a directory");
  std::vector<std::string> events;
  int pushes = 0;
  SettingsCommitHooks hooks = tail_hooks();
  hooks.push_settings_to_engine = [&](const EngineSettings&) { ++pushes; };
  hooks.emit = [&](std::string_view name, const std::string& payload) { events.push_back(std::string(name) + payload); };
  common::testing::LogCapture logs;
  commit_shell_settings(hooks, default_engine_settings(), std::nullopt, clock_);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[persist] error: save_shell_settings failed (could not resolve "
                                                   "app-data dir: " + blocker.string() +
                                                   " is not a directory); settings will not survive restart"});
  EXPECT_EQ(pushes, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("settings-changed{\"settings\":{\"dns_provider\":\"system\""));
}

// A linked data folder is refused, and the error says which link, as the
// rule store's does; nothing is read or written through it.
TEST_F(SettingsStore, ALinkedDataFolderIsRefusedWithItsReason) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, scratch_ / "Quarnel");
  EXPECT_EQ(load_error(), "could not resolve app-data dir: " + (scratch_ / "Quarnel").string() + " is a symbolic link");
  common::testing::LogCapture logs;
  commit_shell_settings(tail_hooks(), default_engine_settings(), std::nullopt, clock_);
  EXPECT_EQ(logs.matching("[persist] error: save_shell_settings failed (could not resolve app-data dir: " +
                          (scratch_ / "Quarnel").string() + " is a symbolic link)")
                .size(),
            1u)
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SettingsStore, LogLevelStepRunsOnlyWhenTheLevelChanges) {
  SettingsCommitHooks hooks = tail_hooks();
  std::vector<std::string> filters;
  bool engine_alive = false;
  hooks.replace_engine_log_filter = [&](std::string_view level) {
    if (engine_alive) filters.emplace_back(level);
    return engine_alive;
  };
  common::testing::LogCapture logs;
  EngineSettings s;
  commit_shell_settings(hooks, s, std::nullopt, clock_);  // info == info: nothing
  EXPECT_TRUE(logs.matching("[settings]").empty());

  s.log_level = "WARN";
  commit_shell_settings(hooks, s, std::nullopt, clock_);
  EXPECT_EQ(logs.matching("[settings]"),
            std::vector<std::string>{"[settings] info: log level → 'WARN' (ring floor applied; engine tracing not "
                                     "running — filter applies at next engine start)"});
  EXPECT_EQ(tail_, 3);

  logs.clear();
  engine_alive = true;
  s.log_level = "debug";
  commit_shell_settings(hooks, s, std::nullopt, clock_);
  EXPECT_EQ(logs.matching("[settings]"), std::vector<std::string>{"[settings] info: log level → 'debug' (applied to "
                                                                  "live engine tracing + ring floor)"});
  EXPECT_EQ(filters, std::vector<std::string>{"debug"});
  EXPECT_EQ(tail_, 1);

  EXPECT_EQ(parse_log_level("Error"), 4);
  EXPECT_EQ(parse_log_level("warning"), 0);
  EXPECT_EQ(parse_log_level(""), 0);
}

TEST_F(SettingsStore, WithoutATailHookTheProcessLoggerFollowsTheLevel) {
  common::Logger::instance().set_min_level(common::LogLevel::Info);
  EngineSettings s;
  s.log_level = "error";
  commit_shell_settings({}, s, std::nullopt, clock_);
  EXPECT_EQ(common::Logger::instance().min_level(), common::LogLevel::Error);
}

TEST_F(SettingsStore, LiteDnsProxyGetsTheServersOfItsTransport) {
  EngineSettings s;
  s.dns_dot_servers = {"dot.example"};
  s.dns_doh_servers = {"https://doh.example/dns-query"};
  s.dns_doq_servers = {"doq.example"};
  s.dns_profile_id = "p1";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"system", {}}, {"dot", {"dot.example"}}, {"doh", {"https://doh.example/dns-query"}}, {"doq", {"doq.example"}},
      {"DoT", {}}};
  for (const auto& [provider, servers] : cases) {
    s.dns_provider = provider;
    EXPECT_EQ(lite_dns_provider_status(s), (LiteDnsProviderStatus{provider, servers, "p1"})) << provider;
  }

  SettingsCommitHooks hooks = tail_hooks();
  std::optional<LiteDnsProviderStatus> swapped;
  bool running = false;
  hooks.hot_swap_lite_dns = [&](const EngineSettings&, const LiteDnsProviderStatus& status) {
    if (running) swapped = status;
    return running;
  };
  common::testing::LogCapture logs;
  s.dns_provider = "dot";
  commit_shell_settings(hooks, s, std::nullopt, clock_);
  EXPECT_TRUE(logs.matching("[dns-proxy-lite]").empty());
  running = true;
  commit_shell_settings(hooks, s, std::nullopt, clock_);
  EXPECT_EQ(logs.matching("[dns-proxy-lite]"),
            std::vector<std::string>{"[dns-proxy-lite] info: resolver hot-swapped (transport=dot, profile=p1)"});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->provider_servers, std::vector<std::string>{"dot.example"});
}

TEST_F(SettingsStore, SettingsChangedPayloadIsCompactInKeyOrder) {
  EngineSettings s;
  s.bypass_allowlist = {"a.exe", "b\"c.exe"};
  EXPECT_EQ(settings_changed_payload(s, "p"),
            R"({"settings":{"dns_provider":"system","dns_profile_id":"system","dns_dot_servers":[],)"
            R"("dns_doq_servers":[],"dns_doh_servers":[],"log_level":"info","conflict_policy":"first-match",)"
            R"("bypass_prevention_enabled":true,"bypass_allowlist":["a.exe","b\"c.exe"],"ioc_auto_block_enabled":false,)"
            R"("persistent_blocks_enabled":true,"deep_inspection_enabled":false,"terminate_on_block_enabled":false,)"
            R"("capture_all_ip_enabled":false,"capture_loopback_enabled":false},"active_profile_id":"p"})");
  common::JsonWriter out;
  serialize_engine_settings(s, out);
  auto back = deserialize_engine_settings(out.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST_F(SettingsStore, SwitchesAreMirroredIntoTheirMarkers) {
  const fs::path dir = scratch_ / "Quarnel";
  EngineSettings s;  // deep inspection off, every capture switch off
  ASSERT_TRUE(mirror_settings_markers(s));
  EXPECT_EQ(read_text_file(dir / "deep-inspection-disabled"), "deep inspection disabled by the user (Settings)\n");
  for (const char* name : {"capture-terminate-on-block-enabled", "capture-all-ip-enabled", "capture-loopback-enabled"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;

  s.deep_inspection_enabled = true;
  s.terminate_on_block_enabled = true;
  s.capture_loopback_enabled = true;
  ASSERT_TRUE(mirror_settings_markers(s));
  EXPECT_FALSE(fs::exists(dir / "deep-inspection-disabled"));
  EXPECT_EQ(read_text_file(dir / "capture-terminate-on-block-enabled"), "enabled by the user (Settings)\n");
  EXPECT_FALSE(fs::exists(dir / "capture-all-ip-enabled"));
  EXPECT_EQ(read_text_file(dir / "capture-loopback-enabled"), "enabled by the user (Settings)\n");
}

TEST_F(SettingsStore, ConcurrentCommitsLeaveOneSignedFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      EngineSettings s;
      s.dns_profile_id = "profile-" + std::to_string(t);
      for (int i = 0; i < 3; ++i) commit_shell_settings(tail_hooks(), s, std::nullopt, clock_);
    });
  for (auto& th : threads) th.join();
  const std::string text = read_text_file(file());
  EXPECT_EQ(crypto::verify_store_signature(file(), crypto::StoreKind::SettingsStore, common::as_bytes(text)),
            crypto::VerifyOutcome::Valid);
  auto loaded = load_shell_settings();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->settings.dns_profile_id.starts_with("profile-"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

// The data directory on a file system that is full: the commit says the
// file was not written (the settings still reach the engine and the log
// tail), the file and its signature stay as they were, and a load sees the
// last saved settings; with room again the same commit is saved.
TEST_F(SettingsStore, ACommitOnAFullDiskSaysSoAndTheDiskKeepsTheLastSavedSettings) {
  fs::create_directories(scratch_ / "disk");
  auto disk = common::testing::SmallDisk::mount(scratch_ / "disk", 512 * 1024);
  if (!disk) GTEST_SKIP() << "no small file system here: " << disk.error();
  env_.set("ProgramData", (scratch_ / "disk").string());
  const fs::path path = scratch_ / "disk" / "Quarnel" / "settings.json";
  ASSERT_EQ(commit_shell_settings(tail_hooks(), default_engine_settings(), std::nullopt, clock_), std::nullopt);
  const std::string saved = read_text_file(path);
  const std::string signature = read_text_file(crypto::sidecar_path(path));

  EngineSettings changed = default_engine_settings();
  changed.log_level = "debug";
  std::vector<std::string> pushed;
  SettingsCommitHooks hooks = tail_hooks();
  hooks.push_settings_to_engine = [&](const EngineSettings& s) { pushed.push_back(s.log_level); };
  (*disk)->fill();
  EXPECT_EQ(commit_shell_settings(hooks, changed, "gaming", clock_),
            "settings.json could not be written: io error: No space left on device");
  EXPECT_EQ(pushed, std::vector<std::string>{"debug"});
  EXPECT_EQ(tail_, 1) << "the log tail follows the live settings";
  EXPECT_EQ(read_text_file(path), saved);
  EXPECT_EQ(read_text_file(crypto::sidecar_path(path)), signature);
  EXPECT_FALSE(fs::exists(crypto::staged_sidecar_path(path)));
  auto loaded = load_shell_settings();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text());
  EXPECT_EQ((*loaded)->settings.log_level, "info");
  EXPECT_EQ((*loaded)->active_profile_id, std::nullopt);

  (*disk)->free();
  EXPECT_EQ(commit_shell_settings(hooks, changed, "gaming", clock_), std::nullopt);
  loaded = load_shell_settings();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->settings.log_level, "debug");
  EXPECT_EQ((*loaded)->active_profile_id, "gaming");
}

}  // namespace
}  // namespace quarnel::state
