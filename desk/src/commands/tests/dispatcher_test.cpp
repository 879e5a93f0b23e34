#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <set>
#include <thread>
#include <string>

#include <fmt/format.h>

#include "dns_lists_dir.h"
#include "commands/command_json.h"
#include "commands/rule_commands.h"
#include "common/testing/eventually.h"
#include "fake_host.h"
#include "os/file_dialog.h"
#include "state/command_args.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

// The tests whose commands succeed save the DNS lists: into a data
// directory of their own, never the system's.
class DispatchSaving : public testing::DnsListsDirTest {};

TEST(CommandTable, HoldsOneHundredThirtyDistinctNamesInOrder) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 130u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const CommandSpec& a, const CommandSpec& b) { return a.name < b.name; }));
  std::set<std::string_view> names;
  for (const auto& spec : table) names.insert(spec.name);
  EXPECT_EQ(names.size(), 130u);
  for (const auto& spec : table) EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
}

// What a caller sees of a command's declared key: without it the call is
// refused, before anything runs, with a message that names the key; a
// command that runs as a task gives that answer from its task.
TEST(Dispatch, EveryCommandThatReadsAKeyRefusesAPayloadWithoutItNamingTheKey) {
  std::size_t keyed = 0;
  for (const auto& spec : command_table()) {
    if (spec.key == ArgKey::none) continue;
    ++keyed;
    FakeHost host(/*inline_tasks=*/true);
    const std::string name(spec.name);
    const std::string key(arg_key_name(spec.key));
    EXPECT_EQ(host.call(name, R"({"other":{}})"),
              std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                          name, name, key)));
    EXPECT_EQ(host.spawned, spec.mode == CommandMode::async ? 1 : 0) << name;
    EXPECT_TRUE(host.rule_commits.empty() && host.settings_commits.empty()) << name << " changed something";
  }
  EXPECT_GT(keyed, 0u);
}

// Commands that wait on the network or on a long computation never hold
// the caller: they answer from a task of their own.
TEST(Dispatch, SlowCommandsAnswerFromATask) {
  for (const char* name : {"check_update", "install_verified_update", "refresh_blocklist",
                           "refresh_blocklist_categories", "get_signature_info", "engine_explain", "get_rule_hits"}) {
    FakeHost host(/*inline_tasks=*/true);
    (void)host.call(name);
    EXPECT_EQ(host.spawned, 1) << name;
  }
}

TEST(Dispatch, ThePlainKeyIsReadInsteadOfArgs) {
  FakeHost host;
  // get_geo_info reads `ip`: an `args` record does not stand in for it.
  EXPECT_EQ(host.call("get_geo_info", R"({"args":{"ip":"192.0.2.1"}})"),
            std::unexpected(std::string(
                "invalid args `ip` for command `get_geo_info`: command get_geo_info missing required key ip")));
  // get_rules reads nothing: any payload will do.
  EXPECT_EQ(host.call("get_rules", R"({"args":7,"ip":null})"), CommandAnswer("[]"));
}

TEST(Dispatch, UnknownNamesAreDeclinedAndNamedInTheRejection) {
  FakeHost host;
  bool replied = false;
  EXPECT_FALSE(dispatch(host, "Get_status", "{}", [&](CommandAnswer) { replied = true; }));
  EXPECT_FALSE(replied);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Get_status", "Command Get_status not found"},
      {"get_status ", "Command get_status  not found"},
      {"", "Command  not found"},
      {"GET_RULES", "Command GET_RULES not found"}};
  for (const auto& [name, text] : cases) EXPECT_EQ(host.call(name), std::unexpected(text)) << name;
}

TEST(Dispatch, MissingKeysAreRefusedBeforeTheCommandRuns) {
  FakeHost host;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get_engine_log_tail",
       "invalid args `args` for command `get_engine_log_tail`: command get_engine_log_tail missing required key args"},
      {"append_user_blocklist",
       "invalid args `args` for command `append_user_blocklist`: command append_user_blocklist missing required key "
       "args"},
      {"get_geo_info", "invalid args `ip` for command `get_geo_info`: command get_geo_info missing required key ip"},
      {"set_prompt_mode",
       "invalid args `interactive` for command `set_prompt_mode`: command set_prompt_mode missing required key "
       "interactive"},
      {"set_app_zoom", "invalid args `factor` for command `set_app_zoom`: command set_app_zoom missing required key "
                       "factor"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(host.call(name, "{}"), std::unexpected(text)) << name;
    // Another key does not stand in for the declared one.
    EXPECT_EQ(host.call(name, R"({"arg":{}})"), std::unexpected(text)) << name;
  }
  EXPECT_TRUE(host.shell.user_blocklist.empty());
}

