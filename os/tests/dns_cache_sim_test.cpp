#include "os/dns_cache_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {
using common::testing::ScratchDir;

DnsClientCacheState two_names() {
  DnsClientCacheState s;
  s.records.push_back({"www.example.com", "", "CNAME", "edge.example.net", 120});
  s.records.push_back({"www.example.com", "edge.example.net", "A", "192.0.2.10", 60});
  s.records.push_back({"v6.example.org", "", "AAAA", "2001:db8::10", 3600});
  return s;
}

TEST(DisplayDns, PrintsTheProgramsLayout) {
  EXPECT_EQ(render_displaydns({}), "\r\nWindows IP Configuration\r\n\r\n");
  EXPECT_EQ(render_displaydns(two_names()),
            "\r\nWindows IP Configuration\r\n\r\n"
            "    www.example.com\r\n"
            "    ----------------------------------------\r\n"
            "    Record Name . . . . . : www.example.com\r\n"
            "    Record Type . . . . . : 5\r\n"
            "    Time To Live  . . . . : 120\r\n"
            "    Data Length . . . . . : 8\r\n"
            "    Section . . . . . . . : Answer\r\n"
            "    CNAME Record  . . . . : edge.example.net\r\n"
            "\r\n"
            "    Record Name . . . . . : edge.example.net\r\n"
            "    Record Type . . . . . : 1\r\n"
            "    Time To Live  . . . . : 60\r\n"
            "    Data Length . . . . . : 4\r\n"
            "    Section . . . . . . . : Answer\r\n"
            "    A (Host) Record . . . : 192.0.2.10\r\n"
            "\r\n"
            "\r\n"
            "    v6.example.org\r\n"
            "    ----------------------------------------\r\n"
            "    Record Name . . . . . : v6.example.org\r\n"
            "    Record Type . . . . . : 28\r\n"
            "    Time To Live  . . . . : 3600\r\n"
            "    Data Length . . . . . : 16\r\n"
            "    Section . . . . . . . : Answer\r\n"
            "    AAAA Record . . . . . : 2001:db8::10\r\n"
            "\r\n"
            "\r\n");
}

TEST(DnsClientCacheStateFile, ExactLayout) {
  DnsClientCacheState s;
  s.records.push_back({"www.example.com", "", "TXT", "\"v=1\"\t", 120});
  EXPECT_EQ(render_dns_client_cache_state(s),
            "{\n  \"records\": [\n    {\n      \"name\": \"www.example.com\",\n      \"record_name\": \"\",\n"
            "      \"type\": \"TXT\",\n      \"data\": \"\\\"v=1\\\"\\t\",\n      \"ttl\": 120\n    }\n  ]\n}\n");
  EXPECT_EQ(render_dns_client_cache_state({}), "{\n  \"records\": []\n}\n");
}

TEST(DnsClientCacheSimulator, AnswersDisplayDnsFromItsStateFile) {
  ScratchDir dir;
  DnsClientCacheSimulator sim(dir / "cache" / "dns-client-cache.json");
  auto empty = sim.run({"ipconfig", "/displaydns"});
  ASSERT_TRUE(empty) << empty.error().full_text();
  EXPECT_EQ(empty->exit_code, 0);
  EXPECT_EQ(empty->out, render_displaydns({}));

  ASSERT_TRUE(sim.set_state(two_names()));
  ASSERT_TRUE(sim.state());
  EXPECT_EQ(*sim.state(), two_names());
  auto full = sim.run({"ipconfig", "/displaydns"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->out, render_displaydns(two_names()));

  RunOptions small;
  small.max_output = 10;
  auto cut = sim.run({"ipconfig", "/displaydns"}, small);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->out, render_displaydns(two_names()).substr(0, 10));
}

TEST(DnsClientCacheSimulator, OtherCommandsAreNotItsToAnswer) {
  ScratchDir dir;
  DnsClientCacheSimulator sim(dir / "cache.json");
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ipconfig", "/all"}, {"ipconfig", "/displaydns", "/extra"}, {"ipconfig"}, {"tasklist"}}) {
    auto r = sim.run(argv);
    ASSERT_FALSE(r) << argv[0];
    EXPECT_EQ(r.error().os_code, ENOENT);
    EXPECT_EQ(r.error().message, "program not found: " + argv[0]);
  }
  auto others = std::make_shared<FakeProcessRunner>();
  others->respond({"ipconfig", "/all"}, ProcessOutput{0, "adapters", {}});
  DnsClientCacheSimulator wrapping(dir / "cache.json", others);
  auto r = wrapping.run({"ipconfig", "/all"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "adapters");
}

TEST(DnsClientCacheSimulator, AnUnreadableCacheFailsAsTheServiceWould) {
  ScratchDir dir;
  const auto file = dir / "cache.json";
  std::ofstream(file) << "{\"records\": [{\"name\": 5}]}";
  DnsClientCacheSimulator sim(file);
  EXPECT_FALSE(sim.state());
  auto r = sim.run({"ipconfig", "/displaydns"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->out, "Could not display the DNS Resolver Cache.\r\n");
}

}  // namespace
}  // namespace quarnel::os
