#include "monitors/forward_endpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarnel::monitors {
namespace {

const std::string kReserved =
    " is an internal/reserved address and is not allowed (loopback, link-local, private, or cloud-metadata "
    "destinations are blocked)";

TEST(InternalHostGuard, RefusesLocalNamesAndEverySpellingOfAnInternalAddress) {
  const std::vector<std::string_view> internal = {
      "", "  ", "localhost", "LOCALHOST", " localhost ", "localhost.", "svc.localhost", "localhost.localdomain",
      "127.0.0.1", "127.255.0.9", "0.0.0.0", "10.1.2.3", "172.16.0.1", "192.168.1.10", "169.254.169.254",
      "100.64.0.1", "198.18.0.1", "224.0.0.1", "255.255.255.255", "192.0.2.1",
      "::", "::1", "[::1]", "fe80::1", "[fe80::1]", "fd00::5", "fc00::1", "ff02::1",
      // IPv4-mapped and IPv4-compatible forms of internal IPv4 addresses
      "::ffff:127.0.0.1", "::ffff:169.254.169.254", "[::ffff:10.0.0.1]", "::127.0.0.1", "::10.0.0.1",
      // NAT64 and 6to4 forms of internal IPv4 addresses
      "64:ff9b::7f00:1", "64:ff9b::a9fe:a9fe", "2002:7f00:1::", "2002:a9fe:a9fe::1",
      // deprecated site-local
      "fec0::1",
  };
  for (auto host : internal) EXPECT_TRUE(is_internal_host(host)) << host;
  const std::vector<std::string_view> outside = {
      "siem.example", "localhost.example", "mylocalhost", "93.184.216.34", "2606:4700::1111",
      "[2606:4700::1111]", "::ffff:93.184.216.34", "64:ff9b::5db8:d822", "2002:5db8:d822::1", "127.0.0.1.nip.example",
  };
  for (auto host : outside) EXPECT_FALSE(is_internal_host(host)) << host;
}

TEST(ForwardEndpointParse, AcceptedEndpoints) {
  struct Case {
    std::string_view text;
    ForwardEndpoint want;
  };
  const std::vector<Case> cases = {
      {"udp://siem.example:1514", {"udp", "siem.example", 1514, ""}},
      {"TCP://Siem.Example", {"tcp", "Siem.Example", 514, ""}},
      {"tls://siem.example", {"tls", "siem.example", 6514, ""}},
      {"http://collector.example/hook", {"http", "collector.example", 80, "/hook"}},
      {"https://collector.example", {"https", "collector.example", 443, ""}},
      {"  https://[2606:4700::1111]/services/x  ", {"https", "2606:4700::1111", 443, "/services/x"}},
      {"https://[2606:4700::1111]:8443?q=1", {"https", "2606:4700::1111", 8443, "?q=1"}},
      {"http://collector.example:+80/x#f", {"http", "collector.example", 80, "/x#f"}},
      {"http://collector.example:65535", {"http", "collector.example", 65535, ""}},
  };
  for (const auto& c : cases) {
    auto got = parse_forward_endpoint(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ForwardEndpointParse, RefusalTexts) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"   ", "endpoint is empty"},
      {"siem.example:514", "endpoint must include a scheme (got 'siem.example:514')"},
      {"ftp://files.example", "unsupported scheme 'ftp'"},
      {"FTP://files.example", "unsupported scheme 'ftp'"},
      {"https://", "endpoint missing host (got 'https://')"},
      {"https:///path", "endpoint missing host (got 'https:///path')"},
      {"https://:443", "endpoint missing host (got 'https://:443')"},
      {"https://[2606:4700::1/x", "malformed IPv6 host (missing ']' in '[2606:4700::1')"},
      {"https://collector.example:", "invalid port in 'collector.example:'"},
      {"https://collector.example:70000", "invalid port in 'collector.example:70000'"},
      {"https://collector.example:+", "invalid port in 'collector.example:+'"},
      {"https://collector.example:8a", "invalid port in 'collector.example:8a'"},
      {"https://collector.example:-1", "invalid port in 'collector.example:-1'"},
      {"https://[2606:4700::1]:", "invalid port in '[2606:4700::1]:'"},
      // Only ":port" may follow a bracketed host, and a bracket stands only
      // around one: otherwise the rebuilt URL would name another host or port.
      {"https://[2606:4700::1111]junk", "invalid port in '[2606:4700::1111]junk'"},
      {"http://[2606:4700::1111]junk/x", "invalid port in '[2606:4700::1111]junk'"},
      {"https://[2606:4700::1111]]:8443", "invalid port in '[2606:4700::1111]]:8443'"},
      {"https://[2606:4700::1111][::1]", "invalid port in '[2606:4700::1111][::1]'"},
      {"https://[[2606:4700::1111]:8443", "malformed IPv6 host (stray '[' in '[[2606:4700::1111]:8443')"},
      {"tls://;1000::R1\xbb" "8:bd]:5447", "malformed IPv6 host (stray ']' in ';1000::R1\xbb" "8:bd]:5447')"},
      {"https://2606:4700::1111]:8443", "malformed IPv6 host (stray ']' in '2606:4700::1111]:8443')"},
      {"https://collector.example[1]/x", "malformed IPv6 host (stray '[' in 'collector.example[1]')"},
      {"https://localhost/x", "endpoint host 'localhost'" + kReserved},
      {"udp://svc.localhost:514", "endpoint host 'svc.localhost'" + kReserved},
      {"https://[::1]:8443/", "endpoint host '::1'" + kReserved},
      {"https://169.254.169.254/latest/meta-data", "endpoint host '169.254.169.254'" + kReserved},
      {"tcp://10.1.2.3:514", "endpoint host '10.1.2.3'" + kReserved},
      {"https://[::ffff:127.0.0.1]/", "endpoint host '::ffff:127.0.0.1'" + kReserved},
      {"https://[64:ff9b::a9fe:a9fe]/", "endpoint host '64:ff9b::a9fe:a9fe'" + kReserved},
      // The user part and the query are credentials: refused, and masked in the text.
      {"https://user:s3cret@collector.example/x", "endpoint must not carry user information (got 'https://***@collector.example/x')"},
      {"https://a@127.0.0.1/", "endpoint must not carry user information (got 'https://***@127.0.0.1/')"},
      {"collector.example/x?token=s3cret", "endpoint must include a scheme (got 'collector.example/x?***')"},
      {"https://collector.example/\r\nX-Injected: 1", "endpoint contains control characters"},
      {std::string_view("https://collector.example\0.evil", 31), "endpoint contains control characters"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_forward_endpoint(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
  EXPECT_EQ(parse_forward_endpoint("https://x.example/" + std::string(kMaxEndpointBytes, 'a')).error(),
            "endpoint is longer than 4096 bytes");
}

TEST(ForwardEndpointParse, RequestUrlIsRebuiltFromTheParsedParts) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"HTTPS://Collector.Example/a/b?c=d", "https://Collector.Example:443/a/b?c=d"},
      {"http://[2606:4700::1111]:8080", "http://[2606:4700::1111]:8080"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(endpoint_url(*parse_forward_endpoint(text)), want) << text;
}

// A resolver over a fixed table, counting its calls.
struct TableResolver {
  std::map<std::string, std::vector<std::string>> names;
  int* calls;
  common::Result<std::vector<config::IpAddress>> operator()(const std::string& host, std::uint16_t) const {
    ++*calls;
    auto it = names.find(host);
    if (it == names.end()) return common::fail("Name or service not known");
    std::vector<config::IpAddress> out;
    for (const auto& a : it->second) out.push_back(*config::parse_ip_address(a));
    return out;
  }
};

TEST(ResolvePublicEndpoint, ScreensEveryResolvedAddress) {
  int calls = 0;
  ForwardNet net;
  net.resolve = TableResolver{{{"rebind.example", {"192.168.1.10"}},
                               {"mixed.example", {"10.0.0.1", "93.184.216.34", "::ffff:127.0.0.1", "2606:4700::1111"}},
                               {"mapped.example", {"::ffff:169.254.169.254", "64:ff9b::a00:1", "2002:c0a8:101::1", "fec0::1"}},
                               {"empty.example", {}}},
                              &calls};
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::vector<std::string> want;  // socket addresses
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rebind.example", 443, {},
       "host 'rebind.example' resolved only to internal/reserved addresses (1 screened out — possible "
       "DNS-rebinding); refusing to connect"},
      {"mixed.example", 8443, {"93.184.216.34:8443", "[2606:4700::1111]:8443"}, ""},
      {"mapped.example", 80, {},
       "host 'mapped.example' resolved only to internal/reserved addresses (4 screened out — possible "
       "DNS-rebinding); refusing to connect"},
      {"empty.example", 514, {}, "no address for empty.example:514"},
      {"unknown.example", 514, {}, "resolve unknown.example:514: Name or service not known"},
      {"localhost", 514, {}, "host 'localhost'" + kReserved},
      {"[::1]", 514, {}, "host '[::1]'" + kReserved},
      {"93.184.216.34", 514, {"93.184.216.34:514"}, ""},
      {"2606:4700::1111", 514, {"[2606:4700::1111]:514"}, ""},
  };
  for (const auto& c : cases) {
    auto got = resolve_public_endpoint(c.host, c.port, net);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error();
      std::vector<std::string> texts;
      for (const auto& a : *got) texts.push_back(a.text());
      EXPECT_EQ(texts, c.want) << c.host;
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error(), c.error) << c.host;
    }
  }
  // Literals and local names never reach the resolver.
  EXPECT_EQ(calls, 5);
}

TEST(PostWebhook, RefusesBeforeAnythingIsSent) {
  int calls = 0;
  ForwardNet net;
  net.resolve = TableResolver{{{"rebind.example", {"127.0.0.1"}}}, &calls};
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"ftp://hooks.example/x", "unsupported scheme 'ftp'"},
      {"udp://hooks.example:9000", "webhook URL must be http(s):// (got 'udp://')"},
      {"tcp://hooks.example", "webhook URL must be http(s):// (got 'tcp://')"},
      {"http://localhost:8080/hook", "endpoint host 'localhost'" + kReserved},
      {"http://192.168.0.20/hook", "endpoint host '192.168.0.20'" + kReserved},
      {"http://rebind.example/hook",
       "host 'rebind.example' resolved only to internal/reserved addresses (1 screened out — possible "
       "DNS-rebinding); refusing to connect"},
  };
  for (const auto& [url, want] : cases) {
    auto got = post_webhook(url, "", "[]", net);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error(), want) << url;
  }
  // A header value that would split the request is refused without naming it.
  auto split = post_webhook("http://hooks.example/x", "Bearer abc\r\nX-Evil: 1", "[]", net);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), "the Authorization header contains control characters");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quarnel::monitors
