// Every command that adds to a store, called by eight threads at once (as the
// window's command workers call them): each of the 200 calls is told it
// succeeded, so each of the 200 entries must be in the store afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/intelligence/intel_restore.h"
#include "commands/dispatcher.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "fake_host.h"
#include "state/data_dir.h"
#include "state/desktop_stores.h"
#include "state/rule_store.h"

namespace quarnel::commands::concurrent_writers_test {
namespace {

using testing::FakeHost;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 25;
constexpr int kCalls = kThreads * kCallsPerThread;

std::string args_of(const nlohmann::json& args) { return nlohmann::json{{"args", args}}.dump(); }

struct WriterCase {
  std::string command;
  // The payload of call `n` (0 to 199); every call adds a distinct entry.
  std::function<std::string(int n)> payload;
  // The entries in the store afterwards (on disk where the command writes a
  // file; what the host was last handed where the host owns the write).
  std::function<std::size_t(FakeHost&)> stored;
  // The handler keeps its store's read, change and write one step by itself,
  // so it must hold even when called past the dispatcher.
  bool own_lock = false;
};

std::size_t on_disk_or_zero(std::size_t n, bool ok) { return ok ? n : 0; }

std::vector<WriterCase> writer_cases() {
  return {
      {"add_custom_indicator", [](int n) { return args_of({{"indicator", "ioc" + std::to_string(n) + ".example"}}); },
       [](FakeHost&) {
         auto read = bridge::read_custom_indicators_strict(*state::custom_indicators_path());
         return on_disk_or_zero(read ? read->size() : 0, read.has_value());
       },
       true},
      {"register_feed",
       [](int n) { return args_of({{"name", "feed-" + std::to_string(n)}, {"url", "https://feeds.example/" + std::to_string(n)}, {"format", "ip_list"}}); },
       [](FakeHost&) {
         auto read = bridge::read_custom_feeds_stored(*state::custom_feeds_path());
         return on_disk_or_zero(read ? read->size() : 0, read.has_value());
       },
       true},
      {"save_detection_override",
       [](int n) { return args_of({{"override_", {{"rule_id", "rule-" + std::to_string(n)}, {"disabled", true}, {"updated_at", n}}}}); },
       [](FakeHost&) {
         auto read = state::load_detection_overrides();
         return read && *read ? (*read)->size() : 0;
       },
       true},
      {"webhooks_set_config",
       [](int n) {
         return args_of({{"id", "hook-" + std::to_string(n)},
                         {"config", {{"url", "https://hooks.example/" + std::to_string(n)}, {"enabled", false}, {"auth_header", ""}, {"event_filter", "all"}, {"batch_size", 10}}}});
       },
       [](FakeHost&) {
         auto read = state::load_webhooks();
         return read && *read ? (*read)->size() : 0;
       },
       true},
      {"append_user_blocklist", [](int n) { return args_of({{"domain", "block" + std::to_string(n) + ".example"}}); },
       [](FakeHost&) {
         auto read = state::load_dns_lists();
         return read && *read ? (*read)->user_blocklist.size() : 0;
       },
       true},
      {"append_dns_allowlist", [](int n) { return args_of({{"domain", "allow" + std::to_string(n) + ".example"}}); },
       [](FakeHost&) {
         auto read = state::load_dns_lists();
         return read && *read ? (*read)->dns_allowlist.size() : 0;
       },
       true},
      // The host writes the rule store from the list it is handed: the last
      // list handed over must hold every rule.
      {"add_rule",
       [](int n) {
         state::AppUserRule r;
         r.id = "r-" + std::to_string(n);
         r.name = "rule " + r.id;
         r.rule_type = "Block";
         r.process_path = "C:\\Apps\\app" + std::to_string(n) + ".exe";
         r.priority = static_cast<std::uint32_t>(n);
         const std::string list = state::serialize_user_rules(std::span<const state::AppUserRule>(&r, 1));
         return R"({"args":{"rule":)" + list.substr(1, list.size() - 2) + "}}";
       },
       [](FakeHost& host) { return host.rule_commits.empty() ? std::size_t{0} : host.rule_commits.back().size(); }},
  };
}

class ConcurrentWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_scratch_stores(env_, scratch_.path());
    ASSERT_TRUE(state::ensure_data_dir());
  }
  // Each command starts from empty stores.
  static void clear_stores() {
    const auto dir = *state::ensure_data_dir();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
  }

  // Runs the 200 calls on eight threads; answers the calls that failed.
  static std::vector<std::string> hammer(const std::function<CommandAnswer(int)>& one) {
    std::vector<std::vector<std::string>> failures(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCallsPerThread; ++i) {
            const int n = t * kCallsPerThread + i;
            if (auto answer = one(n); !answer) failures[t].push_back(std::to_string(n) + ": " + answer.error());
          }
        });
      }
    }
    std::vector<std::string> all;
    for (auto& f : failures) all.insert(all.end(), f.begin(), f.end());
    return all;
  }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
};

TEST_F(ConcurrentWriters, EveryWriteOfEightThreadsThroughTheDispatcherIsStored) {
  for (const auto& c : writer_cases()) {
    SCOPED_TRACE(c.command);
    FakeHost host;
    const auto failed = hammer([&](int n) { return host.call(c.command, c.payload(n)); });
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_EQ(c.stored(host), static_cast<std::size_t>(kCalls));
    clear_stores();
  }
}

TEST_F(ConcurrentWriters, StoresKeepTheirReadChangeWriteOneStepPastTheDispatcher) {
  for (const auto& c : writer_cases()) {
    if (!c.own_lock) continue;
    SCOPED_TRACE(c.command);
    FakeHost host;
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    ASSERT_NE(spec->handler, nullptr);
    const auto failed = hammer([&](int n) {
      // The value of "args", as the dispatcher hands it to the handler.
      const std::string value = nlohmann::json::parse(c.payload(n))["args"].dump();
      return spec->handler(host, Invocation{spec->name, value});
    });
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_EQ(c.stored(host), static_cast<std::size_t>(kCalls));
    clear_stores();
  }
}

}  // namespace
}  // namespace quarnel::commands::concurrent_writers_test
