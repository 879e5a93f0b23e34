#include "dns/quic_client.h"

#include <gtest/gtest.h>

#include "common/testing/test_ca.h"
#include "dns/trust_anchors.h"

namespace quarnel::dns::quic {
namespace {

SocketAddress addr(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

TEST(QuicClientConfig, TakesEveryBuiltInRootAndRefusesAnEmptySet) {
  auto anchors = builtin_trust_anchors();
  auto config = ClientConfig::create({.roots_pem = anchors->pem(), .alpn = {"doq"}});
  ASSERT_TRUE(config) << config.error().full_text();
  EXPECT_EQ((*config)->root_count(), anchors->size());
  EXPECT_EQ((*config)->root_count(), 119u);

  struct Case {
    const char* what;
    QuicClientConfig config;
    const char* error;
  };
  const Case cases[] = {
      {"no roots", {.roots_pem = "", .alpn = {"doq"}}, "no trust anchor"},
      {"no ALPN", {.roots_pem = common::testing::TestCa().cert_pem(), .alpn = {}}, "no ALPN protocol"},
      {"empty ALPN", {.roots_pem = common::testing::TestCa().cert_pem(), .alpn = {""}}, "invalid ALPN protocol"},
  };
  for (const Case& c : cases) {
    auto r = ClientConfig::create(c.config);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().full_text(), c.error) << c.what;
  }
}

TEST(QuicEndpoint, RefusesWhatItCannotConnectToAtOnce) {
  auto v4 = QuicEndpoint::bind(addr("0.0.0.0", 0));
  ASSERT_TRUE(v4) << v4.error().full_text();
  auto local = (*v4)->local_address();
  ASSERT_TRUE(local);
  EXPECT_NE(local->port, 0);

  auto none = (*v4)->connect(addr("127.0.0.1", 853), "dns.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full_text(), "no default client config");

  (*v4)->set_default_client_config(*ClientConfig::create({.roots_pem = common::testing::TestCa().cert_pem(), .alpn = {"doq"}}));
  struct Case {
    const char* what;
    SocketAddress target;
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"bad name", addr("127.0.0.1", 853), "bad name!", "invalid server name: bad name!"},
      {"IPv6 from an IPv4 socket", addr("::1", 853), "dns.example", "invalid remote address: [::1]:853"},
      {"port 0", addr("127.0.0.1", 0), "dns.example", "invalid remote address: 127.0.0.1:0"},
      {"unspecified", addr("0.0.0.0", 853), "dns.example", "invalid remote address: 0.0.0.0:853"},
  };
  for (const Case& c : cases) {
    auto r = (*v4)->connect(c.target, c.name);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().full_text(), c.error) << c.what;
  }
  EXPECT_EQ((*v4)->datagrams_sent(), 0u);

  // A dual-stack IPv6 endpoint reaches IPv4 addresses too.
  auto v6 = QuicEndpoint::bind(addr("::", 0));
  ASSERT_TRUE(v6) << v6.error().full_text();
  (*v6)->set_default_client_config(*ClientConfig::create({.roots_pem = common::testing::TestCa().cert_pem(), .alpn = {"doq"}}));
  EXPECT_TRUE((*v6)->connect(addr("127.0.0.1", 853), "dns.example"));
}

TEST(QuicEndpoint, BindFailureIsReported) {
  auto first = QuicEndpoint::bind(addr("127.0.0.1", 0));
  ASSERT_TRUE(first);
  auto taken = QuicEndpoint::bind(addr("127.0.0.1", (*first)->local_address()->port));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().full_text(), "Address already in use");
}

}  // namespace
}  // namespace quarnel::dns::quic
