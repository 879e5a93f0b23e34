#include "intelligence/feed_fetch.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "intel_test_support.h"

namespace quarnel::intelligence {
namespace {

using common::testing::HttpsTestServer;
using testing::feed_of;
using testing::FeedServer;

IpAddress ip(std::string_view text) { return *config::parse_ip_address(text); }

HttpsTestServer::Reply reply(int status, std::string body, std::string type = "text/plain") {
  HttpsTestServer::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

class FeedFetch : public ::testing::Test {
 protected:
  FetchResult fetch(const FeedConfig& feed) { return testing::run_task(fetch_ioc_feed(feed, fs.env())); }
  FeedServer fs;
};

TEST_F(FeedFetch, EachFormatIsRequestedAndParsed) {
  fs.server.set("/csv", {reply(200, "2024-01-01,198.51.100.7,447,2024-02-01,Dridex\n")});
  fs.server.set("/ips", {reply(200, "198.51.100.8\n")});
  fs.server.set("/names", {reply(200, "Evil.Example\n")});
  fs.server.set("/fox", {reply(200, R"({"data":[{"ioc":"bad.example","ioc_type":"domain"}]})", "application/json")});
  fs.server.set("/misp/attributes/restSearch",
                {reply(200, R"({"response":{"Attribute":[{"type":"ip-src","value":"198.51.100.9"}]}})",
                       "application/json")});

  FeedConfig csv = feed_of("CSV", fs.url("/csv"), FeedFormat::FeodoCsv);
  csv.auth_token = "text-token";
  auto a = fetch(csv);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].ip, ip("198.51.100.7"));

  auto b = fetch(feed_of("IPs", fs.url("/ips"), FeedFormat::PlainIpList));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)[0].ip, ip("198.51.100.8"));

  auto c = fetch(feed_of("Names", fs.url("/names"), FeedFormat::PlainDomainList));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)[0].domain, "evil.example");

  FeedConfig fox = feed_of("Fox", fs.url("/fox"), FeedFormat::ThreatFoxJson);
  fox.auth_token = "fox-key";
  auto d = fetch(fox);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)[0].domain, "bad.example");

  FeedConfig misp = feed_of("MISP", fs.url("/misp//"), FeedFormat::MispJson);
  misp.auth_token = "misp-key";
  auto e = fetch(misp);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)[0].ip, ip("198.51.100.9"));

  const auto seen = fs.server.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) EXPECT_EQ(s.headers.at("user-agent"), "Quarnel-IOC-Fetcher/1.0") << s.path;
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer text-token");
  EXPECT_FALSE(seen[1].headers.contains("authorization"));
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].headers.at("auth-key"), "fox-key");
  EXPECT_EQ(seen[3].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[3].body, R"({"query":"get_iocs","days":7})");
  EXPECT_EQ(seen[4].method, "POST");
  EXPECT_EQ(seen[4].path, "/misp/attributes/restSearch");
  EXPECT_EQ(seen[4].headers.at("authorization"), "misp-key");
  EXPECT_EQ(seen[4].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[4].body,
            R"({"returnFormat":"json","type":["ip-dst","ip-src","domain","hostname"],"to_ids":true,"limit":10000})");
}

TEST_F(FeedFetch, BodyCapIs64MiBExactly) {
  HttpsTestServer::Reply exact;
  exact.generated_size = kFeedBodyCap;
  // Mostly a comment line, so the parse stays quick: one address per 4 KiB.
  exact.pattern = "198.51.100.1\n#" + std::string(4081, 'x') + "\n";
  HttpsTestServer::Reply over = exact;
  over.generated_size = kFeedBodyCap + 1;
  fs.server.set("/exact", {exact});
  fs.server.set("/over", {over});
  fs.server.set("/fox-over", {over});

  // 64 MiB over TLS in a sanitizer build on a loaded machine: more than the
  // usual test deadline, which is not what this test is about.
  FetchEnvironment patient = fs.env();
  patient.timeout = std::chrono::minutes(3);
  const auto fetch = [&](const FeedConfig& feed) { return testing::run_task(fetch_ioc_feed(feed, patient)); };
  auto ok = fetch(feed_of("Big", fs.url("/exact"), FeedFormat::PlainIpList));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kFeedBodyCap / 4096);

  auto refused = fetch(feed_of("Big", fs.url("/over"), FeedFormat::PlainIpList));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "feed response exceeded the 67108864-byte cap for 'Big' — refusing the rest of the body");
  // The JSON formats are capped as well.
  auto fox = fetch(feed_of("Fox", fs.url("/fox-over"), FeedFormat::ThreatFoxJson));
  ASSERT_FALSE(fox);
  EXPECT_EQ(fox.error(), "feed response exceeded the 67108864-byte cap for 'Fox' — refusing the rest of the body");
}

