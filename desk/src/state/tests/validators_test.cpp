#include "state/validators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "state/rule_bridge.h"

namespace quarnel::state {
namespace {

AppUserRule allow_rule() {
  AppUserRule r;
  r.id = "r1";
  r.name = "one";
  r.rule_type = "Allow";
  r.domain = "";
  r.active = true;
  r.priority = 10;
  return r;
}

AppUserRule block_rule() {
  AppUserRule r = allow_rule();
  r.rule_type = "Block";
  r.process_path = "C:\\app.exe";
  return r;
}

std::string failure_of(const CheckResult& r) { return r ? std::string("<pass>") : r.error(); }

TEST(Validators, Ids) {
  struct Case {
    std::string id;
    bool ok;
  };
  const std::vector<Case> cases = {{"rule-1_A", true},        {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
                                   {"", false},               {"   ", false},               {"a.b", false},
                                   {"caf\xc3\xa9", false},    {"a b", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.id), c.ok) << c.id;
}

TEST(Validators, CidrTexts) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "<pass>"},
      {"10.0.0.0/8", "<pass>"},
      {"10.0.0.1", "<pass>"},
      {"2001:db8::/32", "<pass>"},
      {"10.0.0.1/33", "'10.0.0.1/33' prefix /33 exceeds /32"},
      {"2001:db8::/129", "'2001:db8::/129' prefix /129 exceeds /128"},
      {"10.0.0.1/", "'10.0.0.1/' has a non-numeric prefix"},
      {"10.0.0.1/x", "'10.0.0.1/x' has a non-numeric prefix"},
      {"10.0.0.1/+", "'10.0.0.1/+' has a non-numeric prefix"},
      {"10.0.0.1/+8", "<pass>"},
      {"10.0.0.1/256", "'10.0.0.1/256' has a non-numeric prefix"},
      {"10.0.0.1/99999999999", "'10.0.0.1/99999999999' has a non-numeric prefix"},
      {"host.example", "'host.example' is not a valid IP/CIDR"},
      {" 10.0.0.1", "' 10.0.0.1' is not a valid IP/CIDR"},
      {"[::1]", "'[::1]' is not a valid IP/CIDR"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(validate_cidr_text(c.text)), c.want) << c.text;
}

// Whatever the check lets through, the bridge reads as a network: no text
// that passes becomes "any address" in the engine.
TEST(Validators, PassingCidrTextsConvert) {
  for (const char* text : {"10.0.0.0/8", "10.0.0.1", "::1", "2001:db8::/32", "10.0.0.1/+8", "10.0.0.1/08"}) {
    if (!validate_cidr_text(text)) continue;
    AppUserRule r = allow_rule();
    r.src_ip = text;
    EXPECT_TRUE(user_rule_to_engine_rule(r).src_ip.has_value()) << text;
  }
}

TEST(Validators, PortRanges) {
  EXPECT_EQ(failure_of(validate_port_range(std::nullopt, "src_port")), "<pass>");
  EXPECT_EQ(failure_of(validate_port_range(AppPortRange{80, 0}, "dst_port")),
            "dst_port must not be 0 (port 0 is reserved/unbindable)");
  EXPECT_EQ(failure_of(validate_port_range(AppPortRange{443, 80}, "dst_port")), "dst_port min (443) must be <= max (80)");
  EXPECT_EQ(failure_of(validate_port_range(AppPortRange{53, 53}, "dst_port")), "<pass>");
}

TEST(Validators, RuleChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(AppUserRule&)> edit;
    std::string want;
  };
  const std::string geo_de =
      "Block rule names over-budget geo de which cannot be enforced driver-free (it floods the WFP filter table); "
      "acknowledge it enforces nothing without deep inspection (acknowledge_unenforceable), add an enforceable "
      "target (process/IP/port/protocol), or remove the country";
  const std::string no_target =
      "Block rule must have at least one match target (process, IP/CIDR, port, protocol, L7, direction, country, "
      "or a deep-inspection condition)";
  const std::vector<Case> cases = {
      {"valid block", [](AppUserRule&) {}, "<pass>"},
      {"blank id", [](AppUserRule& r) { r.id = "   "; }, "rule id must not be empty"},
      {"lower-case block", [](AppUserRule& r) { r.rule_type = "block"; }, R"(rule_type must be "Allow" or "Block" (got "block"))"},
      {"blank id first", [](AppUserRule& r) { r.id = ""; r.rule_type = "x"; }, "rule id must not be empty"},
      {"src /33", [](AppUserRule& r) { r.src_ip = "10.0.0.1/33"; }, "src_ip '10.0.0.1/33' prefix /33 exceeds /32"},
      {"dst bad", [](AppUserRule& r) { r.dst_ip = "nope"; }, "dst_ip 'nope' is not a valid IP/CIDR"},
      {"empty src passes", [](AppUserRule& r) { r.src_ip = ""; }, "<pass>"},
      {"src port 0", [](AppUserRule& r) { r.src_port = AppPortRange{0, 5}; }, "src_port must not be 0 (port 0 is reserved/unbindable)"},
      {"dst order", [](AppUserRule& r) { r.dst_port = AppPortRange{443, 80}; }, "dst_port min (443) must be <= max (80)"},
      {"protocol tcp", [](AppUserRule& r) { r.protocol = "tcp"; }, "<pass>"},
      {"protocol Any", [](AppUserRule& r) { r.protocol = "Any"; }, "<pass>"},
      {"protocol SCTP", [](AppUserRule& r) { r.protocol = "SCTP"; }, R"(protocol must be TCP/UDP/ICMP/ANY (got "SCTP"))"},
      {"protocol tCp", [](AppUserRule& r) { r.protocol = "tCp"; }, R"(protocol must be TCP/UDP/ICMP/ANY (got "tCp"))"},
      {"direction INBOUND", [](AppUserRule& r) { r.direction = "INBOUND"; },
       R"(direction must be Inbound/Outbound/Unknown (got "INBOUND"))"},
      {"direction inbound", [](AppUserRule& r) { r.direction = "inbound"; }, "<pass>"},
      {"l7 http", [](AppUserRule& r) { r.l7_protocol = "http"; },
       R"(l7_protocol must be an application-protocol name such as "Http" (got "http"))"},
      {"l7 Http", [](AppUserRule& r) { r.l7_protocol = "Http"; }, "<pass>"},
      {"priority max", [](AppUserRule& r) { r.priority = 2147483647u; }, "<pass>"},
      {"priority wraps", [](AppUserRule& r) { r.priority = 2147483648u; }, "priority must be <= 2147483647 (got 2147483648)"},
      {"rate 0", [](AppUserRule& r) { r.rate_limit_pps = 0; },
       "rate_limit_pps must be \u2265 1 (a 0-pps limit is a Block \u2014 author a Block rule instead)"},
      {"rate 1", [](AppUserRule& r) { r.rate_limit_pps = 1; }, "<pass>"},
      {"shape 0", [](AppUserRule& r) { r.shape_rate_bps = 0; },
       "shape_rate_bps must be \u2265 1 byte/s (a 0-B/s shape is a Block \u2014 author a Block rule instead)"},
      {"shape above the store's integers", [](AppUserRule& r) { r.shape_rate_bps = 9223372036854775808ull; },
       "shape_rate_bps must be <= 9223372036854775807 (got 9223372036854775808)"},
      {"shape largest", [](AppUserRule& r) { r.shape_rate_bps = 9223372036854775807ull; }, "<pass>"},
      {"domain only", [](AppUserRule& r) { r.process_path.reset(); r.domain = "example.com"; }, no_target},
      {"blank path", [](AppUserRule& r) { r.process_path = "  "; }, no_target},
      {"require_signed false", [](AppUserRule& r) { r.process_path.reset(); r.require_signed = false; }, "<pass>"},
      {"selector", [](AppUserRule& r) { r.process_path.reset(); r.http2_authority_pattern = "x"; }, "<pass>"},
      {"ANY is no target", [](AppUserRule& r) { r.process_path.reset(); r.protocol = "ANY"; }, no_target},
      {"time window is no target", [](AppUserRule& r) { r.process_path.reset(); r.time_window = TimeWindow{}; }, no_target},
      {"geo de", [](AppUserRule& r) { r.process_path.reset(); r.country_codes = std::vector<std::string>{"de"}; }, geo_de},
      {"geo de acknowledged",
       [](AppUserRule& r) { r.process_path.reset(); r.country_codes = std::vector<std::string>{"de"}; r.acknowledge_unenforceable = true; },
       "<pass>"},
      {"geo CH", [](AppUserRule& r) { r.process_path.reset(); r.country_codes = std::vector<std::string>{"CH"}; }, "<pass>"},
      {"geo de with TCP",
       [](AppUserRule& r) { r.process_path.reset(); r.country_codes = std::vector<std::string>{"de"}; r.protocol = "TCP"; },
       "<pass>"},
      {"geo two codes",
       [](AppUserRule& r) { r.process_path.reset(); r.country_codes = std::vector<std::string>{" us", "CH", "Jp"}; },
       "Block rule names over-budget geo  us, Jp which cannot be enforced driver-free (it floods the WFP filter "
       "table); acknowledge it enforces nothing without deep inspection (acknowledge_unenforceable), add an "
       "enforceable target (process/IP/port/protocol), or remove the country"},
      {"allow without conditions", [](AppUserRule& r) { r = allow_rule(); }, "<pass>"},
  };
  for (const auto& c : cases) {
    AppUserRule r = block_rule();
    c.edit(r);
    EXPECT_EQ(failure_of(validate_user_rule(r)), c.want) << c.name;
  }
}

