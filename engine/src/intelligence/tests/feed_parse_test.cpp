#include <gtest/gtest.h>

#include "intelligence/feed_fetch.h"
#include "intel_test_support.h"

namespace quarnel::intelligence::feed_parse_test {
namespace {

using testing::feed_of;

IpAddress ip(std::string_view text) { return *config::parse_ip_address(text); }

TEST(FeedParse, DayText) {
  EXPECT_EQ(utc_day_text(0), "1970-01-01");
  EXPECT_EQ(utc_day_text(1'700'000'000), "2023-11-14");
  EXPECT_EQ(utc_day_text(951'782'400), "2000-02-29");
}

TEST(FeedParse, Ports) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"443", 443}, {"+8080", 8080}, {"0", 0}, {"65535", 65535}, {"65536", std::nullopt}, {"70000", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt}, {"8o", std::nullopt},
      // Leading zeros are digits like any other: the value decides.
      {"000443", 443}, {"+0000000000000000000080", 80}, {"0065536", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_feed_port(text), port) << text;
}

TEST(FeedParse, FeodoCsv) {
  const FeedConfig feed = feed_of("Feodo", "https://x/", FeedFormat::FeodoCsv, 90);
  const std::string body =
      "# comment\r\n"
      "first_seen_utc,dst_ip,dst_port,c2_status,last_online,malware\n"
      "\"2024-01-02 03:04:05\",\"198.51.100.7\",\"447\",\"2024-02-01\",\"Dridex\"\r\n"
      "  2024-01-03 , 2001:db8::1 , +8080 , 2024-02-02 , QakBot , extra\n"
      "2024-01-04,203.0.113.9,70000,2024-02-03,Emotet\n"
      "2024-01-05,203.0.113.10,443,2024-02-04\n"
      "2024-01-06,not-an-ip,443,2024-02-05,X\n"
      "\n";
  const IocList out = parse_feodo_csv(body, feed, "2030-01-01");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ip, ip("198.51.100.7"));
  EXPECT_EQ(out[0].port, 447);
  EXPECT_EQ(out[0].threat_type, "C2");
  EXPECT_EQ(out[0].malware, "Dridex");
  EXPECT_EQ(out[0].first_seen, "2024-01-02 03:04:05");
  EXPECT_EQ(out[0].last_seen, "2024-02-01");
  EXPECT_EQ(out[0].source, "Feodo");
  EXPECT_EQ(out[0].confidence, 90);
  EXPECT_FALSE(out[0].domain || out[0].ja4 || out[0].sha256 || out[0].external_id || out[0].tlp || out[0].expires_at);
  EXPECT_EQ(out[1].ip, ip("2001:db8::1"));
  EXPECT_EQ(out[1].port, 8080);
  EXPECT_EQ(out[1].malware, "QakBot");
  EXPECT_EQ(out[2].ip, ip("203.0.113.9"));
  EXPECT_FALSE(out[2].port);
}

// A feed with more entries than the cap fails instead of being collected
// whole; exactly the cap is fine. The parsers stop at one past the cap.
TEST(FeedParse, EntryCapFailsAFeedThatGoesPastIt) {
  const FeedConfig names = feed_of("Names", "https://x/", FeedFormat::PlainDomainList, 40);
  const FeedConfig ips = feed_of("IPs", "https://x/", FeedFormat::PlainIpList, 55);
  const FeedConfig fox = feed_of("Fox", "https://x/", FeedFormat::ThreatFoxJson, 85);
  std::string domains, addresses, items;
  for (int i = 0; i < 50; ++i) {
    domains += "d" + std::to_string(i) + "\n";
    addresses += "192.0.2." + std::to_string(i) + "\n";
    items += std::string(i ? "," : "") + R"({"ioc_type":"domain","ioc":"x)" + std::to_string(i) + R"(.example"})";
  }
  const std::string fox_body = R"({"data":[)" + items + "]}";

  const IocList at_cap = parse_plain_domain_list(domains, names, "d", 50);
  EXPECT_EQ(at_cap.size(), 50u);
  EXPECT_EQ(feed_entry_overflow(at_cap, names, 50), std::nullopt);

  const IocList over = parse_plain_domain_list(domains, names, "d", 10);
  EXPECT_EQ(over.size(), 11u);
  EXPECT_EQ(feed_entry_overflow(over, names, 10), "Names: more than 10 entries");
  EXPECT_EQ(parse_plain_ip_list(addresses, ips, "d", 10).size(), 11u);

  auto fox_over = parse_threatfox_json(fox_body, fox, "d", 10);
  ASSERT_FALSE(fox_over);
  EXPECT_EQ(fox_over.error(), "Fox: more than 10 entries");
  auto fox_at_cap = parse_threatfox_json(fox_body, fox, "d", 50);
  ASSERT_TRUE(fox_at_cap) << fox_at_cap.error();
  EXPECT_EQ(fox_at_cap->size(), 50u);
  EXPECT_EQ(kMaxFeedEntries, 1'000'000u);
}

TEST(FeedParse, PlainLists) {
  const FeedConfig ips = feed_of("IPs", "https://x/", FeedFormat::PlainIpList, 55);
  const IocList a = parse_plain_ip_list("#h\n198.51.100.1\r\n 2001:db8::2 \n10.0.0.0/8\n1.2.3.4:80\nx\n\n", ips, "2024-05-06");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].ip, ip("198.51.100.1"));
  EXPECT_EQ(a[1].ip, ip("2001:db8::2"));
  EXPECT_EQ(a[0].threat_type, "BlockList");
  EXPECT_EQ(a[0].malware, "");
  EXPECT_EQ(a[0].first_seen, "2024-05-06");
  EXPECT_EQ(a[0].last_seen, "2024-05-06");
  EXPECT_EQ(a[0].confidence, 55);
  EXPECT_FALSE(a[0].port);

  const FeedConfig names = feed_of("Names", "https://x/", FeedFormat::PlainDomainList, 40);
  const IocList d = parse_plain_domain_list("# x\nEvil.Example\r\n  ÉVIL.example \nnot a domain at all\n", names, "2024-05-06");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].domain, "evil.example");
  EXPECT_EQ(d[1].domain, "évil.example");
  EXPECT_EQ(d[2].domain, "not a domain at all");
  EXPECT_EQ(d[0].threat_type, "MaliciousDomain");
  EXPECT_EQ(d[0].confidence, 40);
}

