#include "dns/bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/testing/eventually.h"
#include "test_support.h"

namespace quarnel::dns {
namespace {

using namespace std::chrono_literals;
using asio_address = boost::asio::ip::address;
using testing::run_task;

asio_address ip(const char* text) { return boost::asio::ip::make_address(text); }

BootstrapOptions answering(std::vector<asio_address> list, std::atomic<int>* calls = nullptr) {
  BootstrapOptions o;
  o.lookup = [list, calls](const std::string&, std::uint16_t) -> common::Result<std::vector<asio_address>> {
    if (calls) calls->fetch_add(1);
    return list;
  };
  o.has_route = [](bool) { return true; };
  return o;
}

TEST(Bootstrap, AddressLiteralsNeedNoLookup) {
  struct Case {
    const char* host;
    const char* text;
  };
  for (const Case& c : {Case{"192.0.2.10", "192.0.2.10:853"}, Case{"2001:db8::5", "[2001:db8::5]:853"}}) {
    std::atomic<int> calls{0};
    BootstrapOptions o = answering({}, &calls);
    o.has_route = [&](bool) {
      calls.fetch_add(1);
      return false;
    };
    auto r = run_task(bootstrap_lookup_upstream(c.host, 853, o));
    ASSERT_TRUE(r) << r.error().full_text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].to_string(), c.text);
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST(Bootstrap, FailuresNameHostAndPort) {
  BootstrapOptions failing;
  failing.lookup = [](const std::string&, std::uint16_t) -> common::Result<std::vector<asio_address>> {
    return common::fail("failed to lookup address information: Name or service not known");
  };
  auto r = run_task(bootstrap_lookup_upstream("no-such.test", 443, failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "bootstrap lookup of no-such.test:443 failed");
  EXPECT_EQ(r.error().full_text(),
            "bootstrap lookup of no-such.test:443 failed: failed to lookup address information: Name or service not "
            "known");

  auto empty = run_task(bootstrap_lookup_upstream("empty.test", 853, answering({})));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full_text(), "bootstrap lookup of empty.test:853 returned no addresses");
}

TEST(Bootstrap, HangingLookupTimesOutAndIsAbandoned) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  BootstrapOptions o;
  o.timeout = 200ms;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The system look-up hangs until the test lets it go (a hang guard at most).
  o.lookup = [released, answered](const std::string&, std::uint16_t) -> common::Result<std::vector<asio_address>> {
    released.wait_for(common::testing::kHangGuard);
    answered->store(true);
    return std::vector<asio_address>{boost::asio::ip::make_address("192.0.2.1")};
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task(bootstrap_lookup_upstream("hang.test", 853, o));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(answered->load()) << "the caller waited for the hanging look-up";
  release->set_value();  // the late answer arrives after the caller moved on
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "bootstrap lookup of hang.test:853 timed out — is system DNS already redirected at us?");
  // Its own 200 ms limit, not the default one, however loaded the machine.
  EXPECT_LT(took, BootstrapOptions{}.timeout);
}

TEST(Bootstrap, RoutedFamilyComesFirstKeepingOrderWithinFamilies) {
  const std::vector<asio_address> os_order = {ip("2001:db8::1"), ip("192.0.2.1"), ip("2001:db8::2"), ip("192.0.2.2")};
  struct Case {
    bool v4, v6;
    std::vector<const char*> expected;
  };
  const Case cases[] = {
      {true, false, {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}},
      {false, true, {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"}},
      {true, true, {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
      {false, false, {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
  };
  for (const Case& c : cases) {
    BootstrapOptions o = answering(os_order);
    o.has_route = [c](bool v6) { return v6 ? c.v6 : c.v4; };
    auto r = run_task(bootstrap_lookup_upstream("dual.test", 443, o));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*r)[i].ip, ip(c.expected[i]));
      EXPECT_EQ((*r)[i].port, 443);
    }
  }
}

TEST(Bootstrap, SystemLookupResolvesLocalhostFromTheHostsFile) {
  auto r = system_host_lookup("localhost", 853);
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_FALSE(r->empty());
  for (auto& a : *r) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

TEST(Bootstrap, AddressListText) {
  EXPECT_EQ(format_socket_addresses({{ip("192.0.2.1"), 853}, {ip("::1"), 853}}), "[192.0.2.1:853, [::1]:853]");
  EXPECT_EQ(format_socket_addresses({}), "[]");
}

}  // namespace
}  // namespace quarnel::dns