// A Block rule that passes keeps every condition it names through the bridge.
TEST(Validators, PassingSelectorsSurviveTheBridge) {
  AppUserRule r = block_rule();
  r.protocol = "udp";
  r.direction = "outbound";
  r.l7_protocol = "Dns";
  r.src_ip = "10.1.0.0/16";
  ASSERT_TRUE(validate_user_rule(r));
  const auto engine = user_rule_to_engine_rule(r);
  EXPECT_TRUE(engine.protocol && engine.direction && engine.l7_protocol && engine.src_ip);
}

TEST(Validators, DnsTransports) {
  for (const char* t : {"system", "dot", "doh", "doq"}) EXPECT_TRUE(is_known_dns_transport(t)) << t;
  for (const char* t : {"DoH", "", " dot", "tls"}) EXPECT_FALSE(is_known_dns_transport(t)) << t;
  EXPECT_EQ(failure_of(validate_dns_transport("doq", 1, 0, 0)),
            "transport 'doq' requires at least one server in the matching list");
  EXPECT_EQ(failure_of(validate_dns_transport("system", 1, 1, 1)), "<pass>");
  EXPECT_EQ(failure_of(validate_dns_transport("system", 0, 0, 0)), "<pass>");
  EXPECT_EQ(failure_of(validate_dns_transport("dot", 1, 0, 0)), "<pass>");
  EXPECT_EQ(failure_of(validate_dns_transport("doh", 0, 2, 0)), "<pass>");
  EXPECT_EQ(failure_of(validate_dns_transport("DoH", 1, 1, 1)), "DNS transport must be one of: system, dot, doh, doq (got 'DoH')");
}