TEST(Dispatch, RecordErrorsCarryTheReadersMessage) {
  FakeHost host;
  EXPECT_EQ(host.call("append_user_blocklist", R"({"args":{}})"),
            std::unexpected(std::string("invalid args `args` for command `append_user_blocklist`: missing field `domain`")));
  auto twice = host.call("append_user_blocklist", R"({"args":{"domain":"a.com","domain":"b.com"}})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().starts_with(
      "invalid args `args` for command `append_user_blocklist`: duplicate field `domain`"))
      << twice.error();
  auto wrong = host.call("append_user_blocklist", R"({"args":{"domain":7}})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().starts_with("invalid args `args` for command `append_user_blocklist`: invalid type"))
      << wrong.error();
  EXPECT_TRUE(host.shell.user_blocklist.empty());
  EXPECT_TRUE(host.engine_blocklists.empty());
}

TEST_F(DispatchSaving, ADeclaredKeyGivenTwiceIsRefusedAsADuplicateField) {
  FakeHost host;
  for (const char* payload : {R"({"args":{"domain":"a.com"},"args":{"domain":"b.com"}})",
                              R"({"args":{"domain":"a.com"},"z":1,"args":7})"}) {
    auto answer = host.call("append_user_blocklist", payload);
    ASSERT_FALSE(answer.has_value()) << payload;
    EXPECT_TRUE(answer.error().starts_with(
        "invalid args `args` for command `append_user_blocklist`: duplicate field `args` at line 1 column "))
        << answer.error();
  }
  EXPECT_TRUE(host.shell.user_blocklist.empty());
  // Another key twice is none of the command's business.
  EXPECT_EQ(host.call("append_user_blocklist", R"({"z":1,"args":{"domain":"a.com"},"z":2})"),
            CommandAnswer(R"(["a.com"])"));
  EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST(Dispatch, UnknownRecordFieldsAndOtherPayloadKeysAreIgnored) {
  FakeHost host;
  host.ready = false;
  EXPECT_EQ(host.call("append_user_blocklist", R"({"ip":"x","args":{"note":[1,{"a":2}],"domain":"a.com"},"z":null})"),
            CommandAnswer(R"(["a.com"])"));
}

TEST(Dispatch, MalformedPayloadIsAnArgumentError) {
  FakeHost host;
  auto answer = host.call("append_user_blocklist", R"({"args":{"domain":"a.com"})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("invalid args `args` for command `append_user_blocklist`: ")) << answer.error();
  EXPECT_TRUE(host.shell.user_blocklist.empty());
}

// Every name of the table has its handler in this build.
TEST(CommandTable, EveryCommandHasItsHandler) {
  for (const auto& spec : command_table()) EXPECT_NE(spec.handler, nullptr) << spec.name;
}

// A command listed without a handler (a build that leaves one out) answers
// that it is not available yet, never "not found", after its key was
// checked like any other's; a task-run one answers so from its task.
TEST(Dispatch, ListedCommandsWithoutHandlersSayTheyAreNotAvailable) {
  static constexpr std::array<CommandSpec, 3> kTable{{
      {"get_rules", CommandMode::sync, ArgKey::none, &handle_get_rules},
      {"later_async", CommandMode::async, ArgKey::args, nullptr},
      {"later_sync", CommandMode::sync, ArgKey::none, nullptr},
  }};
  FakeHost host(/*inline_tasks=*/true);
  auto call = [&](std::string_view name, std::string_view payload) {
    std::optional<CommandAnswer> answer;
    if (!dispatch_in(kTable, host, name, payload, [&](CommandAnswer a) { answer = std::move(a); }))
      return CommandAnswer(std::unexpected(command_not_found(name)));
    return *answer;
  };
  EXPECT_EQ(call("later_sync", R"({"args":{}})"),
            std::unexpected(std::string("command later_sync is not available yet in this build")));
  EXPECT_EQ(call("later_async", R"({"args":{}})"), std::unexpected(command_not_available("later_async")));
  EXPECT_EQ(call("later_async", "{}"),
            std::unexpected(std::string(
                "invalid args `args` for command `later_async`: command later_async missing required key args")));
  EXPECT_EQ(host.spawned, 2);
  EXPECT_EQ(call("get_rules", "{}"), CommandAnswer("[]"));
  EXPECT_EQ(call("get_status", "{}"), std::unexpected(std::string("Command get_status not found")));
  EXPECT_EQ(find_command_in(kTable, "later_sync"), &kTable[2]);
  EXPECT_EQ(find_command_in(kTable, "later"), nullptr);
}

std::vector<std::string> g_domains_seen;

CommandAnswer echo_domain(CommandHost&, state::DomainArgs args) {
  g_domains_seen.push_back(args.domain);
  return json_string(args.domain);
}

// A row that names its argument record hands its handler the record read,
// in either of its forms; a value that does not read as the record is
// answered with the argument error and never reaches the handler.
TEST(Dispatch, ARowsArgumentRecordIsReadBeforeItsHandlerRuns) {
  static constexpr std::array<CommandSpec, 1> kTable{{
      {"echo_domain", CommandMode::sync, ArgKey::args, with_args<state::DomainArgs, &echo_domain>},
  }};
  g_domains_seen.clear();
  FakeHost host;
  auto call = [&](std::string_view payload) {
    std::optional<CommandAnswer> answer;
    EXPECT_TRUE(dispatch_in(kTable, host, "echo_domain", payload, [&](CommandAnswer a) { answer = std::move(a); }));
    return answer.value_or(std::unexpected(std::string("no answer")));
  };
  EXPECT_EQ(call(R"({"args":{"domain":"a.example","other":1}})"), CommandAnswer(R"("a.example")"));
  EXPECT_EQ(call(R"({"args":["b.example"]})"), CommandAnswer(R"("b.example")"));
  EXPECT_EQ(call(R"({"args":{}})"),
            std::unexpected(std::string("invalid args `args` for command `echo_domain`: missing field `domain`")));
  for (const char* payload : {R"({"args":{"domain":7}})", R"({"args":[]})", R"({"args":null})",
                              R"({"args":{"domain":"a","domain":"b"}})"}) {
    auto answer = call(payload);
    ASSERT_FALSE(answer.has_value()) << payload;
    EXPECT_TRUE(answer.error().starts_with("invalid args `args` for command `echo_domain`: ")) << answer.error();
  }
  EXPECT_EQ(g_domains_seen, (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(Dispatch, NothingAnswersNullWhenTheCommandHasNothingToSay) {
  FakeHost host;
  EXPECT_EQ(host.call("get_user_blocklist"), CommandAnswer("[]"));
  EXPECT_EQ(host.call("get_user_blocklist", R"({"args":5})"), CommandAnswer("[]"));
}

TEST(Dispatch, AsyncCommandsAnswerFromTheirTasksEachOnItsOwn) {
  FakeHost host;
  host.shell.rule_hit_counts = {{"a", 3}};
  std::promise<CommandAnswer> first;
  std::promise<CommandAnswer> second;
  ASSERT_TRUE(dispatch(host, "get_rule_hits", "{}", [&](CommandAnswer a) { first.set_value(std::move(a)); }));
  ASSERT_TRUE(dispatch(host, "get_rule_hits", "{}", [&](CommandAnswer a) { second.set_value(std::move(a)); }));
  EXPECT_EQ(host.spawned, 2);
  EXPECT_EQ(first.get_future().get(), CommandAnswer(R"({"a":3})"));
  EXPECT_EQ(second.get_future().get(), CommandAnswer(R"({"a":3})"));
}

TEST(Dispatch, AsyncArgumentErrorsArriveThroughTheTask) {
  FakeHost host(/*inline_tasks=*/true);
  EXPECT_EQ(host.call("check_update", R"({"args":{"channel":"stable"}})"),
            std::unexpected(std::string("no update channel in this test")));
  EXPECT_EQ(host.call("check_update"),
            std::unexpected(std::string(
                "invalid args `args` for command `check_update`: command check_update missing required key args")));
  EXPECT_EQ(host.call("get_signature_info"),
            std::unexpected(std::string(
                "invalid args `path` for command `get_signature_info`: command get_signature_info missing required key "
                "path")));
  EXPECT_EQ(host.spawned, 3);
}

TEST(Dispatch, SyncCommandsNeverSpawn) {
  FakeHost host;
  EXPECT_EQ(host.call("get_rules"), CommandAnswer("[]"));
  EXPECT_EQ(host.spawned, 0);
}

}  // namespace
}  // namespace quarnel::commands

namespace quarnel::commands {
namespace {

CommandAnswer call_with_bytes(FakeHost& host, std::string_view name) {
  std::optional<CommandAnswer> answer;
  if (!dispatch_bytes(host, name, [&](CommandAnswer a) { answer = std::move(a); })) {
    return std::unexpected(command_not_found(name));
  }
  return *answer;
}

TEST(Dispatch, ABytesPayloadSuitsOnlyCommandsThatReadNothing) {
  FakeHost host(/*inline_tasks=*/true);
  EXPECT_EQ(call_with_bytes(host, "append_user_blocklist"),
            std::unexpected(std::string("invalid args `args` for command `append_user_blocklist`: command "
                                        "append_user_blocklist expected a value for key args but the IPC call used a "
                                        "bytes payload")));
  EXPECT_EQ(call_with_bytes(host, "get_geo_info"),
            std::unexpected(std::string("invalid args `ip` for command `get_geo_info`: command get_geo_info expected a "
                                        "value for key ip but the IPC call used a bytes payload")));
  EXPECT_EQ(call_with_bytes(host, "get_user_blocklist"), CommandAnswer("[]"));
  EXPECT_EQ(call_with_bytes(host, "get_rule_hits"), CommandAnswer("{}"));
  EXPECT_EQ(call_with_bytes(host, "Get_rules"), std::unexpected(std::string("Command Get_rules not found")));
}

}  // namespace
}  // namespace quarnel::commands

namespace quarnel::commands {
namespace {

using namespace std::chrono_literals;

// A dialog that stays open until the test closes it, as an operator who
// takes their time.
struct OperatorDialog final : os::FileDialogBackend {
  os::FileDialogAnswer show(const os::FileDialogRequest&) override {
    shown.set_value();
    closed.get_future().wait();
    return os::FileDialogCancelled{};
  }
  std::promise<void> shown;
  std::promise<void> closed;
};
OperatorDialog* g_dialog = nullptr;
// How many synchronous handlers run at this moment, and the most at once.
std::atomic<int> g_inside{0};
std::atomic<int> g_most_inside{0};

void note_inside() {
  const int now = ++g_inside;
  int most = g_most_inside.load();
  while (now > most && !g_most_inside.compare_exchange_weak(most, now)) {
  }
  std::this_thread::sleep_for(20ms);
  --g_inside;
}

CommandAnswer handle_with_dialog(CommandHost&, const Invocation&) {
  note_inside();
  auto chosen = os::run_file_dialog(*g_dialog, std::nullopt, false, "", "txt");
  note_inside();
  return std::string(chosen && !*chosen ? "\"cancelled\"" : "\"?\"");
}

CommandAnswer handle_quick(CommandHost&, const Invocation&) {
  note_inside();
  return std::string("\"quick\"");
}

constexpr std::array kDialogTable{
    CommandSpec{"quick", CommandMode::sync, ArgKey::none, &handle_quick},
    CommandSpec{"with_dialog", CommandMode::sync, ArgKey::none, &handle_with_dialog},
};

// A synchronous command whose dialog waits for the operator does not hold
// the other synchronous commands up: they run while the dialog is open,
// and still never two at once outside it.
TEST(Dispatch, ADialogWaitingForTheOperatorLetsOtherCommandsRun) {
  FakeHost host;
  OperatorDialog dialog;
  g_dialog = &dialog;
  const auto call = [&host](std::string_view name) {
    std::optional<CommandAnswer> answer;
    EXPECT_TRUE(dispatch_in(kDialogTable, host, name, "{}", [&](CommandAnswer a) { answer = std::move(a); }));
    return answer.value_or(std::unexpected(std::string("no answer")));
  };
  auto with_dialog = std::async(std::launch::async, call, "with_dialog");
  dialog.shown.get_future().wait();
  auto quick = std::async(std::launch::async, call, "quick");
  // The dialog stays open until the test answers it: a hang guard.
  ASSERT_EQ(quick.wait_for(common::testing::kHangGuard), std::future_status::ready)
      << "the open dialog held the commands' lock";
  EXPECT_EQ(quick.get(), CommandAnswer("\"quick\""));
  // After the dialog the lock is taken back: the rest of that command and
  // the next ones run one at a time.
  std::vector<std::future<CommandAnswer>> more;
  dialog.closed.set_value();
  for (int i = 0; i < 4; ++i) more.push_back(std::async(std::launch::async, call, "quick"));
  EXPECT_EQ(with_dialog.get(), CommandAnswer("\"cancelled\""));
  for (auto& m : more) EXPECT_EQ(m.get(), CommandAnswer("\"quick\""));
  EXPECT_EQ(g_most_inside.load(), 1);
  g_dialog = nullptr;
}

}  // namespace
}  // namespace quarnel::commands