TEST_F(FeedFetch, NonSuccessStatusAndRedirectsAreFailures) {
  fs.server.set("/down?key=SECRET", {reply(500, "<html>oops 198.51.100.1</html>", "text/html")});
  HttpsTestServer::Reply moved = reply(302, "");
  moved.extra_headers = "Location: https://169.254.169.254/latest/meta-data\r\n";
  fs.server.set("/moved", {moved});
  fs.server.set("/fox", {reply(503, "{}", "application/json")});

  auto down = fetch(feed_of("IPs", fs.url("/down?key=SECRET"), FeedFormat::PlainIpList));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "HTTP request failed: HTTP status server error (500 Internal Server Error) for url (" +
                              fs.url("/down?***") + ")");
  auto moved_result = fetch(feed_of("IPs", fs.url("/moved"), FeedFormat::PlainIpList));
  ASSERT_FALSE(moved_result);
  EXPECT_EQ(moved_result.error(),
            "HTTP request failed: HTTP status error (302 Found) for url (" + fs.url("/moved") + ")");
  auto fox = fetch(feed_of("Fox", fs.url("/fox"), FeedFormat::ThreatFoxJson));
  ASSERT_FALSE(fox);
  EXPECT_TRUE(fox.error().starts_with("ThreatFox request failed: HTTP status server error (503 Service Unavailable)"))
      << fox.error();
  EXPECT_EQ(fs.server.requests().size(), 3u);  // the redirect was not followed
}

TEST_F(FeedFetch, BodiesThatAreNotUtf8OrJson) {
  fs.server.set("/bad", {reply(200, "198.51.100.1\n\xFF\n")});
  fs.server.set("/fox", {reply(200, "<html>", "text/html")});
  fs.server.set("/misp/attributes/restSearch", {reply(200, "{\"response\":{}}", "application/json")});
  auto bad = fetch(feed_of("IPs", fs.url("/bad"), FeedFormat::PlainIpList));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "feed response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 13");
  auto fox = fetch(feed_of("Fox", fs.url("/fox"), FeedFormat::ThreatFoxJson));
  ASSERT_FALSE(fox);
  EXPECT_EQ(fox.error(), "ThreatFox parse failed: expected value at line 1 column 1");
  FeedConfig misp = feed_of("MISP", fs.url("/misp"), FeedFormat::MispJson);
  misp.auth_token = "k";
  auto m = fetch(misp);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "MISP: missing response.Attribute array");
}

TEST_F(FeedFetch, MispWithoutTokenIsRefusedBeforeAnyRequest) {
  auto r = fetch(feed_of("MISP", fs.url("/misp"), FeedFormat::MispJson));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MISP feed requires auth_token (MISP API key)");
  EXPECT_TRUE(fs.server.requests().empty());
  EXPECT_EQ(fs.server.connections(), 0);
}

TEST_F(FeedFetch, TlsVerificationAndItsSkipSwitch) {
  fs.server.set("/ips", {reply(200, "198.51.100.8\n")});
  FetchEnvironment untrusted = fs.env();
  untrusted.ca_pem = common::testing::TestCa("Stranger CA").cert_pem();

  // A certificate that does not verify fails the fetch...
  FeedConfig feed = feed_of("IPs", fs.url("/ips"), FeedFormat::PlainIpList);
  auto r = testing::run_task(fetch_ioc_feed(feed, untrusted));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("HTTP request failed: ")) << r.error();

  // ...and asking to skip verification is ignored for a public host name.
  common::testing::LogCapture logs;
  feed.tls_skip_verify = true;
  r = testing::run_task(fetch_ioc_feed(feed, untrusted));
  ASSERT_FALSE(r);
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] warn: IOC feed: tls_skip_verify IGNORED — feed URL "
                       "is not loopback/RFC-1918; keeping cert verification on a public IOC ingress (HO-7) feed=IPs "
                       "url=" + fs.url("/ips")),
            1u)
      << ::testing::PrintToString(logs.lines());

  // "localhost" (resolving to an address the policy lets through) may skip it.
  FeedConfig local = feed_of("Local", "https://localhost:" + std::to_string(fs.server.port()) + "/ips?token=abc",
                             FeedFormat::PlainIpList);
  fs.server.set("/ips?token=abc", {reply(200, "198.51.100.8\n")});
  local.tls_skip_verify = true;
  auto ok = testing::run_task(fetch_ioc_feed(local, untrusted));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] warn: IOC feed: TLS cert verification DISABLED for "
                       "private/loopback feed — on-prem only feed=Local url=https://localhost:" +
                       std::to_string(fs.server.port()) + "/ips?***"),
            1u)
      << ::testing::PrintToString(logs.lines());
}

