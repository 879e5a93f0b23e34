#include "bridge/dns/dns_cache_poller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/tests/recording_sink.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "os/dns_cache_sim.h"

namespace quarnel::bridge {
namespace {
using namespace std::chrono_literals;
using testing::RecordingSink;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs plain(const std::vector<DnsCachePair>& pairs) {
  Pairs out;
  for (const auto& p : pairs) out.emplace_back(*p.name, p.address);
  return out;
}

std::string name_line(std::string_view name) { return "    Record Name . . . . . : " + std::string(name) + "\r\n"; }
std::string a_line(std::string_view a) { return "    A (Host) Record . . . : " + std::string(a) + "\r\n"; }
std::string aaaa_line(std::string_view a) { return "    AAAA Record . . . . . : " + std::string(a) + "\r\n"; }

TEST(ParseDisplayDns, Cases) {
  struct Case {
    const char* what;
    std::string output;
    Pairs want;
  } cases[] = {
      {"a name and its IPv4 answer", name_line("example.com") + a_line("192.0.2.10"), {{"example.com", "192.0.2.10"}}},
      {"an IPv6 answer keeps every colon after the first",
       name_line("v6.example.org") + aaaa_line("2001:db8::10"),
       {{"v6.example.org", "2001:db8::10"}}},
      {"an answer before any name is ignored", a_line("192.0.2.1") + name_line("n.example") + a_line("192.0.2.2"),
       {{"n.example", "192.0.2.2"}}},
      {"the name carries on over other fields and records",
       name_line("a.example") + "    Record Type . . . . . : 1\r\n" + a_line("192.0.2.1") +
           "    Section . . . . . . . : Answer\r\n\r\n" + a_line("192.0.2.2"),
       {{"a.example", "192.0.2.1"}, {"a.example", "192.0.2.2"}}},
      {"a later name replaces the earlier", name_line("a.example") + name_line("b.example") + a_line("192.0.2.3"),
       {{"b.example", "192.0.2.3"}}},
      {"other record types are ignored",
       name_line("c.example") + "    CNAME Record  . . . . : d.example\r\n" +
           "    PTR Record  . . . . . : e.example\r\n" + "    MX Record . . . . . . : mx.example\r\n",
       {}},
      {"reverse names are parsed (the poller skips them)", name_line("10.2.0.192.in-addr.arpa") + a_line("192.0.2.10"),
       {{"10.2.0.192.in-addr.arpa", "192.0.2.10"}}},
      {"labels in another language match nothing",
       "    Nom d'enregistrement. . . . : f.example\r\n    Enregistrement A (hôte) . . : 192.0.2.4\r\n"
       "    Eintragsname . . . . . : g.example\r\n    (Host-)A-Eintrag  . . . : 192.0.2.5\r\n",
       {}},
      {"an empty value is skipped and the name stays",
       name_line("h.example") + "    Record Name . . . . . :    \r\n" + a_line("192.0.2.6"),
       {{"h.example", "192.0.2.6"}}},
      {"lines without a colon or with a short key are skipped",
       "Record Name example\r\nA (Host): 1.2.3.4\r\n" + name_line("i.example") + "AAAA Recor: ::1\r\n",
       {}},
      {"a bare line feed ends lines too, and a line may have no end",
       "Record Name . . : j.example\nA (Host) Record . . : 192.0.2.7", {{"j.example", "192.0.2.7"}}},
      {"labels are matched at the start only, padding does not matter",
       "Record Name:k.example\r\nA (Host) Record:192.0.2.8\r\nAAAA Record:2001:db8::8\r\n",
       {{"k.example", "192.0.2.8"}, {"k.example", "2001:db8::8"}}},
      {"Unicode white space around a value is trimmed",
       name_line("\xC2\xA0l.example\xE3\x80\x80") + a_line("192.0.2.9\xE2\x80\x8A"), {{"l.example", "192.0.2.9"}}},
      {"invalid UTF-8 becomes replacement characters",
       name_line("m\xFF.example") + a_line("192.0.2.\xC3"), {{"m\xEF\xBF\xBD.example", "192.0.2.\xEF\xBF\xBD"}}},
      {"a name longer than any DNS name is not taken, nor are its answers",
       name_line("n.example") + name_line(std::string(kDisplayDnsMaxNameBytes + 1, 'x')) + a_line("192.0.2.11") +
           name_line("o.example") + a_line("192.0.2.12"),
       {{"o.example", "192.0.2.12"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(parse_displaydns(c.output)), c.want) << c.what;
}

TEST(ParseDisplayDns, ReadsTheSimulatedProgramsOutput) {
  os::DnsClientCacheState s;
  s.records.push_back({"www.example.com", "", "CNAME", "edge.example.net", 120});
  s.records.push_back({"www.example.com", "edge.example.net", "A", "192.0.2.10", 60});
  s.records.push_back({"v6.example.org", "", "AAAA", "2001:db8::10", 3600});
  EXPECT_EQ(plain(parse_displaydns(os::render_displaydns(s))),
            (Pairs{{"edge.example.net", "192.0.2.10"}, {"v6.example.org", "2001:db8::10"}}));
}

TEST(ParseDisplayDns, OutputIsReadUpToTheCapAndACutLineIsDropped) {
  const std::string block = name_line("p.example") + a_line("192.0.2.13");
  std::string output;
  while (output.size() + block.size() <= kDisplayDnsMaxBytes) output += block;
  const std::size_t whole_blocks = output.size() / block.size();
  // The cap falls inside the next answer line: "192.0" must not be read.
  output += name_line("q.example");
  output += "    A (Host) Record . . . : 192.0";
  output.resize(kDisplayDnsMaxBytes, '0');
  output += ".2.14\r\n" + name_line("r.example") + a_line("192.0.2.15");
  const auto pairs = parse_displaydns(output);
  ASSERT_EQ(pairs.size(), whole_blocks);
  EXPECT_EQ(*pairs.back().name, "p.example");
}

TEST(ParseDisplayDns, AnswersOfOneNameShareItsText) {
  std::string output = name_line("s.example");
  for (int i = 0; i < 100; ++i) output += a_line("192.0.2." + std::to_string(i));
  const auto pairs = parse_displaydns(output);
  ASSERT_EQ(pairs.size(), 100u);
  for (const auto& p : pairs) EXPECT_EQ(p.name.get(), pairs[0].name.get());
}

TEST(DnsCacheFlowEvent, IsTheExactRecord) {
  const std::uint64_t now = 1'700'000'000'123;
  auto v4 = observed_flow_event_json(dns_cache_flow_event({std::make_shared<std::string>("example.com"), "192.0.2.10"}, now));
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4,
            R"({"kind":"created","src":"","dst":"192.0.2.10:53","protocol":"Udp","verdict":"Accept","dst_port":53,)"
            R"("timestamp_ms":1700000000123,"domain":"example.com","src_is_bogon":false,"dst_is_bogon":false,)"
            R"("direction":"Outbound","l7_protocol":"Dns"})");
  auto v6 = dns_cache_flow_event({std::make_shared<std::string>("v6.example.org"), "2001:db8::10"}, now);
  EXPECT_EQ(v6.dst, "[2001:db8::10]:53");
  EXPECT_TRUE(is_reverse_lookup_name("10.2.0.192.in-addr.arpa"));
  EXPECT_TRUE(is_reverse_lookup_name("0.1.0.0.8.b.d.0.1.0.0.2.ip6.arpa"));
  EXPECT_FALSE(is_reverse_lookup_name("in-addr.arpa.example"));
}

class DnsCachePollerTest : public ::testing::Test {
 protected:
  DnsCachePollerTest() {
    runner_->respond({"ipconfig", "/displaydns"}, os::ProcessOutput{0, output_, {}});
  }
  DnsCachePollerInputs inputs() {
    DnsCachePollerInputs in;
    in.ui = sink_;
    in.runner = runner_;
    in.clock = clock_;
    return in;
  }
  std::vector<std::string> domains() const {
    std::vector<std::string> out;
    for (const auto& p : sink_->payloads("packet-event")) {
      const auto at = p.find("\"domain\":\"");
      out.push_back(p.substr(at + 10, p.find('"', at + 10) - at - 10));
    }
    return out;
  }

  std::string output_ = name_line("a.example") + a_line("192.0.2.1") + aaaa_line("2001:db8::1") +
                        name_line("1.2.0.192.in-addr.arpa") + a_line("192.0.2.1");
  std::shared_ptr<os::FakeProcessRunner> runner_ = std::make_shared<os::FakeProcessRunner>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
};

TEST_F(DnsCachePollerTest, ReportsEachPairOnceAndLogsProgressAtRunOneAndEveryTenth) {
  common::testing::LogCapture log;
  DnsCachePoller poller(inputs());
  EXPECT_EQ(poller.run_once(), 2u);
  EXPECT_EQ(domains(), (std::vector<std::string>{"a.example", "a.example"}));
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(poller.run_once(), 0u);
  EXPECT_EQ(sink_->payloads("packet-event").size(), 2u);
  EXPECT_EQ(runner_->calls().size(), 10u);
  EXPECT_EQ(runner_->calls()[0], (std::vector<std::string>{"ipconfig", "/displaydns"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[dns-cache] info: poll 1 emitted 2 new; cumulative 2",
                                                   "[dns-cache] info: poll 10 emitted 0 new; cumulative 2"}));
}

TEST_F(DnsCachePollerTest, AMissingProgramIsRetriedSilently) {
  common::testing::LogCapture log;
  auto missing = std::make_shared<os::FakeProcessRunner>();  // no answer: the program is not there
  DnsCachePollerInputs in = inputs();
  in.runner = missing;
  DnsCachePoller poller(std::move(in));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poller.run_once(), 0u);
  EXPECT_EQ(missing->calls().size(), 3u);
  EXPECT_EQ(poller.runs(), 3u);
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DnsCachePollerTest, AFailedCommandsOutputIsStillRead) {
  auto runner = std::make_shared<os::FakeProcessRunner>();
  runner->respond({"ipconfig", "/displaydns"}, os::ProcessOutput{1, name_line("b.example") + a_line("192.0.2.2"), {}});
  DnsCachePollerInputs in = inputs();
  in.runner = runner;
  DnsCachePoller poller(std::move(in));
  EXPECT_EQ(poller.run_once(), 1u);
}

TEST_F(DnsCachePollerTest, TheSeenSetIsEmptiedPastItsBoundAndPairsComeBack) {
  std::string big = name_line("many.example");
  for (std::size_t i = 0; i <= kDnsCacheSeenCapacity; ++i)
    big += a_line("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  auto runner = std::make_shared<os::FakeProcessRunner>();
  runner->respond({"ipconfig", "/displaydns"}, os::ProcessOutput{0, big, {}});
  DnsCachePollerInputs in = inputs();
  in.runner = runner;
  DnsCachePoller poller(std::move(in));
  EXPECT_EQ(poller.run_once(), kDnsCacheSeenCapacity + 1);
  EXPECT_EQ(poller.seen_size(), 0u);  // 8,193 pairs: emptied
  EXPECT_EQ(poller.run_once(), kDnsCacheSeenCapacity + 1);
  EXPECT_EQ(poller.cumulative(), 2 * (kDnsCacheSeenCapacity + 1));

  // At the bound itself the set is kept.
  std::string at_bound = name_line("many.example");
  for (std::size_t i = 0; i < kDnsCacheSeenCapacity; ++i)
    at_bound += a_line("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  auto runner2 = std::make_shared<os::FakeProcessRunner>();
  runner2->respond({"ipconfig", "/displaydns"}, os::ProcessOutput{0, at_bound, {}});
  DnsCachePollerInputs in2 = inputs();
  in2.runner = runner2;
  DnsCachePoller kept(std::move(in2));
  EXPECT_EQ(kept.run_once(), kDnsCacheSeenCapacity);
  EXPECT_EQ(kept.seen_size(), kDnsCacheSeenCapacity);
  EXPECT_EQ(kept.run_once(), 0u);
}

TEST_F(DnsCachePollerTest, TheLoopStartsWithItsLineAndSleepsSixSecondsBetweenRuns) {
  common::testing::LogCapture log;
  std::vector<std::chrono::milliseconds> sleeps;
  DnsCachePollerInputs in = inputs();
  in.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    clock_->advance(d);
    return sleeps.size() < 3;
  };
  run_dns_cache_poller(std::move(in));
  EXPECT_EQ(runner_->calls().size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{6000ms, 6000ms, 6000ms}));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[dns-cache] info: poller starting (6s cadence, ipconfig /displaydns; no admin)");
  // The first run happens at once, on the clock's start.
  ASSERT_EQ(sink_->payloads("packet-event").size(), 2u);
  EXPECT_NE(sink_->payloads("packet-event")[0].find("\"timestamp_ms\":1700000000000,"), std::string::npos);
}

TEST(DnsCachePollerSimulated, ReadsTheSimulatedCacheThroughTheRunner) {
  common::testing::ScratchDir dir;
  auto sim = std::make_shared<os::DnsClientCacheSimulator>(dir / "dns-client-cache.json");
  os::DnsClientCacheState s;
  s.records.push_back({"www.example.com", "", "A", "192.0.2.10", 60});
  s.records.push_back({"www.example.com", "", "AAAA", "2001:db8::10", 60});
  ASSERT_TRUE(sim->set_state(s));
  auto sink = std::make_shared<RecordingSink>();
  DnsCachePollerInputs in;
  in.ui = sink;
  in.runner = sim;
  in.clock = std::make_shared<common::ManualClock>();
  DnsCachePoller poller(std::move(in));
  EXPECT_EQ(poller.run_once(), 2u);
  const auto events = sink->payloads("packet-event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("dst":"192.0.2.10:53")"), std::string::npos);
  EXPECT_NE(events[1].find(R"("dst":"[2001:db8::10]:53")"), std::string::npos);
  s.records.push_back({"new.example", "", "A", "192.0.2.20", 60});
  ASSERT_TRUE(sim->set_state(s));
  EXPECT_EQ(poller.run_once(), 1u);
}

}  // namespace
}  // namespace quarnel::bridge
