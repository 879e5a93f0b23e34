// Behaviour detections on a manual clock: each aggregation kind at its
// threshold, the cool-down, the regularity test, the operator's overrides,
// the bounds on windows and entries, and the "detection" payload.
#include "bridge/detection/detector_state.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/tests/event_id.h"
#include "detection/behavior_rules.h"
#include "wire/flow_protocol_texts.h"

namespace quarnel::bridge {
namespace {

using namespace std::chrono_literals;

const config::IpAddress kSource = config::IpAddress::v4(198, 51, 100, 23);

wire::EnrichedPacketEvent packet(std::string protocol, std::string dst, std::uint16_t dst_port,
                                 std::string src = "198.51.100.23:40000") {
  wire::EnrichedPacketEvent e;
  e.kind = "created";
  e.src = std::move(src);
  e.dst = std::move(dst);
  e.protocol = std::move(protocol);
  e.verdict = "Accept";
  e.dst_port = dst_port;
  return e;
}

wire::EnrichedPacketEvent icmp(std::string src = "198.51.100.23:0") {
  return packet("Icmp", "203.0.113.1:0", 0, std::move(src));
}
wire::EnrichedPacketEvent udp_to_port(std::uint16_t port) {
  return packet("Udp", fmt::format("203.0.113.1:{}", port), port);
}
wire::EnrichedPacketEvent tcp_to_host(int host) {
  return packet("Tcp", fmt::format("203.0.113.{}:8000", host), 8000);
}
wire::EnrichedPacketEvent beacon(int host = 7) { return packet("Tcp", fmt::format("203.0.113.{}:443", host), 443); }
wire::EnrichedPacketEvent ssh() { return packet("Tcp", "203.0.113.1:22", 22); }

detection::DetectorOverride ov(std::optional<std::uint32_t> threshold, std::optional<std::uint32_t> window_secs = {},
                              std::optional<std::string> severity = {}, bool disabled = false) {
  detection::DetectorOverride o;
  o.disabled = disabled;
  o.threshold = threshold;
  o.window_secs = window_secs;
  o.severity = std::move(severity);
  return o;
}

const DetectionHit* find_hit(const DetectionHits& hits, std::string_view id) {
  for (const auto& h : hits)
    if (h.rule().id == id) return &h;
  return nullptr;
}

class DetectorStateTest : public ::testing::Test {
 protected:
  DetectionHits step(std::chrono::nanoseconds dt, const wire::EnrichedPacketEvent& e) {
    clock_->advance(dt);
    return detectors_.evaluate(e);
  }
  void set_override(std::string id, detection::DetectorOverride o) { overrides_->insert_or_assign(id, std::move(o)); }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<detection::DetectorOverrideTable> overrides_ = std::make_shared<detection::DetectorOverrideTable>();
  DetectorState detectors_{overrides_, clock_};
};

TEST_F(DetectorStateTest, EachAggregationFiresExactlyAtItsThreshold) {
  struct Case {
    std::string_view rule;
    std::function<wire::EnrichedPacketEvent(int)> event;
    int threshold;
    std::chrono::nanoseconds spacing;
  };
  const std::vector<Case> cases{
      {"icmp-exfil", [](int) { return icmp(); }, 30, 100ms},
      {"port-scan-horizontal", [](int i) { return udp_to_port(static_cast<std::uint16_t>(1000 + i)); }, 20, 100ms},
      {"port-scan-vertical", [](int i) { return tcp_to_host(i); }, 15, 100ms},
      {"c2-beacon", [](int) { return beacon(); }, 6, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    DetectorState detectors(overrides_, clock_);
    for (int i = 1; i <= c.threshold; ++i) {
      clock_->advance(c.spacing);
      const auto hits = detectors.evaluate(c.event(i));
      const DetectionHit* hit = find_hit(hits, c.rule);
      if (i < c.threshold) {
        EXPECT_EQ(hit, nullptr) << "event " << i;
        continue;
      }
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->matched_count, static_cast<std::uint32_t>(c.threshold));
      EXPECT_EQ(hit->source, kSource);
      EXPECT_EQ(hit->at_ms, static_cast<std::uint64_t>(clock_->wall_ms()));
    }
  }
}

TEST_F(DetectorStateTest, RepeatedValuesDoNotCountAsDistinct) {
  // Thirty events to one port: one distinct port, no horizontal scan; to one
  // host: no vertical scan.
  for (int i = 0; i < 30; ++i) {
    const auto hits = step(10ms, packet("Tcp", "203.0.113.1:8000", 8000));
    EXPECT_EQ(find_hit(hits, "port-scan-horizontal"), nullptr);
    EXPECT_EQ(find_hit(hits, "port-scan-vertical"), nullptr);
  }
}

TEST_F(DetectorStateTest, CoolDownIsHalfTheWindowThenTheRuleFiresAgain) {
  struct Case {
    std::optional<std::uint32_t> window_override;
    std::chrono::nanoseconds cool_down;
  };
  for (const Case& c : {Case{std::nullopt, 5s}, Case{15, 7500ms}}) {
    SCOPED_TRACE(c.window_override ? "window 15 s" : "window 10 s");
    DetectorState detectors(overrides_, clock_);
    if (c.window_override) set_override("port-scan-horizontal", ov({}, c.window_override));
    const auto horizontal = [&](std::chrono::nanoseconds dt, std::uint16_t port) {
      clock_->advance(dt);
      return find_hit(detectors.evaluate(udp_to_port(port)), "port-scan-horizontal") != nullptr;
    };
    for (std::uint16_t p = 1; p < 20; ++p) ASSERT_FALSE(horizontal(100ms, p));
    ASSERT_TRUE(horizontal(100ms, 20));                         // the 20th distinct port
    EXPECT_FALSE(horizontal(1s, 21));                           // 1 s later
    EXPECT_FALSE(horizontal(c.cool_down - 1s - 1ns, 22));       // just before the half window
    EXPECT_TRUE(horizontal(1ns, 23));                           // at it: the count still holds
    EXPECT_FALSE(horizontal(1s, 24));                           // a new cool-down began
    overrides_->clear();
  }
}

TEST_F(DetectorStateTest, EntriesOlderThanTheWindowLeaveIt) {
  // icmp-exfil with threshold 3 and window 2 s: an entry stays only while
  // its time is later than now minus the window.
  set_override("icmp-exfil", ov(3, 2));
  EXPECT_EQ(find_hit(step(0s, icmp()), "icmp-exfil"), nullptr);       // t = 0
  EXPECT_EQ(find_hit(step(1s, icmp()), "icmp-exfil"), nullptr);       // t = 1
  EXPECT_EQ(find_hit(step(1s, icmp()), "icmp-exfil"), nullptr);       // t = 2: the first is exactly 2 s old, gone
  EXPECT_EQ(detectors_.entry_count("icmp-exfil", kSource), 2u);
  const auto hits = step(900ms, icmp());                              // t = 2.9: 1, 2, 2.9
  ASSERT_NE(find_hit(hits, "icmp-exfil"), nullptr);
  EXPECT_EQ(find_hit(hits, "icmp-exfil")->matched_count, 3u);
}

TEST_F(DetectorStateTest, PeriodicityNeedsRegularSpacingAboveHalfASecond) {
  struct Case {
    const char* what;
    std::vector<double> gaps_secs;  // between six events
    bool fires;
  };
  const std::vector<Case> cases{
      {"about a minute apart", {60, 61, 59, 60, 60}, true},
      {"exactly a minute apart", {60, 60, 60, 60, 60}, true},
      {"too fast", {0.2, 0.2, 0.2, 0.2, 0.2}, false},
      {"half a second is still too fast", {0.5, 0.5, 0.5, 0.5, 0.5}, false},
      {"irregular: 10 s and 60 s alternating", {10, 60, 10, 60, 10}, false},
      {"30 s and 90 s alternating (50 %)", {30, 90, 30, 90, 30}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DetectorState detectors(overrides_, clock_);
    std::vector<double> times{0};
    bool fired = find_hit(detectors.evaluate(beacon()), "c2-beacon") != nullptr;
    for (double gap : c.gaps_secs) {
      clock_->advance(std::chrono::nanoseconds(static_cast<std::int64_t>(gap * 1e9)));
      times.push_back(times.back() + gap);
      fired = fired || find_hit(detectors.evaluate(beacon()), "c2-beacon") != nullptr;
    }
    EXPECT_EQ(fired, c.fires);
    // The engine's own statement of the test agrees.
    EXPECT_EQ(detection::periodicity_due(times, 6, 25), c.fires);
  }
}

TEST_F(DetectorStateTest, ARegularHostIsFoundAmongIrregularOnes) {
  // One host beacons every 60 s; another, visited in between, does not.
  bool fired = false;
  for (int i = 0; i < 6; ++i) {
    fired = fired || find_hit(step(17s, beacon(9)), "c2-beacon") != nullptr;
    fired = fired || find_hit(step(43s, beacon(7)), "c2-beacon") != nullptr;
    if (i % 2 == 0) fired = fired || find_hit(step(0s, beacon(9)), "c2-beacon") != nullptr;
  }
  EXPECT_TRUE(fired);
}

TEST_F(DetectorStateTest, AThresholdOverrideAppliesToTheRegularityTest) {
  set_override("c2-beacon", ov(4));
  bool fired_at_fourth = false;
  for (int i = 1; i <= 4; ++i) fired_at_fourth = find_hit(step(60s, beacon()), "c2-beacon") != nullptr;
  EXPECT_TRUE(fired_at_fourth);
}

TEST_F(DetectorStateTest, OverridesDisableRetuneAndRename) {
  // Disabled: nothing fires and the window is not touched.
  set_override("ssh-brute-force", ov(1, {}, {}, true));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(find_hit(step(10ms, ssh()), "ssh-brute-force"), nullptr);
  EXPECT_EQ(detectors_.entry_count("ssh-brute-force", kSource), 0u);

  // Threshold 1: the first matching event fires.
  set_override("ssh-brute-force", ov(1));
  const auto hits = step(10ms, ssh());
  ASSERT_NE(find_hit(hits, "ssh-brute-force"), nullptr);
  EXPECT_EQ(find_hit(hits, "ssh-brute-force")->severity, DetectionSeverity::High);

  struct Case {
    std::optional<std::string> severity;
    DetectionSeverity expected;
  };
  const std::vector<Case> cases{
      {"HIGH", DetectionSeverity::High},     {"critical", DetectionSeverity::Critical},
      {"Info", DetectionSeverity::Info},     {"lOw", DetectionSeverity::Low},
      {"medium", DetectionSeverity::Medium}, {"severe", DetectionSeverity::Medium},  // the table's own
      {std::nullopt, DetectionSeverity::Medium},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity.value_or("(none)"));
    set_override("null-xmas-fin-scan", ov(1, {}, c.severity));
    auto e = packet("Tcp", "203.0.113.1:80", 80);
    e.l7_protocol = "XmasScan";
    const auto h = step(10s, e);  // past the cool-down
    ASSERT_NE(find_hit(h, "null-xmas-fin-scan"), nullptr);
    EXPECT_EQ(find_hit(h, "null-xmas-fin-scan")->severity, c.expected);
  }
}

TEST_F(DetectorStateTest, UnreadableSourcesShareTheWindowOfTheZeroAddress) {
  set_override("icmp-exfil", ov(2));
  EXPECT_EQ(find_hit(step(1ms, icmp("not an address")), "icmp-exfil"), nullptr);
  const auto hits = step(1ms, icmp("[::1"));
  ASSERT_NE(find_hit(hits, "icmp-exfil"), nullptr);
  EXPECT_EQ(find_hit(hits, "icmp-exfil")->source, config::IpAddress::v4(0, 0, 0, 0));
  // A bare address reads as itself.
  EXPECT_EQ(find_hit(step(1ms, icmp("2001:db8::1")), "icmp-exfil"), nullptr);
  EXPECT_EQ(detectors_.entry_count("icmp-exfil", *config::parse_ip_address("2001:db8::1")), 1u);
}

TEST_F(DetectorStateTest, TheKeyBoundEmptiesEveryWindow) {
  for (std::size_t i = 0; i < kDetectionWindowKeyCap; ++i)
    (void)step(1us, icmp(fmt::format("10.{}.{}.1:0", i / 256, i % 256)));
  ASSERT_EQ(detectors_.window_count(), kDetectionWindowKeyCap);
  // An event of a key already held keeps everything.
  (void)step(1us, icmp("10.0.0.1:0"));
  EXPECT_EQ(detectors_.window_count(), kDetectionWindowKeyCap);
  EXPECT_EQ(detectors_.entry_count("icmp-exfil", config::IpAddress::v4(10, 0, 0, 1)), 2u);
  // A new key empties the map first.
  (void)step(1us, icmp("10.200.0.1:0"));
  EXPECT_EQ(detectors_.window_count(), 1u);
  EXPECT_EQ(detectors_.entry_count("icmp-exfil", config::IpAddress::v4(10, 0, 0, 1)), 0u);
}

TEST_F(DetectorStateTest, AWindowKeepsAtMostItsEntryCapAndTheCountSaturates) {
  for (std::size_t i = 0; i < kDetectionWindowEntryCap + 10; ++i) (void)step(100ns, icmp());
  EXPECT_EQ(detectors_.entry_count("icmp-exfil", kSource), kDetectionWindowEntryCap);
  const auto hits = step(16s, icmp());  // past the cool-down, all still inside the 30 s window
  ASSERT_NE(find_hit(hits, "icmp-exfil"), nullptr);
  EXPECT_EQ(find_hit(hits, "icmp-exfil")->matched_count, kDetectionWindowEntryCap);
}

TEST_F(DetectorStateTest, WindowsGiveTheirMemoryBackAsEntriesAgeOut) {
  for (std::uint16_t p = 0; p < 5000; ++p) (void)step(1us, udp_to_port(p));
  const std::size_t busy = detectors_.table_bytes();
  (void)step(11s, udp_to_port(1));  // the 5,000 entries are out of the 10 s window
  EXPECT_EQ(detectors_.entry_count("port-scan-horizontal", kSource), 1u);
  EXPECT_LT(detectors_.table_bytes() * 10, busy);
}

// The detector hands the predicates a copy of the fields they read: every
// text the list marks as a credential must be among them, and a copy must
// not keep a text the next event lacks. Each source has windows of its own,
// so no hit waits out another's cool-down.
TEST_F(DetectorStateTest, EveryCredentialTextReachesThePredicateAndLeavesWithItsEvent) {
  const auto texts =
      wire::flow_protocol_text_fields<wire::EnrichedPacketEvent>([](std::string_view) { return common::Omit::never; });
  const auto from = [](int host) { return fmt::format("198.51.100.{}:40000", host); };
  int host = 1;
  std::size_t i = 0;
  common::for_each_field(texts, [&](const auto& field) {
    const bool credential = wire::flow_protocol_text_kinds[i++] == wire::FlowTextKind::credential;
    SCOPED_TRACE(field.key);
    auto with = packet("Tcp", "203.0.113.1:9000", 9000, from(host++));
    with.*field.member = "value";
    EXPECT_EQ(find_hit(step(1s, with), "cleartext-credential-exposure") != nullptr, credential);
    EXPECT_EQ(find_hit(step(1s, packet("Tcp", "203.0.113.1:9000", 9000, from(host++))), "cleartext-credential-exposure"),
              nullptr);
    with.src = from(host++);
    EXPECT_EQ(find_hit(step(1s, with), "cleartext-credential-exposure") != nullptr, credential);
  });
  EXPECT_EQ(i, wire::flow_protocol_text_count);
}

TEST(DetectionPayload, KeysInOrderWithTheProgramName) {
  struct Case {
    std::optional<std::string> path;
    std::string process_name_json;
  };
  const std::vector<Case> cases{
      {"C:\\Apps\\tool.exe", R"("tool.exe")"},
      {"/usr/bin/curl", R"("curl")"},
      {"tool", R"("tool")"},
      {std::nullopt, "null"},
  };
  DetectionHit hit;
  hit.rule_index = 0;  // ssh-brute-force
  hit.source = kSource;
  hit.severity = DetectionSeverity::High;
  hit.at_ms = 1'700'000'000'123;
  hit.matched_count = 10;
  for (const auto& c : cases) {
    const std::string payload = detection_payload(hit, c.path);
    const auto id = testing::split_event_id(payload, "det");
    ASSERT_TRUE(id) << payload;
    ASSERT_EQ(id->at_ms, "1700000000123");
    EXPECT_EQ(id->rest,
              R"("rule_id":"ssh-brute-force","rule_name":"SSH Brute Force","mitre_tactic":"TA0006 Credential Access",)"
              R"("mitre_technique":"T1110.001 Password Guessing","severity":"high","src_ip":"198.51.100.23",)"
              R"("process_name":)" +
                  c.process_name_json +
                  R"(,"matched_count":10,"fired_at":1700000000123,"last_fired_at":1700000000123})");
  }
}

}  // namespace
}  // namespace quarnel::bridge