struct ScreenCase {
  std::string url;
  std::vector<IpAddress> resolved;
  std::string error;  // empty: allowed
};

TEST(FeedScreening, InternalTargetsAreRefusedBeforeAnyConnection) {
  const std::string internal_text =
      " is an internal/reserved address and is not allowed (loopback, link-local, private, or cloud-metadata "
      "destinations are blocked)";
  const std::vector<ScreenCase> cases = {
      {"https://127.0.0.1/x", {}, "IOC feed 'F': host '127.0.0.1'" + internal_text},
      {"https://10.0.0.5/x", {}, "IOC feed 'F': host '10.0.0.5'" + internal_text},
      {"http://169.254.169.254/latest/meta-data", {}, "IOC feed 'F': host '169.254.169.254'" + internal_text},
      {"https://0.0.0.0/", {}, "IOC feed 'F': host '0.0.0.0'" + internal_text},
      {"https://100.64.0.1/", {}, "IOC feed 'F': host '100.64.0.1'" + internal_text},
      {"https://[::1]/",
       {ip("::1")},
       "IOC feed 'F': host '[::1]' resolved only to internal/reserved addresses (1 screened out — possible "
       "DNS-rebinding); refusing to connect"},
      {"https://rebind.test/",
       {ip("10.0.0.1"), ip("::ffff:127.0.0.1"), ip("64:ff9b::a9fe:a9fe"), ip("::")},
       "IOC feed 'F': host 'rebind.test' resolved only to internal/reserved addresses (4 screened out — possible "
       "DNS-rebinding); refusing to connect"},
      {"https://empty.test:8443/", {}, "IOC feed 'F': no address for empty.test:8443"},
      {"file:///etc/passwd", {}, "feed URL 'file:///etc/passwd' has no host"},
      // Credentials in the URL would be sent as Basic authentication, in the
      // clear over http: refused before any lookup.
      {"http://user:pass@feeds.example/list.txt", {ip("203.0.113.5")},
       "feed URL 'http://***@feeds.example/list.txt' carries user information; put the credential in the feed's "
       "auth_token instead"},
      {"https://token@feeds.example/list.txt", {ip("203.0.113.5")},
       "feed URL 'https://***@feeds.example/list.txt' carries user information; put the credential in the feed's "
       "auth_token instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FetchEnvironment env;
    std::vector<std::string> asked;
    env.resolve = [&](const std::string& host, std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
      asked.push_back(host + ":" + std::to_string(port));
      return c.resolved;
    };
    auto r = fetch_ioc_feed_blocking(feed_of("F", c.url, FeedFormat::PlainIpList), env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(FeedScreening, PortsAndResolverFailures) {
  FetchEnvironment env;
  std::vector<std::string> asked;
  env.resolve = [&](const std::string& host, std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
    asked.push_back(host + ":" + std::to_string(port));
    return common::fail("failed to lookup address information: Name or service not known");
  };
  for (const char* url : {"https://a.test/", "http://a.test/", "https://a.test:8443/", "http://[2001:db8::5]/"})
    (void)fetch_ioc_feed_blocking(feed_of("F", url, FeedFormat::PlainIpList), env);
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test:443", "a.test:80", "a.test:8443", "[2001:db8::5]:80"}));
  asked.clear();
  auto r = fetch_ioc_feed_blocking(feed_of("F", "https://a.test/", FeedFormat::PlainIpList), env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "IOC feed 'F': resolve a.test:443: failed to lookup address information: Name or service not known");
  auto bad = fetch_ioc_feed_blocking(feed_of("F", "https://user:pw@a.test:99999/?k=v", FeedFormat::PlainIpList), env);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid feed URL 'https://***@a.test:99999/?***': ")) << bad.error();
  EXPECT_EQ(bad.error().find("pw"), std::string::npos);
}

TEST_F(FeedFetch, MixedAnswersArePinnedToTheOutsideAddresses) {
  fs.server.set("/ips", {reply(200, "198.51.100.8\n")});
  FetchEnvironment env = fs.env();
  // The internal address comes first: a connection to it would be refused
  // by the screening, so reaching the server shows the pin took the other.
  env.resolve = [](const std::string&, std::uint16_t) -> common::Result<std::vector<IpAddress>> {
    return std::vector<IpAddress>{IpAddress::v4(10, 9, 9, 9), IpAddress::v4(127, 0, 0, 1)};
  };
  auto r = testing::run_task(fetch_ioc_feed(feed_of("IPs", fs.url("/ips"), FeedFormat::PlainIpList), env));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 1u);
}

}  // namespace
}  // namespace quarnel::intelligence