// A feed's list takes a few hundred bytes per entry, so its storage is the
// bulk of a parse's peak: it holds exactly the entries, with no room grown
// past them, and a body of lines that are no entries costs no list at all.
TEST(FeedParse, LineListsHoldNoSpareRoom) {
  const FeedConfig ips = feed_of("IPs", "https://x/", FeedFormat::PlainIpList, 55);
  const FeedConfig names = feed_of("Names", "https://x/", FeedFormat::PlainDomainList, 40);
  const FeedConfig feodo = feed_of("Feodo", "https://x/", FeedFormat::FeodoCsv, 90);
  std::string addresses, junk, domains, csv;
  for (int i = 0; i < 300; ++i) {
    addresses += "192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n#c\n\n";
    junk += "<p>line " + std::to_string(i) + "</p>\n";
    domains += "d" + std::to_string(i) + ".example\n";
    csv += "2024-01-02,198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",443,2024-02-01,X\nbad,row\n";
  }
  struct Case {
    const char* what;
    IocList list;
    std::size_t size;
  };
  const Case cases[] = {
      {"addresses", parse_plain_ip_list(addresses, ips, "d"), 300},
      {"addresses past the cap", parse_plain_ip_list(addresses, ips, "d", 100), 101},
      {"no address in any line", parse_plain_ip_list(junk, ips, "d"), 0},
      {"domains", parse_plain_domain_list(domains, names, "d"), 300},
      {"domains past the cap", parse_plain_domain_list(domains, names, "d", 7), 8},
      {"csv rows", parse_feodo_csv(csv, feodo, "d"), 300},
      {"csv of junk", parse_feodo_csv(junk, feodo, "d"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.list.size(), c.size) << c.what;
    EXPECT_EQ(c.list.capacity(), c.size) << c.what;
  }
}

TEST(FeedParse, ThreatFox) {
  const FeedConfig feed = feed_of("Fox", "https://x/", FeedFormat::ThreatFoxJson, 85);
  const std::string body = R"({"query_status":"ok","data":[
    {"id":"41","ioc":"198.51.100.5:443","ioc_type":"ip:port","threat_type":"botnet_cc","malware":"win.x",
     "confidence_level":300,"first_seen":"2024-01-01 00:00:00 UTC"},
    {"id":42,"ioc":"Bad.Example","ioc_type":"domain","confidence_level":-5},
    {"ioc_type":"domain"},
    {"ioc":"[2001:db8::1]:443","ioc_type":"ip:port"},
    {"ioc":"2001:db8::1","ioc_type":"ip:port"},
    {"ioc":"ABCDEF","ioc_type":"sha256_hash","confidence_level":1.5},
    {"ioc":"T13d_x_y","ioc_type":"ja4","threat_type":null},
    {"ioc":"http://x/","ioc_type":"url"},
    {"ioc":"198.51.100.6","ioc_type":"ip:port"},
    7, "text", null
  ]})";
  auto out = parse_threatfox_json(body, feed, "2024-06-07");
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 6u);
  const IocEntry& a = (*out)[0];
  EXPECT_EQ(a.ip, ip("198.51.100.5"));
  EXPECT_EQ(a.port, 443);
  EXPECT_EQ(a.threat_type, "botnet_cc");
  EXPECT_EQ(a.malware, "win.x");
  EXPECT_EQ(a.confidence, 44);  // 300's low eight bits
  EXPECT_EQ(a.first_seen, "2024-01-01 00:00:00 UTC");
  EXPECT_EQ(a.last_seen, a.first_seen);
  EXPECT_EQ(a.external_id, "41");
  EXPECT_EQ(a.source, "Fox");
  const IocEntry& b = (*out)[1];
  EXPECT_EQ(b.domain, "bad.example");
  EXPECT_EQ(b.confidence, 75);
  EXPECT_EQ(b.threat_type, "Malware");
  EXPECT_EQ(b.first_seen, "2024-06-07");
  EXPECT_FALSE(b.external_id);  // a numeric id is not taken
  EXPECT_EQ((*out)[2].domain, "");
  EXPECT_EQ((*out)[3].sha256, "abcdef");
  EXPECT_EQ((*out)[3].confidence, 75);
  EXPECT_EQ((*out)[4].ja4, "T13d_x_y");
  EXPECT_EQ((*out)[4].threat_type, "Malware");
  EXPECT_EQ((*out)[5].ip, ip("198.51.100.6"));
  EXPECT_FALSE((*out)[5].port);

  const std::pair<const char*, const char*> failures[] = {
      {R"({"query_status":"no_result"})", "ThreatFox: missing data array"},
      {R"({"data":"none"})", "ThreatFox: missing data array"},
      {R"([1,2])", "ThreatFox: missing data array"},
      {R"({"data":[],"data":{}})", "ThreatFox: missing data array"},
      {"", "ThreatFox parse failed: EOF while parsing a value at line 1 column 0"},
      {R"({"data":[}])", "ThreatFox parse failed: expected value at line 1 column 10"},
      {R"({"data":[]} x)", "ThreatFox parse failed: trailing characters at line 1 column 13"},
  };
  for (const auto& [text, error] : failures) {
    auto r = parse_threatfox_json(text, feed, "d");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  auto empty = parse_threatfox_json(R"({"data":{},"data":[]})", feed, "d");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FeedParse, MispTlpFloorConfidenceAndExpiry) {
  FeedConfig feed = feed_of("MISP", "https://misp.example", FeedFormat::MispJson, 33);
  feed.misp_tlp_gte = "amber";
  feed.ttl_secs = 3600;
  const std::string body = R"({"response":{"Attribute":[
    {"type":"ip-dst","value":"198.51.100.1","uuid":"u1","timestamp":"1700000000",
     "Event":{"info":"Campaign","threat_level_id":1},"Tag":[{"name":"tlp:green"}]},
    {"type":"ip-src","value":"198.51.100.2","Event":{"threat_level_id":2},
     "Tag":[{"name":"other"},{"name":"TLP:red"},{"name":"tlp:white"}]},
    {"type":"domain","value":"Evil.Example","Event":{"threat_level_id":"1"}},
    {"type":"hostname","value":"Host.Example","Event":{"threat_level_id":4},"Tag":[{"name":"tlp:amber"}]},
    {"type":"sha256","value":"ABC","Event":{"threat_level_id":3}},
    {"type":"ip-dst","value":"nope"},
    {"type":"url","value":"http://x/"},
    {"type":"domain","value":"x.example","Tag":[{"name":"tlp:amber+strict"}]}
  ]}})";
  auto out = parse_misp_json(body, feed, "2024-01-01", 1'000);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 4u);
  const IocEntry& red = (*out)[0];
  EXPECT_EQ(red.ip, ip("198.51.100.2"));
  EXPECT_EQ(red.tlp, "red");
  EXPECT_EQ(red.confidence, 70);
  EXPECT_EQ(red.threat_type, "MISP");
  EXPECT_EQ(red.first_seen, "2024-01-01");
  EXPECT_EQ(red.expires_at, 4'600u);
  EXPECT_FALSE(red.port);
  const IocEntry& untagged = (*out)[1];
  EXPECT_EQ(untagged.domain, "evil.example");
  EXPECT_FALSE(untagged.tlp);
  EXPECT_EQ(untagged.confidence, 33);  // a string threat level falls back
  EXPECT_EQ((*out)[2].domain, "host.example");
  EXPECT_EQ((*out)[2].tlp, "amber");
  EXPECT_EQ((*out)[2].confidence, 33);
  EXPECT_EQ((*out)[3].sha256, "abc");
  EXPECT_EQ((*out)[3].confidence, 50);

  feed.misp_tlp_gte.reset();
  feed.ttl_secs.reset();
  out = parse_misp_json(body, feed, "2024-01-01", 1'000);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 6u);
  const IocEntry& green = (*out)[0];
  EXPECT_EQ(green.tlp, "green");
  EXPECT_EQ(green.confidence, 90);
  EXPECT_EQ(green.malware, "Campaign");
  EXPECT_EQ(green.external_id, "u1");
  EXPECT_EQ(green.first_seen, "1700000000");
  EXPECT_FALSE(green.expires_at);
  EXPECT_EQ((*out)[5].tlp, "amber+strict");

  const std::pair<const char*, const char*> failures[] = {
      {R"({"response":[]})", "MISP: missing response.Attribute array"},
      {R"({"response":{"Attribute":{}}})", "MISP: missing response.Attribute array"},
      {R"({"Attribute":[]})", "MISP: missing response.Attribute array"},
      {R"({"response":{"Attribute":[]},"response":{}})", "MISP: missing response.Attribute array"},
      {R"({"response":)", "MISP parse failed: EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& [text, error] : failures) {
    auto r = parse_misp_json(text, feed, "d", 0);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace quarnel::intelligence::feed_parse_test
