// Memory taken by loading the rule stores, and by decoding a control-pipe
// reply, as a multiple of the file's (or frame's) size (the peer each figure
// is compared with). Each case writes its file, forks,
// loads the file in the child the way the engine does (persist's loaders)
// and reports the child's peak resident memory above what it started with,
// so the cases do not see each other's peaks.
//
// The shapes are the costliest per byte: rules that set nothing but the six
// required keys, as TOML inline tables and as JSON positional arrays in one
// profile, so the fixed cost of a rule record weighs most.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/toml.h"
#include "persist/profile_store.h"
#include "persist/rules_store.h"
#include "state/rule_bridge.h"
#include "state/rule_store.h"
#include "wire/control_msg.h"

namespace {

namespace fs = std::filesystem;

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// The child's peak resident memory above its start, in bytes, for `load`.
long long peak_of(const std::function<std::size_t()>& load, std::size_t& loaded) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(fds[0]);
    const long before = status_kib("VmRSS");
    const std::size_t n = load();
    const long peak = status_kib("VmHWM");
    const long long out[2] = {(peak - before) * 1024LL, static_cast<long long>(n)};
    if (::write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  long long in[2] = {-1, 0};
  if (::read(fds[0], in, sizeof in) != static_cast<ssize_t>(sizeof in)) in[0] = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  loaded = static_cast<std::size_t>(in[1]);
  return in[0];
}

void report(benchmark::State& state, const fs::path& file, long long peak, std::size_t loaded) {
  const auto size = static_cast<double>(fs::file_size(file));
  state.counters["file_MiB"] = size / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["times_file"] = static_cast<double>(peak) / size;
  state.counters["rules"] = static_cast<double>(loaded);
  fs::remove(file);
}

// `head` then `element,` repeated up to `mib` MiB, then `tail`.
std::string repeated(std::string_view head, std::string_view element, std::string_view tail, std::size_t mib) {
  const std::size_t target = mib << 20;
  std::string text(head);
  while (text.size() + element.size() + 1 + tail.size() <= target) {
    text += element;
    text += ',';
  }
  text += tail;
  return text;
}

constexpr std::string_view kTomlRule = R"({id="",name="",domain="",rule_type="Block",active=true,priority=0})";

void BM_RulesTomlInlineTables(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / ("quarnel-bench-rules-" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream out(file);
    out << repeated("rules=[", kTomlRule, "]\n", static_cast<std::size_t>(state.range(0)));
  }
  long long peak = 0;
  std::size_t loaded = 0;
  for (auto _ : state) peak = peak_of([&] { return quarnel::persist::read_rules_toml(file).size(); }, loaded);
  report(state, file, peak, loaded);
}
BENCHMARK(BM_RulesTomlInlineTables)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// The desktop's own load of its rule store (`state::load_rule_store`): the
// same rules as above, as rules.toml in a scratch data folder (ProgramData
// points there for the whole program).
fs::path desktop_rules_file(std::size_t mib) {
  const fs::path root = fs::temp_directory_path() / ("quarnel-bench-desk-" + std::to_string(::getpid()));
  fs::create_directories(root / "Quarnel");
  ::setenv("ProgramData", root.c_str(), 1);
  const fs::path file = root / "Quarnel" / "rules.toml";
  std::ofstream out(file);
  out << repeated("rules=[", kTomlRule, "]\n", mib);
  return file;
}

void BM_DesktopRuleStoreLoad(benchmark::State& state) {
  const fs::path file = desktop_rules_file(static_cast<std::size_t>(state.range(0)));
  long long peak = 0;
  std::size_t loaded = 0;
  for (auto _ : state) peak = peak_of([&] { return quarnel::state::load_rule_store().rules.size(); }, loaded);
  report(state, file, peak, loaded);
  fs::remove_all(file.parent_path().parent_path());
}
BENCHMARK(BM_DesktopRuleStoreLoad)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer: the load as it went before, the engine's list read whole and then
// converted rule by rule, both lists standing at once (the same records).
void BM_DesktopRuleStoreLoadBesideEngineList(benchmark::State& state) {
  const fs::path file = desktop_rules_file(static_cast<std::size_t>(state.range(0)));
  long long peak = 0;
  std::size_t loaded = 0;
  for (auto _ : state)
    peak = peak_of(
        [&] {
          std::vector<quarnel::config::UserRule> engine = quarnel::persist::read_rules_toml_file(file).rules;
          std::vector<quarnel::state::AppUserRule> desktop;
          desktop.reserve(engine.size());
          for (auto& rule : engine) desktop.push_back(quarnel::state::engine_rule_to_user_rule(std::move(rule)));
          return desktop.size();
        },
        loaded);
  report(state, file, peak, loaded);
  fs::remove_all(file.parent_path().parent_path());
}
BENCHMARK(BM_DesktopRuleStoreLoadBesideEngineList)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keys of rules.toml other than the rules, read by the store's reader: their
// inline values are checked and dropped, never built into a tree. The
// costliest per byte: empty arrays and empty inline tables as elements. The
// peer is the same document parsed as the reader parsed it before, the rules
// streamed and the other keys kept in the tree.
struct CountingSink final : quarnel::common::toml::ElementSink {
  std::size_t count = 0;
  quarnel::common::ReadStatus element(const quarnel::common::toml::Document&,
                                      const quarnel::common::toml::Node&) override {
    ++count;
    return {};
  }
};

void other_keys_case(benchmark::State& state, std::string_view element, bool kept_tree) {
  const fs::path file = fs::temp_directory_path() / ("quarnel-bench-other-" + std::to_string(::getpid()) + ".toml");
  // One rule, so that `rules` 1 shows the document was read.
  const std::string text = repeated("rules=[" + std::string(kTomlRule) + "]\nx=[", element,
                                    std::string(element) + "]\n", static_cast<std::size_t>(state.range(0)));
  {
    std::ofstream out(file);
    out << text;
  }
  long long peak = 0;
  std::size_t loaded = 0;
  for (auto _ : state) {
    if (kept_tree) {
      peak = peak_of(
          [&] {
            CountingSink sink;
            auto doc = quarnel::common::toml::parse(
                text, {.keep_wide_integers = true, .borrow_text = true, .stream_key = "rules", .sink = &sink});
            return doc ? sink.count : std::size_t{0};
          },
          loaded);
    } else {
      peak = peak_of([&] { return quarnel::persist::read_rules_toml(file).size(); }, loaded);
    }
  }
  report(state, file, peak, loaded);
}

void BM_RulesTomlOtherKeyNestedArrays(benchmark::State& state) { other_keys_case(state, "[]", false); }
BENCHMARK(BM_RulesTomlOtherKeyNestedArrays)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_RulesTomlOtherKeyNestedArraysKeptTree(benchmark::State& state) { other_keys_case(state, "[]", true); }
BENCHMARK(BM_RulesTomlOtherKeyNestedArraysKeptTree)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RulesTomlOtherKeyEmptyTables(benchmark::State& state) { other_keys_case(state, "{}", false); }
BENCHMARK(BM_RulesTomlOtherKeyEmptyTables)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_RulesTomlOtherKeyEmptyTablesKeptTree(benchmark::State& state) { other_keys_case(state, "{}", true); }
BENCHMARK(BM_RulesTomlOtherKeyEmptyTablesKeptTree)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// The TOML tree alone (the text is held before the child starts, so the
// figure is what parsing adds to it): the same rules, and the costliest
// document per byte, one-digit array elements.
void tree_case(benchmark::State& state, const std::string& text) {
  const fs::path file = fs::temp_directory_path() / ("quarnel-bench-tree-" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream out(file);
    out << text;
  }
  long long peak = 0;
  std::size_t loaded = 0;
  for (auto _ : state)
    peak = peak_of(
        [&] {
          auto doc = quarnel::common::toml::parse(text);
          if (!doc || doc->root().entries().empty()) return std::size_t{0};
          return doc->root().entries()[0].value.elements().size();
        },
        loaded);
  report(state, file, peak, loaded);
}

void BM_TomlTreeOfRules(benchmark::State& state) {
  tree_case(state, repeated("rules=[", kTomlRule, "]\n", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_TomlTreeOfRules)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TomlTreeOfDigits(benchmark::State& state) {
  tree_case(state, repeated("x=[", "1", "1]\n", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_TomlTreeOfDigits)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProfilesJsonPositionalRules(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / ("quarnel-bench-profiles-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(file);
    const std::size_t target = static_cast<std::size_t>(state.range(0)) << 20;
    std::string text = R"([{"id":"p","name":"p","exe_glob":"*","default_action":"Allow","active":true,"rules":[)";
    const std::string rule = R"(["","","","Block",true,null,null,null,null,null,0])";
    bool first = true;
    while (text.size() + rule.size() + 8 < target) {
      if (!first) text += ',';
      first = false;
      text += rule;
    }
    text += "]}]\n";
    out << text;
  }
  long long peak = 0;
  std::size_t loaded = 0;
  for (auto _ : state)
    peak = peak_of(
        [&] {
          const auto profiles = quarnel::persist::load_app_profiles(file);
          return profiles.empty() ? std::size_t{0} : profiles[0].rules.size();
        },
        loaded);
  report(state, file, peak, loaded);
}
BENCHMARK(BM_ProfilesJsonPositionalRules)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

// A control-pipe reply at the frame limit whose data is a generic value:
// decoded by the reader (a tree only when it stays within its bound), beside
// the tree built without the bound (the peer). Empty arrays are the costliest
// shape per byte; rule listings an ordinary one.
std::string reply_text(std::string_view element, std::size_t mib) {
  return repeated(R"({"kind":"ok","data":[)", element, std::string(element) + "]}", mib);
}

void reply_case(benchmark::State& state, std::string_view element, bool unbounded) {
  const std::string text = reply_text(element, static_cast<std::size_t>(state.range(0)));
  long long peak = 0;
  std::size_t loaded = 0;
  for (auto _ : state)
    peak = peak_of(
        [&] {
          if (unbounded) {
            const auto data = nlohmann::json::parse(std::string_view(text).substr(20, text.size() - 21));
            return data.size();
          }
          const auto reply = quarnel::wire::decode_server_msg(text);
          const auto* ok = reply ? std::get_if<quarnel::wire::server::Ok>(&*reply) : nullptr;
          return ok ? ok->data.size() : std::size_t{0};
        },
        loaded);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["times_text"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["elements"] = static_cast<double>(loaded);
}

constexpr std::string_view kListedRule =
    R"({"id":"r-000001","name":"x","rule_type":"Block","domain":"","active":true,"priority":0,"src_ip":null,)"
    R"("dst_ip":"203.0.113.7","src_port":null,"dst_port":{"min":443,"max":443}})";

void BM_ControlReplyEmptyArrays(benchmark::State& state) { reply_case(state, "[]", false); }
BENCHMARK(BM_ControlReplyEmptyArrays)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_ControlReplyEmptyArraysUnbounded(benchmark::State& state) { reply_case(state, "[]", true); }
BENCHMARK(BM_ControlReplyEmptyArraysUnbounded)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_ControlReplyRuleListing(benchmark::State& state) { reply_case(state, kListedRule, false); }
BENCHMARK(BM_ControlReplyRuleListing)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_ControlReplyRuleListingUnbounded(benchmark::State& state) { reply_case(state, kListedRule, true); }
BENCHMARK(BM_ControlReplyRuleListingUnbounded)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
