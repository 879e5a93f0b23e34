#include "intelligence/ioc_store.h"

#include <gtest/gtest.h>

#include "intelligence/feed_fetch.h"
#include "intel_test_support.h"

namespace quarnel::intelligence::ioc_store_test {
namespace {

using testing::feed_of;

IpAddress ip(std::string_view text) { return *config::parse_ip_address(text); }

IocEntry listed(std::string source = "List") {
  IocEntry e;
  e.threat_type = "BlockList";
  e.first_seen = "2024-05-06";
  e.last_seen = "2024-05-06";
  e.source = std::move(source);
  e.confidence = 60;
  return e;
}

// Every shape an entry can have comes back equal, in order.
TEST(IocStore, EntriesComeBackEqualInOrder) {
  IocList list;
  auto add = [&](auto&& set) {
    IocEntry e = listed();
    set(e);
    list.push_back(std::move(e));
  };
  add([](IocEntry& e) { e.ip = ip("198.51.100.1"); });
  add([](IocEntry& e) { e.ip = ip("198.51.100.1"), e.port = 0; });  // port 0 is a port
  add([](IocEntry& e) { e.ip = ip("2001:db8::1"), e.port = 443; });
  add([](IocEntry& e) { e.ip = ip("::ffff:198.51.100.1"); });
  add([](IocEntry& e) { e.domain = "evil.example"; });
  add([](IocEntry& e) { e.domain = ""; });
  add([](IocEntry& e) { e.ja4 = "T13d1516h2_8daaf6152771_b0da82dd1658"; });
  add([](IocEntry& e) { e.sha256 = std::string(64, 'a'), e.port = 7; });
  add([](IocEntry& e) {
    e.domain = "misp.example";
    e.threat_type = "MISP";
    e.malware = "event";
    e.external_id = "uuid-1";
    e.tlp = "amber";
    e.expires_at = 1'700'000'060;
  });
  add([](IocEntry& e) { e.external_id = ""; e.ip = ip("192.0.2.1"); });  // present but empty
  // Kept whole: more than one key, or none.
  add([](IocEntry& e) { e.ip = ip("203.0.113.7"), e.domain = "both.example", e.port = 8080; });
  add([](IocEntry&) {});
  add([](IocEntry& e) { e.ja4 = "j", e.sha256 = std::string(64, 'b'), e.tlp = "red"; });

  const IocStore store = make_ioc_store(list);
  ASSERT_EQ(store.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(store.entry(i), list[i]) << "entry " << i;
  EXPECT_EQ(store.to_list(), list);

  EXPECT_EQ(store.ip_key(2), ip("2001:db8::1"));
  EXPECT_TRUE(store.has_key(10, IocKeyKind::Ip));
  EXPECT_TRUE(store.has_key(10, IocKeyKind::Domain));
  EXPECT_FALSE(store.has_key(10, IocKeyKind::Ja4));
  EXPECT_EQ(store.text_key(10, IocKeyKind::Domain), "both.example");
  EXPECT_EQ(store.text_key(12, IocKeyKind::Sha256), std::string(64, 'b'));
  for (IocKeyKind k : {IocKeyKind::Ip, IocKeyKind::Domain, IocKeyKind::Ja4, IocKeyKind::Sha256})
    EXPECT_FALSE(store.has_key(11, k));
  EXPECT_TRUE(store.has_key(0, IocKeyKind::Ip));
  EXPECT_FALSE(store.has_key(0, IocKeyKind::Domain));
  EXPECT_EQ(store.text_key(6, IocKeyKind::Ja4), "T13d1516h2_8daaf6152771_b0da82dd1658");
  EXPECT_FALSE(store.expired(8, 1'700'000'059));
  EXPECT_TRUE(store.expired(8, 1'700'000'060));
  EXPECT_FALSE(store.expired(0, UINT64_MAX));
}

// Entries that differ only in their key share one metadata record, also
// when they are not next to each other; any other difference makes another.
TEST(IocStore, EqualMetadataIsKeptOnce) {
  IocList list;
  for (int i = 0; i < 100; ++i) {
    IocEntry e = listed();
    e.ip = IpAddress::v4(10, 0, 0, static_cast<std::uint8_t>(i));
    list.push_back(e);
  }
  EXPECT_EQ(make_ioc_store(list).meta_count(), 1u);

  IocEntry a = listed("A"), b = listed("B"), a_later = listed("A"), c = listed("A");
  a.ip = ip("192.0.2.1");
  b.ip = ip("192.0.2.2");
  a_later.domain = "a.example";
  c.domain = "c.example";
  c.confidence = 61;
  const IocStore store = make_ioc_store({a, b, a_later, c});
  EXPECT_EQ(store.meta_count(), 3u);
  EXPECT_EQ(store.to_list(), (IocList{a, b, a_later, c}));
}

TEST(IocStore, ClearedBuilderStartsOver) {
  IocStoreBuilder builder;
  IocEntry e = listed();
  e.domain = "first.example";
  builder.add(IocEntry(e));
  builder.clear();
  EXPECT_EQ(builder.size(), 0u);
  e.domain = "second.example";
  builder.add(IocEntry(e));
  const IocStore store = builder.finish();
  EXPECT_EQ(store.to_list(), IocList{e});
  EXPECT_EQ(builder.size(), 0u);
}

// Each parser puts into a store exactly the entries its list form returns,
// cap included (one past it).
TEST(IocStore, ParsersFillAStoreAsTheirLists) {
  const FeedConfig csv = feed_of("Feodo", "https://x.test/", FeedFormat::FeodoCsv, 90);
  const FeedConfig ips = feed_of("IPs", "https://x.test/", FeedFormat::PlainIpList);
  const FeedConfig names = feed_of("Names", "https://x.test/", FeedFormat::PlainDomainList);
  FeedConfig fox = feed_of("ThreatFox", "https://x.test/", FeedFormat::ThreatFoxJson);
  FeedConfig misp = feed_of("MISP", "https://x.test/", FeedFormat::MispJson);
  misp.ttl_secs = 60;
  const std::string csv_body =
      "# first_seen,dst_ip,dst_port,last_online,malware\n"
      "2024-01-01 00:00:00,198.51.100.1,443,2024-01-02,Emotet\n"
      "2024-01-01 00:00:00,2001:db8::5,+80,2024-01-03,QakBot\n"
      "bad,row\n";
  const std::string ip_body = "198.51.100.1\n2001:db8::2\n198.51.100.1\n10.0.0.0/8\n";
  const std::string name_body = "Evil.Example\nb.example\nÉVIL.example\n";
  const std::string fox_body =
      R"({"data":[{"ioc_type":"ip:port","ioc":"198.51.100.9:8443","malware":"m","confidence_level":80,"id":"1"},)"
      R"({"ioc_type":"domain","ioc":"Fox.Example","threat_type":"botnet_cc","id":"2"},)"
      R"({"ioc_type":"sha256_hash","ioc":"AB","first_seen":"2024-01-01"},{"ioc_type":"ja4","ioc":"J4"}]})";
  const std::string misp_body =
      R"({"response":{"Attribute":[{"type":"ip-dst","value":"198.51.100.3","uuid":"u1","Event":{"info":"e",)"
      R"("threat_level_id":"1"},"Tag":[{"name":"tlp:amber"}]},{"type":"domain","value":"M.Example"}]}})";

  struct Case {
    const char* name;
    std::function<IocList()> as_list;
    std::function<void(IocSink&)> into;
  };
  const std::vector<Case> cases = {
      {"csv", [&] { return parse_feodo_csv(csv_body, csv, "d"); },
       [&](IocSink& s) { parse_feodo_csv(csv_body, csv, "d", s); }},
      {"ips", [&] { return parse_plain_ip_list(ip_body, ips, "d"); },
       [&](IocSink& s) { parse_plain_ip_list(ip_body, ips, "d", s); }},
      {"ips past cap", [&] { return parse_plain_ip_list(ip_body, ips, "d", 1); },
       [&](IocSink& s) { parse_plain_ip_list(ip_body, ips, "d", s, 1); }},
      {"names", [&] { return parse_plain_domain_list(name_body, names, "d"); },
       [&](IocSink& s) { parse_plain_domain_list(name_body, names, "d", s); }},
      {"threatfox", [&] { return *parse_threatfox_json(fox_body, fox, "d"); },
       [&](IocSink& s) { ASSERT_TRUE(parse_threatfox_json(fox_body, fox, "d", s)); }},
      {"misp", [&] { return *parse_misp_json(misp_body, misp, "d", 1'700'000'000); },
       [&](IocSink& s) { ASSERT_TRUE(parse_misp_json(misp_body, misp, "d", 1'700'000'000, s)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IocList list = c.as_list();
    ASSERT_FALSE(list.empty());
    IocStoreBuilder builder;
    c.into(builder);
    EXPECT_EQ(builder.finish().to_list(), list);
  }
}

// A body parsed into a sink replaces what the sink held, also when the JSON
// is refused part-way.
TEST(IocStore, ParsersStartFromAnEmptySink) {
  const FeedConfig ips = feed_of("IPs", "https://x.test/", FeedFormat::PlainIpList);
  IocStoreBuilder builder;
  parse_plain_ip_list("198.51.100.1\n", ips, "d", builder);
  parse_plain_ip_list("198.51.100.2\n", ips, "d", builder);
  EXPECT_EQ(builder.finish().to_list(), parse_plain_ip_list("198.51.100.2\n", ips, "d"));

  IocListSink sink;
  parse_plain_ip_list("198.51.100.1\n", ips, "d", sink);
  const auto status = parse_threatfox_json(R"({"data":[)", ips, "d", sink);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("ThreatFox parse failed: ")) << status.error();
  EXPECT_EQ(sink.size(), 0u);
}

}  // namespace
}  // namespace quarnel::intelligence::ioc_store_test