TEST(Validators, OverBudgetCountries) {
  EXPECT_TRUE(over_budget_country_codes(std::nullopt).empty());
  EXPECT_EQ(over_budget_country_codes(std::vector<std::string>{"us", "CH", " gb ", "za", "XX"}),
            (std::vector<std::string>{"us", " gb ", "za"}));
}

TEST(Validators, EveryTextFieldAndListOfARuleIsBounded) {
  const std::string huge(10 << 20, 'n');
  const std::string at_bound(kMaxRuleTextBytes, 'x');
  const std::string over_bound(kMaxRuleTextBytes + 1, 'x');
  struct Case {
    std::string label;
    std::function<void(AppUserRule&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10 MB name", [&](AppUserRule& r) { r.name = huge; },
       "name is 10485760 bytes long; a rule's text fields hold at most 4096 bytes"},
      {"name at the bound", [&](AppUserRule& r) { r.name = at_bound; }, "<pass>"},
      {"domain over", [&](AppUserRule& r) { r.domain = over_bound; },
       "domain is 4097 bytes long; a rule's text fields hold at most 4096 bytes"},
      {"id over", [&](AppUserRule& r) { r.id = over_bound; },
       "id is 4097 bytes long; a rule's text fields hold at most 4096 bytes"},
      {"optional pattern over", [&](AppUserRule& r) { r.rdp_cookie_pattern = over_bound; },
       "rdp_cookie_pattern is 4097 bytes long; a rule's text fields hold at most 4096 bytes"},
      {"process path over", [&](AppUserRule& r) { r.process_path = over_bound; },
       "process_path is 4097 bytes long; a rule's text fields hold at most 4096 bytes"},
      {"one country code over", [&](AppUserRule& r) { r.country_codes = std::vector<std::string>{"DE", over_bound}; },
       "country_codes is 4097 bytes long; a rule's text fields hold at most 4096 bytes"},
      {"too many countries",
       [&](AppUserRule& r) { r.country_codes = std::vector<std::string>(kMaxRuleListItems + 1, "CH"); },
       "country_codes has 257 entries; a rule's lists hold at most 256"},
      {"too many weekdays",
       [&](AppUserRule& r) { r.time_window = TimeWindow{std::vector<std::uint8_t>(kMaxRuleListItems + 1, 1), 0, 60}; },
       "time_window.days has 257 entries; a rule's lists hold at most 256"},
      // Checked before the rule type, whose text would quote the value.
      {"huge rule type", [&](AppUserRule& r) { r.rule_type = huge; },
       "rule_type is 10485760 bytes long; a rule's text fields hold at most 4096 bytes"},
  };
  for (const auto& c : cases) {
    AppUserRule r = allow_rule();
    c.change(r);
    EXPECT_EQ(failure_of(validate_user_rule(r)), c.want) << c.label;
  }
}

