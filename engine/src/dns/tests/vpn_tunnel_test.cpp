#include "dns/vpn_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dns/codec.h"
#include "support/test_zone.h"
#include "support/udp_responder.h"
#include "test_support.h"

namespace quarnel::dns::vpn_tunnel_test {
namespace {

using namespace std::chrono_literals;
using testing::N;
using testing::run_task;
using testing::UdpResponder;

config::IpAddress ip(const char* text) { return *config::parse_ip_address(text); }

platform::VpnDnsAdapter office_vpn() { return {"Office VPN", {ip("127.0.0.1"), ip("::ffff:10.0.0.1")}}; }

std::shared_ptr<VpnTunnelProvider> tunnel(std::uint16_t port, std::shared_ptr<ResponseCache> cache,
                                          std::chrono::milliseconds deadline = 3s) {
  auto p = new_vpn_tunnel_provider(office_vpn(), ip("127.0.0.1"), std::move(cache), {port, deadline});
  EXPECT_TRUE(p);
  return *p;
}

Bytes wire(const Message& m) { return *serialize_message(m); }

TEST(VpnTunnel, RefusesAnAddressTheAdapterDoesNotAdvertise) {
  auto cache = std::make_shared<ResponseCache>();
  auto r = new_vpn_tunnel_provider(office_vpn(), ip("10.0.0.1"), cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "refusing cleartext DNS to 10.0.0.1: not a resolver advertised by the VPN adapter Office VPN (advertised: "
            "[127.0.0.1, ::ffff:10.0.0.1]). The VPN-tunnel Do53 path may only ever target the tunnel's own "
            "resolver.");
  EXPECT_EQ(cache.use_count(), 1);  // the provider let go of the cache
  auto ok = new_vpn_tunnel_provider(office_vpn(), ip("::ffff:10.0.0.1"), cache);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->name(), "vpn-tunnel-do53(::ffff:10.0.0.1)");
  EXPECT_EQ((*ok)->server().to_string(), "[::ffff:10.0.0.1]:53");
  EXPECT_EQ((*ok)->adapter_name(), "Office VPN");
}

TEST(VpnTunnel, QueriesTheAdaptersResolverSkippingWhatDoesNotMatch) {
  testing::TestZone zone;
  zone.add_a("corp.example", {10, 1, 2, 3});
  UdpResponder resolver([&](std::span<const std::uint8_t> q) {
    Message query = *parse_message(q);
    Message right = zone.answer(query);
    Message wrong_id = right;
    wrong_id.header.id ^= 0x5555;
    Message as_query = right;
    as_query.header.response = false;
    Message other_type = right;
    other_type.questions[0].type = RecordType::AAAA;
    Message upper = right;
    upper.questions[0].name = N("CORP.Example.");
    return std::vector<Bytes>{{1, 2, 3}, wire(wrong_id), wire(as_query), wire(other_type), wire(upper)};
  });
  auto cache = std::make_shared<ResponseCache>();
  auto provider = tunnel(resolver.port(), cache);
  auto r = run_task(provider->query(make_query(N("corp.example"), RecordType::A, 0x1234)));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->header.id, 0x1234);
  EXPECT_EQ(r->questions[0].name.to_text(), "CORP.Example.");
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(resolver.queries(), 1);
  // Stored: the same question is now answered without a datagram.
  auto again = run_task(provider->query(make_query(N("Corp.Example"), RecordType::A, 7)));
  ASSERT_TRUE(again);
  EXPECT_EQ(resolver.queries(), 1);
  EXPECT_EQ(cache->entry_count(), 1u);
}

TEST(VpnTunnel, RequestWithoutQuestionSkipsTheCache) {
  UdpResponder resolver([](std::span<const std::uint8_t> q) {
    Message m = *parse_message(q);
    return std::vector<Bytes>{wire(make_response(m, ResponseCode::NoError))};
  });
  auto cache = std::make_shared<ResponseCache>();
  auto provider = tunnel(resolver.port(), cache);
  Message empty;
  empty.header.id = 99;
  auto r = run_task(provider->query(empty));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(resolver.queries(), 1);
  EXPECT_EQ(cache->misses(), 0u);
  EXPECT_EQ(cache->entry_count(), 0u);
}

TEST(VpnTunnel, ConcurrentIdenticalQueriesBothGoOut) {
  testing::TestZone zone;
  zone.add_a("twice.example", {10, 9, 9, 9});
  UdpResponder resolver([&](std::span<const std::uint8_t> q) { return std::vector<Bytes>{*zone.answer_wire(q)}; });
  auto provider = tunnel(resolver.port(), std::make_shared<ResponseCache>());
  auto both = run_task([](std::shared_ptr<VpnTunnelProvider> p) -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (p->query(make_query(N("twice.example"), RecordType::A, 1)) &&
                            p->query(make_query(N("twice.example"), RecordType::A, 2)));
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  }(provider));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(resolver.queries(), 2);
}

TEST(VpnTunnel, OverlongDatagramIsCutAndIgnoredUntilTheDeadline) {
  UdpResponder resolver([](std::span<const std::uint8_t> q) {
    Message m = make_response(*parse_message(q), ResponseCode::NoError);
    m.answers.push_back(make_txt_record(m.questions[0].name, 60, std::string(200, 'x')));
    while (wire(m).size() <= kVpnTunnelReceiveBuffer) m.answers.push_back(m.answers.back());
    return std::vector<Bytes>{wire(m)};
  });
  auto provider = tunnel(resolver.port(), std::make_shared<ResponseCache>(), 300ms);
  auto r = run_task(provider->query(make_query(N("big.example"), RecordType::TXT, 3)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "VPN resolver 127.0.0.1:" + std::to_string(resolver.port()) +
                " did not answer within 300ms — the tunnel may be down");
}

TEST(VpnTunnel, SilentResolverFailsAfterThreeSecondsNamingPort53) {
  // A resolver that takes the query and never answers; the deadline is the
  // default one.
  UdpResponder silent([](std::span<const std::uint8_t>) { return std::vector<Bytes>{}; });
  auto p = new_vpn_tunnel_provider({"VPN", {ip("127.0.0.1")}}, ip("127.0.0.1"), nullptr, {silent.port()});
  ASSERT_TRUE(p);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task((*p)->query(make_query(N("quiet.example"), RecordType::A, 4)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "VPN resolver 127.0.0.1:" + std::to_string(silent.port()) +
                                       " did not answer within 3s — the tunnel may be down");
  auto standard = new_vpn_tunnel_provider({"VPN", {ip("127.0.0.1")}}, ip("127.0.0.1"), nullptr);
  EXPECT_EQ((*standard)->server().to_string(), "127.0.0.1:53");
}

TEST(VpnTunnel, UnreachablePortIsASocketError) {
  std::uint16_t port;
  {
    UdpResponder gone([](std::span<const std::uint8_t>) { return std::vector<Bytes>{}; });
    port = gone.port();
  }
  auto provider = tunnel(port, nullptr, 2s);
  auto r = run_task(provider->query(make_query(N("refused.example"), RecordType::A, 5)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ECONNREFUSED) << r.error().full_text();
}

}  // namespace
}  // namespace quarnel::dns::vpn_tunnel_test
