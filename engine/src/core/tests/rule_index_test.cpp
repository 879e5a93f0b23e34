#include "core/rule_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/rule_match.h"

namespace quarnel::core::rule_index_test {
namespace {

using config::UserRule;

constexpr std::int64_t kNow = 1'700'000'000;

IpAddress ip(std::string_view t) { return config::parse_ip_address(t).value(); }

template <typename T>
const T& pick(std::mt19937& rng, const std::vector<T>& pool) {
  return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
}

bool chance(std::mt19937& rng, int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

// Values drawn from small pools, so rules and packets meet often, with the
// awkward cases of each indexed condition: case variants, "*." and empty
// domains, domains that are pieces of a process path, prefix lengths that are
// not whole bytes or exceed the family, host bits set, the IPv6 forms an IPv4
// network also covers, globs with `?`, separators and trailing stars.
const std::vector<std::string> kDomains = {"example.com", "*.example.com", "EXAMPLE.com", "ample.com", ".com", "com",
                                           "*.", "Browser", "exe", "a.b", "x", "www.example.com", "le.c", "global",
                                           "Global", "tool", "c:\\tools", "..com"};
const std::vector<std::string> kProcessGlobs = {"*\\browser.exe", "*BROWSER.EXE", "C:\\Program Files\\Browser\\browser.exe",
                                                "*\\*.exe", "*", "*.ex?", "?:\\*", "C:\\Tools\\*\\tool.exe", "*tool.exe",
                                                "*/usr/bin/curl", "/usr/bin/curl", "*rowser.exe", "", "*\\app?.exe",
                                                "c:\\tools\\x\\TOOL.EXE", "*a"};
const std::vector<std::string> kHostGlobs = {"*.example.com", "www.example.com", "*", "*EXAMPLE.COM", "exa?ple.com",
                                             "*.tracker.net", "cdn.tracker.net", "", "*com", "w*"};
const std::vector<std::string> kNetworks = {"10.0.0.0/8",       "93.184.216.0/24", "93.184.216.34/32", "0.0.0.0/0",
                                            "8.8.8.8/40",       "93.184.0.0/13",   "93.184.216.99/24", "2001:db8::/32",
                                            "::/0",             "2001:db8::1/128", "2002::/16",        "2001::/32",
                                            "2001:db8:1::/200", "::ffff:0:0/96",   "192.168.1.0/25"};
const std::vector<std::string> kAddresses = {"10.1.2.3",          "93.184.216.34",         "8.8.8.8",
                                             "2001:db8::1",       "::ffff:93.184.216.34",  "2001:0:4136:e378:8000:63bf:a247:27dd",
                                             "2002:5db8:d822::1", "2001:db8:1::5",         "192.168.1.200",
                                             "::1",               "93.180.1.1"};
const std::vector<std::uint16_t> kPorts = {53, 80, 443, 8080, 40000, 450, 0};
const std::vector<std::string> kCtxDomains = {"www.example.com", "WWW.Example.COM", "example.com", "a.b", "x..com",
                                              "com", "ample.com", "notexample.com", "trailing.example.com.", "b",
                                              ".com", "x.com"};
const std::vector<std::string> kCtxPaths = {"C:\\Program Files\\Browser\\browser.exe", "C:\\Tools\\x\\tool.exe",
                                            "/usr/bin/curl", "C:\\EXAMPLE.COM\\app1.exe", "a", "", "c:\\tools\\x\\tool.EXE"};
const std::vector<std::string> kCtxHosts = {"www.example.com", "cdn.tracker.net", "EXAMPLE.COM", "example.com", "w", ""};
const std::vector<Protocol> kProtocols = {Protocol::Tcp, Protocol::Udp, Protocol::Icmp, Protocol::Unknown};

UserRule random_rule(std::mt19937& rng, int n) {
  UserRule r;
  r.id = "r" + std::to_string(n);
  r.active = !chance(rng, 10);
  if (chance(rng, 5)) r.country_codes = std::vector<std::string>{"DE"};
  if (chance(rng, 5)) r.country_codes = std::vector<std::string>{};
  if (chance(rng, 40)) r.protocol = pick(rng, kProtocols);
  if (chance(rng, 35)) {
    const auto p = pick(rng, kPorts);
    r.dst_port = chance(rng, 75) ? config::PortRange{p, p} : config::PortRange{400, 500};
  }
  if (chance(rng, 10)) {
    const auto p = pick(rng, kPorts);
    r.src_port = config::PortRange{p, p};
  }
  if (chance(rng, 35)) r.dst_ip = parse_cidr(pick(rng, kNetworks)).value();
  if (chance(rng, 15)) r.src_ip = parse_cidr(pick(rng, kNetworks)).value();
  if (chance(rng, 35)) r.domain = pick(rng, kDomains);
  if (chance(rng, 30)) r.process_path = pick(rng, kProcessGlobs);
  if (chance(rng, 20)) r.tls_sni = pick(rng, kHostGlobs);
  if (chance(rng, 15)) r.http_host = pick(rng, kHostGlobs);
  if (chance(rng, 10)) r.direction = chance(rng, 50) ? Direction::Outbound : Direction::Inbound;
  return r;
}

PacketContext random_ctx(std::mt19937& rng) {
  PacketContext c;
  c.protocol = pick(rng, kProtocols);
  c.src = {ip(pick(rng, kAddresses)), pick(rng, kPorts)};
  c.dst = {ip(pick(rng, kAddresses)), pick(rng, kPorts)};
  c.direction = chance(rng, 50) ? Direction::Outbound : Direction::Inbound;
  if (chance(rng, 70)) c.domain = pick(rng, kCtxDomains);
  if (chance(rng, 70)) c.process_path = pick(rng, kCtxPaths);
  if (chance(rng, 50)) c.meta.set_tls_sni(pick(rng, kCtxHosts));
  if (chance(rng, 40)) c.meta.set_http_host(pick(rng, kCtxHosts));
  return c;
}

std::size_t linear_first(const std::vector<UserRule>& rules, const PacketContext& ctx, PayloadPatternCache& p) {
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rule_matches(rules[i], ctx, kNow, p)) return i;
  return RuleIndex::npos;
}

// The property the evaluation relies on: every rule that matches is a
// candidate, so the indexed first match is the linear first match. Lists of
// various sizes, so keys shared by more rules than the list has words take
// the bit-set form.
TEST(RuleIndex, IndexedFirstMatchEqualsLinearWalk) {
  std::mt19937 rng(20261214);
  PayloadPatternCache patterns;
  std::size_t matched = 0, candidates_total = 0, rules_total = 0;
  for (int list = 0; list < 240; ++list) {
    const std::size_t size = std::vector<std::size_t>{0, 1, 7, 64, 65, 150, 400}[list % 7];
    std::vector<UserRule> rules;
    for (std::size_t i = 0; i < size; ++i) rules.push_back(random_rule(rng, static_cast<int>(i)));
    const RuleIndex index(rules);
    ASSERT_EQ(index.size(), rules.size());
    for (int k = 0; k < 60; ++k) {
      const PacketContext ctx = random_ctx(rng);
      const auto& cand = index.candidates(ctx);
      ASSERT_EQ(cand.size(), (rules.size() + 63) / 64);
      for (std::size_t i = 0; i < rules.size(); ++i) {
        const bool is_candidate = (cand[i / 64] >> (i % 64)) & 1;
        candidates_total += is_candidate;
        if (rule_matches(rules[i], ctx, kNow, patterns)) {
          ASSERT_TRUE(is_candidate) << "list " << list << " rule " << i << " matches but is not a candidate";
        }
      }
      rules_total += rules.size();
      const std::size_t expected = linear_first(rules, ctx, patterns);
      const std::size_t got = index.first(ctx, [&](std::size_t i) { return rule_matches(rules[i], ctx, kNow, patterns); });
      ASSERT_EQ(got, expected) << "list " << list << " context " << k;
      matched += expected != RuleIndex::npos;
    }
  }
  // The generator must produce both outcomes often, and the index must
  // actually leave rules out, or the comparison proves little.
  EXPECT_GT(matched, 2000u);
  EXPECT_LT(matched, 14000u);
  EXPECT_LT(candidates_total * 2, rules_total);
}

TEST(RuleIndex, VisitsCandidatesInListOrderAndStopsAtTheFirstYes) {
  std::vector<UserRule> rules(5);
  for (auto& r : rules) r.active = true;
  rules[1].dst_port = config::PortRange{80, 80};
  rules[3].domain = "example.com";
  PacketContext ctx;
  ctx.dst = {ip("1.2.3.4"), 443};
  ctx.domain = "www.example.com";
  const RuleIndex index(rules);
  std::vector<std::size_t> seen;
  EXPECT_EQ(index.first(ctx, [&](std::size_t i) { seen.push_back(i); return i == 3; }), 3u);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2, 3}));  // rule 1 wants port 80
  seen.clear();
  EXPECT_EQ(index.first(ctx, [&](std::size_t i) { seen.push_back(i); return false; }), RuleIndex::npos);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2, 3, 4}));
}

TEST(RuleIndex, KeyedConditionsLeaveOutRulesThatCannotMatch) {
  std::vector<UserRule> rules(6);
  for (auto& r : rules) r.active = true;
  rules[0].protocol = Protocol::Udp;
  rules[1].dst_ip = parse_cidr("10.0.0.0/8").value();
  rules[2].domain = "blocked.example";
  rules[3].process_path = "*\\other.exe";
  rules[4].tls_sni = "*.tracker.example";
  rules[5].http_host = "ads.example";
  PacketContext ctx;
  ctx.protocol = Protocol::Tcp;
  ctx.dst = {ip("93.184.216.34"), 443};
  ctx.domain = "www.example.com";
  ctx.process_path = "C:\\Program Files\\Browser\\browser.exe";
  ctx.meta.set_tls_sni("www.example.com");
  const RuleIndex index(rules);
  EXPECT_EQ(index.candidates(ctx), std::vector<std::uint64_t>{0});
}

}  // namespace
}  // namespace quarnel::core::rule_index_test
