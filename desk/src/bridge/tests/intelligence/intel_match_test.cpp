#include "bridge/intelligence/intel_match.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/tests/recording_sink.h"
#include "common/testing/scratch.h"
#include "config/ip_address.h"
#include "os/code_trust.h"

namespace quarnel::bridge {
namespace {

namespace intel = intelligence;

intel::IocEntry entry(std::string source) {
  intel::IocEntry e;
  e.threat_type = "botnet_cc";
  e.malware = "Emotet";
  e.confidence = 90;
  e.source = std::move(source);
  e.first_seen = "2026-12-01";
  e.last_seen = "2026-12-14";
  return e;
}
intel::IocEntry ip_entry(std::string_view ip, std::string source = "abuse.ch Feodo Tracker") {
  auto e = entry(std::move(source));
  e.ip = config::parse_ip_address(ip);
  return e;
}

class IntelMatchTest : public ::testing::Test {
 protected:
  void SetUp() override { rules_.ioc_auto_block_switch = true; }
  IndicatorMatcher& matcher() {
    if (!matcher_)
      matcher_.emplace(IndicatorMatchDeps{registry_, ui_, &rules_, clock_, &digests_,
                                          [this](std::function<void()> job) { jobs_.push_back(std::move(job)); }});
    return *matcher_;
  }
  static wire::EnrichedPacketEvent flow(std::string dst) {
    wire::EnrichedPacketEvent r;
    r.kind = "created";
    r.src = "192.168.1.20:50000";
    r.dst = std::move(dst);
    r.dst_port = 443;
    r.protocol = "Tcp";
    r.timestamp_ms = 1'700'000'000'000;
    return r;
  }
  void run_jobs() {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
    }
  }
  std::vector<std::string> matched_on() {
    std::vector<std::string> out;
    for (const auto& p : ui_->payloads("intel-match")) out.push_back(nlohmann::json::parse(p).at("matched_on"));
    return out;
  }
  std::vector<std::string> auto_blocked() {
    std::vector<std::string> out;
    for (const auto& p : ui_->payloads("ioc-auto-block")) out.push_back(nlohmann::json::parse(p).at("ip"));
    return out;
  }
  std::filesystem::path program(std::string_view name, std::string_view bytes) {
    const auto p = scratch_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  intel::IocRegistry registry_ = intel::new_ioc_registry({});
  std::shared_ptr<testing::RecordingSink> ui_ = std::make_shared<testing::RecordingSink>();
  GeneratedRuleState rules_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  process::CodeSignatureChecker digests_{std::make_shared<os::SystemCodeTrust>()};
  std::deque<std::function<void()>> jobs_;
  std::optional<IndicatorMatcher> matcher_;
  common::testing::ScratchDir scratch_;
};

TEST_F(IntelMatchTest, AddressListedByTwoFeedsGivesTwoMatchesAndOneBlock) {
  registry_.index_entry(ip_entry("45.33.32.156"));
  registry_.index_entry(ip_entry("45.33.32.156", "abuse.ch ThreatFox"));
  matcher().match(flow("45.33.32.156:443"));
  const auto payloads = ui_->payloads("intel-match");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(payloads[0]).at("feed"), "Feodo Tracker");
  EXPECT_EQ(nlohmann::json::parse(payloads[1]).at("feed"), "ThreatFox");
  EXPECT_EQ(auto_blocked(), std::vector<std::string>{"45.33.32.156"});
}

TEST_F(IntelMatchTest, Table) {
  auto domain = entry("abuse.ch ThreatFox");
  domain.domain = "evil.example";
  registry_.index_entry(domain);
  auto tld = entry("abuse.ch ThreatFox");
  tld.domain = "example";
  registry_.index_entry(tld);
  auto ja4 = entry("abuse.ch ThreatFox");
  ja4.ja4 = "t13d1516h2_8daaf6152771_b0da82dd1658";
  registry_.index_entry(ja4);
  registry_.index_entry(ip_entry("2a00:1450:4001::8"));
  registry_.index_entry(ip_entry("8.8.4.4"));

  struct Case {
    const char* what;
    std::string dst;
    std::optional<std::string> domain;
    std::optional<std::string> ja4;
    bool auto_block_on;
    std::vector<std::string> on;
    std::string value;       // matched_value of the first match
    std::string dst_ip;      // of the matches
    std::vector<std::string> blocked;
  };
  const Case cases[] = {
      {"IPv6 destination", "[2a00:1450:4001::8]:443", std::nullopt, std::nullopt, true, {"ip"},
       "2a00:1450:4001::8", "2a00:1450:4001::8", {"2a00:1450:4001::8"}},
      {"domain through its parent", "93.184.216.34:443", "WWW.Evil.Example.", std::nullopt, true, {"domain"},
       "WWW.Evil.Example.", "93.184.216.34", {"93.184.216.34"}},
      {"the exact domain", "93.184.216.35:443", "evil.example", std::nullopt, true, {"domain"}, "evil.example",
       "93.184.216.35", {"93.184.216.35"}},
      {"top-level label never looked up", "93.184.216.36:443", "a.b.example", std::nullopt, true, {}, "", "", {}},
      {"ja4", "93.184.216.37:443", std::nullopt, "t13d1516h2_8daaf6152771_b0da82dd1658", true, {"ja4"},
       "t13d1516h2_8daaf6152771_b0da82dd1658", "93.184.216.37", {"93.184.216.37"}},
      {"ja4 in other case", "93.184.216.38:443", std::nullopt, "T13D1516H2_8DAAF6152771_B0DA82DD1658", true, {}, "",
       "", {}},
      {"address and domain, switch off", "8.8.4.4:853", "dns.evil.example", std::nullopt, false, {"ip", "domain"},
       "8.8.4.4", "8.8.4.4", {}},
      {"nothing listed", "1.1.1.1:443", "one.one", std::nullopt, true, {}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui_ = std::make_shared<testing::RecordingSink>();
    matcher_.reset();
    rules_.ioc_auto_block_switch = c.auto_block_on;
    auto r = flow(c.dst);
    r.domain = c.domain;
    r.ja4 = c.ja4;
    matcher().match(r);
    EXPECT_EQ(matched_on(), c.on);
    if (!c.on.empty()) {
      const auto first = nlohmann::json::parse(ui_->payloads("intel-match").at(0));
      EXPECT_EQ(first.at("matched_value"), c.value);
      EXPECT_EQ(first.at("dst_ip"), c.dst_ip);
      EXPECT_EQ(first.at("src_ip"), "192.168.1.20");
    }
    EXPECT_EQ(auto_blocked(), c.blocked);
  }
}

// The digest is computed on the pool: later events are matched meanwhile,
// and the flow's hash step (match and auto-block) finishes when it arrives.
TEST_F(IntelMatchTest, DigestOnlyMatchFinishesLaterAndStillAutoBlocks) {
  const auto exe = program("dropper.exe", "not really a program");
  const auto digest = process::sha256_of_file(exe.string(), 1 << 20).value();
  auto hashed = entry("abuse.ch ThreatFox");
  hashed.sha256 = digest;
  registry_.index_entry(hashed);
  registry_.index_entry(ip_entry("45.33.32.157"));

  auto first = flow("45.33.32.200:443");
  first.process_path = exe.string();
  matcher().match(first);
  EXPECT_EQ(matcher().pending_digests(), 1u);
  EXPECT_TRUE(ui_->payloads("intel-match").empty());

  matcher().match(flow("45.33.32.157:443"));  // handled while the digest waits
  EXPECT_EQ(matched_on(), std::vector<std::string>{"ip"});

  run_jobs();
  EXPECT_EQ(matcher().pending_digests(), 0u);
  EXPECT_EQ(matched_on(), (std::vector<std::string>{"ip", "hash"}));
  const auto hash_match = nlohmann::json::parse(ui_->payloads("intel-match").at(1));
  EXPECT_EQ(hash_match.at("matched_value"), digest);
  EXPECT_EQ(hash_match.at("dst_ip"), "45.33.32.200");
  EXPECT_EQ(hash_match.at("process_path"), exe.string());
  EXPECT_EQ(auto_blocked(), (std::vector<std::string>{"45.33.32.157", "45.33.32.200"}));

  // The cached digest answers the program's next flow at once.
  auto again = flow("45.33.32.201:443");
  again.process_path = exe.string();
  matcher().match(again);
  EXPECT_EQ(matcher().pending_digests(), 0u);
  EXPECT_EQ(matched_on(), (std::vector<std::string>{"ip", "hash", "hash"}));
  EXPECT_EQ(auto_blocked().back(), "45.33.32.201");
}

TEST_F(IntelMatchTest, DigestsSkippedForMissingFilesAndPastTheBound) {
  auto r = flow("45.33.32.202:443");
  r.process_path = (scratch_ / "gone.exe").string();
  matcher().match(r);
  EXPECT_EQ(matcher().pending_digests(), 0u);
  for (std::size_t i = 0; i <= kMaxPendingDigests; ++i) {
    r.process_path = program(fmt::format("p{}.exe", i), fmt::format("{}", i)).string();
    matcher().match(r);
  }
  EXPECT_EQ(matcher().pending_digests(), kMaxPendingDigests);
  EXPECT_EQ(jobs_.size(), kMaxPendingDigests);
  run_jobs();
  EXPECT_EQ(matcher().pending_digests(), 0u);
}

TEST(IntelMatchRecord, ExactPayload) {
  intel::IocEntry e;
  e.ip = config::parse_ip_address("45.33.32.156");
  e.threat_type = "custom";
  e.confidence = 80;
  e.source = "custom";
  wire::EnrichedPacketEvent r;
  r.src = "[2001:db8::5]:50000";
  r.dst = "45.33.32.156:443";
  r.dst_port = 443;
  r.protocol = "Udp";
  const auto bare = build_intel_match(e, intel_match_flow(r, "45.33.32.156"), "ip", "45.33.32.156", 1'700'000'000'777);
  EXPECT_TRUE(bare.id.starts_with("intel-1700000000777-"));
  auto text = serialize_intel_match(bare);
  EXPECT_EQ(text.substr(text.find(",\"src_ip\"")),
            R"(,"src_ip":"2001:db8::5","dst_ip":"45.33.32.156","dst_port":443,"protocol":"Udp","process_path":null,)"
            R"("matched_on":"ip","matched_value":"45.33.32.156","threat_type":"custom","malware":null,"confidence":80,)"
            R"("feed":"custom","created_at":1700000000777})");

  e.malware = "Qakbot";
  e.first_seen = "2026-01-02";
  e.last_seen = "2026-03-04";
  e.source = "CISA feed";
  r.process_path = "C:\\x.exe";
  text = serialize_intel_match(build_intel_match(e, intel_match_flow(r, "45.33.32.156"), "hash", std::nullopt, 5));
  EXPECT_EQ(text.substr(text.find(",\"process_path\"")),
            R"(,"process_path":"C:\\x.exe","matched_on":"hash","threat_type":"custom","malware":"Qakbot",)"
            R"("confidence":80,"feed":"CISA Known-Bad","created_at":5,"first_seen":"2026-01-02","last_seen":"2026-03-04"})");
}

}  // namespace
}  // namespace quarnel::bridge
