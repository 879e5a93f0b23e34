#include "state/dns_proxy_status.h"

#include <string>

#include <gtest/gtest.h>

namespace quarnel::state {
namespace {

TEST(DnsProxyStatus, JsonKeepsDeclarationOrderAndNulls) {
  EXPECT_EQ(dns_proxy_status_json(reset_lite_dns_proxy_status()),
            R"({"active":false,"bind_port":53,"bind_v6_ok":false,"redirect_active":false,)"
            R"("redirect_interface_index":null,"provider_transport":"system","provider_servers":[],)"
            R"("provider_profile_id":"","last_error":null,"filtering_suppressed":null})");
  DnsProxyStatus s;
  s.active = true;
  s.bind_port = 5353;
  s.bind_v6_ok = true;
  s.redirect_active = true;
  s.redirect_interface_index = 12;
  s.provider_transport = "doh";
  s.provider_servers = {"https://a.example/dns-query", "https://b.example/q\"x"};
  s.provider_profile_id = "custom-doh";
  s.last_error = "redirect failed: no route";
  s.filtering_suppressed = FilteringSuppressed::vpn_owns_dns;
  EXPECT_EQ(dns_proxy_status_json(s),
            R"({"active":true,"bind_port":5353,"bind_v6_ok":true,"redirect_active":true,)"
            R"("redirect_interface_index":12,"provider_transport":"doh","provider_servers":)"
            R"(["https://a.example/dns-query","https://b.example/q\"x"],"provider_profile_id":"custom-doh",)"
            R"("last_error":"redirect failed: no route","filtering_suppressed":"vpn-owns-dns"})");
  s.filtering_suppressed = FilteringSuppressed::user_declined;
  EXPECT_TRUE(dns_proxy_status_json(s).ends_with(R"("filtering_suppressed":"user-declined"})"));
}

TEST(LiteQueryLog, HoldsTheNewest500OldestFirst) {
  LiteQueryLog log;
  for (std::size_t i = 0; i < kLiteQueryLogCapacity + 1; ++i) {
    LiteQueryLogEntry e;
    e.domain = "q" + std::to_string(i);
    log.push(std::move(e));
    ASSERT_EQ(log.size(), std::min(i + 1, kLiteQueryLogCapacity));
    ASSERT_EQ(log.at(log.size() - 1).domain, "q" + std::to_string(i));  // newest last
  }
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().domain, "q1");  // the first one is gone
  EXPECT_EQ(entries.back().domain, "q500");
  for (std::size_t i = 0; i + 1 < entries.size(); ++i)
    ASSERT_EQ(entries[i + 1].domain, "q" + std::to_string(i + 2));
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace quarnel::state
