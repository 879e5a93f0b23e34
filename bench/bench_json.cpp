// JSON cost: the streaming cursor over a profiles.json of 20 profiles with
// 25 rules each (half object form with value types, half positional), read
// as typed records and skipped as a plain value, and the pretty writer.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/json_reader.h"
#include "config/app_profile_json.h"

namespace {

using namespace quarnel;

std::vector<config::AppProfile> sample_profiles() {
  std::vector<config::AppProfile> profiles;
  for (int p = 0; p < 20; ++p) {
    config::AppProfile profile;
    profile.id = fmt::format("profile-{}", p);
    profile.name = fmt::format("Profile \"{}\"", p);
    profile.exe_glob = fmt::format("C:\\Program Files\\App{}\\*.exe", p);
    profile.default_action = p % 2 ? config::RuleAction::Block : config::RuleAction::Allow;
    profile.active = true;
    for (int r = 0; r < 25; ++r) {
      config::UserRule rule;
      rule.id = fmt::format("r{}-{}", p, r);
      rule.name = fmt::format("rule {}", r);
      rule.domain = "example.com";
      rule.priority = r;
      rule.active = true;
      rule.dst_ip = config::CidrNetwork{*config::parse_ip_address("10.0.0.0"), 8};
      rule.dst_port = config::PortRange{443, 443};
      rule.protocol = config::Protocol::Tcp;
      rule.tls_sni = "*.example.com";
      rule.country_codes = std::vector<std::string>{"DE", "FR"};
      profile.rules.push_back(rule);
    }
    profiles.push_back(profile);
  }
  return profiles;
}

const std::string& sample_text() {
  static const std::string text = [] {
    auto profiles = sample_profiles();
    return config::write_app_profiles_json(profiles);
  }();
  return text;
}

void BM_ReadProfiles(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto profiles = config::read_app_profile_list_json(text);
    benchmark::DoNotOptimize(profiles);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadProfiles);

void BM_SkipDocument(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    common::JsonReader reader(text);
    auto st = reader.skip_value();
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipDocument);

void BM_WriteProfiles(benchmark::State& state) {
  const auto profiles = sample_profiles();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = config::write_app_profiles_json(profiles);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteProfiles);

}  // namespace