// A country list's entries are country codes: 256 entries of 4,000 bytes
// each passed the size bounds and made nine rules a store no reply could
// list.
TEST(Validators, CountryCodesAreTwoLetters) {
  struct Case {
    std::vector<std::string> codes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"de", "CH", " gb "}, "<pass>"},
      {{}, "<pass>"},
      {{"DEU"}, "country_codes[0] must be a two-letter country code (got \"DEU\")"},
      {{"DE", "1x"}, "country_codes[1] must be a two-letter country code (got \"1x\")"},
      {{"DE", ""}, "country_codes[1] must be a two-letter country code (got \"\")"},
      {{"D\xc3\x9c"}, "country_codes[0] must be a two-letter country code (got \"D\xc3\x9c\")"},
      {std::vector<std::string>(kMaxRuleListItems, std::string(4000, 'c')),
       "country_codes[0] must be a two-letter country code (got \"" + std::string(128, 'c') + "\u2026\")"},
  };
  for (const auto& c : cases) {
    AppUserRule r = allow_rule();
    r.country_codes = c.codes;
    EXPECT_EQ(failure_of(validate_user_rule(r)), c.want) << c.codes.size();
  }
}

TEST(Validators, TheRulesListingMustFitAControlPipeReply) {
  EXPECT_EQ(max_rules_listing_bytes(), 8'388'608u - kRulesListingEnvelopeBytes);
  EXPECT_TRUE(check_rules_listing_fits(max_rules_listing_bytes()));
  EXPECT_EQ(failure_of(check_rules_listing_fits(max_rules_listing_bytes() + 1)),
            "the rule list would take 8387585 bytes as a listing, over the 8388608-byte limit of a control-pipe "
            "reply; shorten or delete rules");
}

TEST(Validators, FailureTextsQuoteABoundedPrefixOfTheValue) {
  const std::string long_text(kMaxRuleTextBytes, 'q');
  const std::string quoted = std::string(128, 'q') + "\u2026";
  AppUserRule r = allow_rule();
  r.rule_type = long_text;
  EXPECT_EQ(failure_of(validate_user_rule(r)), "rule_type must be \"Allow\" or \"Block\" (got \"" + quoted + "\")");
  r = allow_rule();
  r.protocol = long_text;
  EXPECT_EQ(failure_of(validate_user_rule(r)), "protocol must be TCP/UDP/ICMP/ANY (got \"" + quoted + "\")");
  r = allow_rule();
  r.dst_ip = long_text;
  EXPECT_EQ(failure_of(validate_user_rule(r)), "dst_ip '" + quoted + "' is not a valid IP/CIDR");
  const std::string transport(1 << 20, 'q');
  EXPECT_EQ(failure_of(validate_dns_transport(transport, 0, 0, 0)),
            "DNS transport must be one of: system, dot, doh, doq (got '" + quoted + "')");
}

}  // namespace
}  // namespace quarnel::state
