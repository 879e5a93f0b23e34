#include "bootstrap/listener_self_test.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "dns/blocklist.h"
#include "dns/codec.h"
#include "dns/domain_set.h"
#include "dns/swappable.h"
#include "dns/tests/dns_client.h"
#include "dns/tests/support/running_server.h"
#include "dns/tests/support/udp_responder.h"
#include "dns/tests/test_support.h"
#include "dns/upstream_registry.h"

namespace quarnel::bootstrap::listener_self_test_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dns::Bytes;
using dns::Message;
using dns::ResponseCode;
using dns::SocketAddress;
using dns::testing::LogCapture;
using dns::testing::run_task;
using dns::testing::Socket;
using Query = std::span<const std::uint8_t>;

constexpr auto kShortDeadline = 300ms;

SocketAddress v4(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// --- probe names and the raw query ------------------------------------------

// The two numbers of a probe name quarnel-wd-<counter>-<part>.<zone>, each
// "0" or without leading zeros; none if the name has another form. A plain
// scan: std::regex here compiled the whole regex engine into the unit.
std::optional<std::pair<std::string, std::string>> probe_name_numbers(std::string_view name, std::string_view zone) {
  const auto number = [&name]() -> std::optional<std::string> {
    std::size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    if (n == 0 || (n > 1 && name[0] == '0')) return std::nullopt;
    std::string digits(name.substr(0, n));
    name.remove_prefix(n);
    return digits;
  };
  if (!name.starts_with("quarnel-wd-")) return std::nullopt;
  name.remove_prefix(11);
  auto counter = number();
  if (!counter || !name.starts_with("-")) return std::nullopt;
  name.remove_prefix(1);
  auto part = number();
  if (!part || name.substr(0, 1) != "." || name.substr(1) != zone) return std::nullopt;
  return std::pair{std::move(*counter), std::move(*part)};
}

TEST(DnsProbeName, CounterThenNanosecondsUnderTheZone) {
  common::ManualClock clock(1'700'000'000'000'000'300);
  const std::string first = make_dns_probe_name(DNS_PROBE_BASE_ZONES[0], clock);
  const auto numbers = probe_name_numbers(first, "cloudflare.com.");
  ASSERT_TRUE(numbers && numbers->second == "300") << first;
  const std::uint64_t counter = std::stoull(numbers->first);
  EXPECT_EQ(make_dns_probe_name(DNS_PROBE_BASE_ZONES[1], clock), fmt::format("quarnel-wd-{}-300.quad9.net.", counter + 1));
  clock.advance(999'999'700ns);  // a whole second later: no sub-second part left
  EXPECT_EQ(make_dns_probe_name("zone.", clock), fmt::format("quarnel-wd-{}-0.zone.", counter + 2));
  common::ManualClock before_1970(-5);
  EXPECT_EQ(make_dns_probe_name("zone.", before_1970), fmt::format("quarnel-wd-{}-0.zone.", counter + 3));
  // The system clock's part is below one second, and the counter goes on.
  const std::string latest = make_dns_probe_name("zone.");
  const auto latest_numbers = probe_name_numbers(latest, "zone.");
  EXPECT_TRUE(latest_numbers && latest_numbers->first == std::to_string(counter + 4) && latest_numbers->second.size() <= 9)
      << latest;
}

TEST(DnsProbeName, BaseZonesAreTwoFullyQualifiedPublicZones) {
  EXPECT_EQ(DNS_PROBE_BASE_ZONES[0].size(), 15u);
  EXPECT_EQ(DNS_PROBE_BASE_ZONES[1].size(), 10u);
  for (auto zone : DNS_PROBE_BASE_ZONES) {
    EXPECT_TRUE(zone.ends_with('.')) << zone;
    EXPECT_TRUE(dns::Name::from_text(make_dns_probe_name(zone))) << zone;
  }
}

TEST(DnsSelfTestQuery, TwentyNineBytesWithTheIdLowByteFirst) {
  const std::array<std::uint8_t, 29> v6_probe = {0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0,
                                                 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                                                 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(dns_self_test_query(kV6LoopbackSelfTestId), v6_probe);
  const auto vpn = dns_self_test_query(kVpnResolverProbeId);
  EXPECT_EQ(vpn[0], 0x5A);
  EXPECT_EQ(vpn[1], 0xA5);
  EXPECT_TRUE(std::equal(vpn.begin() + 2, vpn.end(), v6_probe.begin() + 2));
  auto parsed = dns::parse_message(vpn);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.id, 0x5AA5);  // a DNS reader takes the two bytes high first
  EXPECT_TRUE(parsed->header.recursion_desired);
  EXPECT_FALSE(parsed->header.response);
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_EQ(parsed->questions[0].name.to_text(), "example.com.");
  EXPECT_EQ(parsed->questions[0].type, dns::RecordType::A);
  EXPECT_EQ(parsed->questions[0].qclass, dns::dns_class::IN);
}

// --- the block-list check ---------------------------------------------------

const std::string kSkipLine =
    "[quarnel_engine::bootstrap] debug: DNS probe: base zone is blocklisted — skipping (its NXDOMAIN would be "
    "local, not proof of upstream) base=cloudflare.com.";

TEST(DnsProbeZone, SkippedOnlyWhileTheEnginesBlockListHoldsIt) {
  LogCapture log;
  dns::BlocklistResolver resolver(nullptr);
  replace_domain_set(*resolver.user_list, {"cloudflare.com"});
  replace_domain_set(*resolver.allow_list, {"cloudflare.com", "quad9.net"});  // not consulted
  EXPECT_TRUE(probe_zone_blocklisted("cloudflare.com.", &resolver));
  EXPECT_FALSE(probe_zone_blocklisted("quad9.net.", &resolver));
  EXPECT_FALSE(probe_zone_blocklisted("cloudflare.com.", nullptr));  // no lists: nothing is skipped
  replace_domain_set(*resolver.user_list, {});
  EXPECT_FALSE(probe_zone_blocklisted("cloudflare.com.", &resolver));
  EXPECT_EQ(log.lines(), std::vector<std::string>{kSkipLine});
}

// --- one probe against scripted listeners -----------------------------------

Bytes reply_to(std::span<const std::uint8_t> query, ResponseCode rcode, int id_xor = 0) {
  auto q = dns::parse_message(query);
  if (!q) return {};
  Message r = dns::make_response(*q, rcode);
  r.header.id = static_cast<std::uint16_t>(r.header.id ^ id_xor);
  return *dns::serialize_message(r);
}

TEST(DnsProbe, JudgesTheReplyWithTheQuerysId) {
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>(std::span<const std::uint8_t>)> script;
    bool answered;
  };
  const Bytes garbage = {0x01, 0x02, 0x03};
  const std::vector<Case> cases = {
      {"NXDOMAIN", [](Query q) { return std::vector<Bytes>{reply_to(q, ResponseCode::NXDomain)}; }, true},
      {"NOERROR", [](Query q) { return std::vector<Bytes>{reply_to(q, ResponseCode::NoError)}; }, true},
      {"SERVFAIL", [](Query q) { return std::vector<Bytes>{reply_to(q, ResponseCode::ServFail)}; }, false},
      {"REFUSED", [](Query q) { return std::vector<Bytes>{reply_to(q, ResponseCode::Refused)}; }, false},
      {"stray datagrams first",
       [&](Query q) {
         return std::vector<Bytes>{garbage, reply_to(q, ResponseCode::ServFail, 0x8000), reply_to(q, ResponseCode::NXDomain)};
       },
       true},
      {"only another ID", [](Query q) { return std::vector<Bytes>{reply_to(q, ResponseCode::NoError, 0x0100)}; }, false},
      {"only unparsable", [&](Query) { return std::vector<Bytes>{garbage}; }, false},
      {"silent", [](Query) { return std::vector<Bytes>{}; }, false},
  };
  for (const Case& c : cases) {
    dns::testing::UdpResponder listener(c.script);
    const bool answered = run_task(probe_dns_listeners(v4(listener.port()), make_dns_probe_name("quad9.net."),
                                                       kShortDeadline));
    EXPECT_EQ(answered, c.answered) << c.what;
    EXPECT_EQ(listener.queries(), 1) << c.what;
  }
}

TEST(DnsProbe, QueryIsOneRecursiveAQuestionWithAnOddIdAndNoEdns) {
  std::mutex mu;
  std::optional<Message> seen;
  dns::testing::UdpResponder listener([&](std::span<const std::uint8_t> q) {
    std::lock_guard lock(mu);
    if (auto m = dns::parse_message(q)) seen = *m;
    return std::vector<Bytes>{reply_to(q, ResponseCode::NXDomain)};
  });
  ASSERT_TRUE(run_task(probe_dns_listeners(v4(listener.port()), "quarnel-wd-1-2.quad9.net.", kShortDeadline)));
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header.id & 1, 1);
  EXPECT_TRUE(seen->header.recursion_desired);
  EXPECT_EQ(seen->header.opcode, 0);
  EXPECT_FALSE(seen->edns);
  EXPECT_TRUE(seen->answers.empty() && seen->authorities.empty() && seen->additionals.empty());
  ASSERT_EQ(seen->questions.size(), 1u);
  EXPECT_EQ(seen->questions[0].name.to_text(), "quarnel-wd-1-2.quad9.net.");
  EXPECT_EQ(seen->questions[0].type, dns::RecordType::A);
}

TEST(DnsProbe, NoListenerOrAnUnencodableNameIsFalse) {
  std::uint16_t closed = 0;
  {
    dns::testing::UdpResponder gone([](Query) { return std::vector<Bytes>{}; });
    closed = gone.port();
  }
  EXPECT_FALSE(run_task(probe_dns_listeners(v4(closed), "quarnel-wd-0-0.quad9.net.", kShortDeadline)));
  dns::testing::UdpResponder listener([](Query q) { return std::vector<Bytes>{reply_to(q, ResponseCode::NXDomain)}; });
  const std::string too_long(300, 'a');
  EXPECT_FALSE(run_task(probe_dns_listeners(v4(listener.port()), too_long + ".quad9.net.", kShortDeadline)));
  EXPECT_EQ(listener.queries(), 0);
}

// --- the self-test against the real server ----------------------------------

// The upstream side of the chain: answers every name like a public zone
// answers a random name under it, and keeps the names it was asked.
class RecordingUpstream final : public dns::UpstreamProvider {
 public:
  explicit RecordingUpstream(std::optional<ResponseCode> rcode) : rcode_(rcode) {}
  std::string_view name() const override { return "probe-upstream"; }
  dns::Task<common::Result<Message>> query(Message request) override {
    {
      std::lock_guard lock(mu_);
      names_.push_back(request.questions.empty() ? "" : request.questions[0].name.to_text());
    }
    if (!rcode_) co_return common::fail("upstream unreachable");
    co_return dns::make_response(request, *rcode_);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::optional<ResponseCode> rcode_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// The engine's chain (block lists, hot-swap stage, upstream registry) behind
// the real server, on one port for both families since the self-test takes
// a single port; the self-test is handed its block lists as the start-up
// hands the engine's.
class ChainServer {
 public:
  explicit ChainServer(std::optional<ResponseCode> upstream_rcode, std::uint16_t port = 0)
      : upstream(std::make_shared<RecordingUpstream>(upstream_rcode)) {
    auto cache = std::make_shared<dns::ResponseCache>();
    auto registry = std::make_shared<dns::UpstreamRegistry>(
        std::vector<std::shared_ptr<dns::UpstreamProvider>>{upstream}, cache);
    auto hot = std::make_shared<dns::HotSwapResolver>(registry, dns::DnsMode::PublicEncrypted);
    blocklist = std::make_shared<dns::BlocklistResolver>(hot);
    dns::DnsServerOptions options;
    options.inline_cache = cache;
    options.inline_responder = std::make_shared<dns::BlocklistInlineResponder>(blocklist);
    stats = options.stats;
    this->port = port != 0 ? port : dual_stack_port();
    server = std::make_unique<dns::testing::RunningServer>(blocklist, options, this->port);
  }
  bool listening(const std::string& key) { return server->port(key) == port; }
  // The pauses' options with this engine's lists.
  template <typename Pauses>
  ListenerSelfTestOptions options(Pauses& pauses, std::chrono::milliseconds deadline = kProbeReplyDeadline) {
    auto o = pauses.options(deadline);
    o.blocklist = blocklist;
    return o;
  }

  // A port that UDP and TCP can bind on both 127.0.0.1 and [::1] right now.
  static std::uint16_t dual_stack_port() { return dns::testing::udp_port_free_for_every_listener().port; }

  std::shared_ptr<RecordingUpstream> upstream;
  std::shared_ptr<dns::BlocklistResolver> blocklist;
  std::shared_ptr<dns::DnsServerStats> stats;
  std::uint16_t port = 0;
  std::unique_ptr<dns::testing::RunningServer> server;
};

// Pauses taken on a manual clock instead of waiting.
struct RecordedPauses {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::vector<std::chrono::milliseconds> taken;
  ListenerSelfTestOptions options(std::chrono::milliseconds deadline = kProbeReplyDeadline) {
    ListenerSelfTestOptions o;
    o.probe_deadline = deadline;
    o.clock = clock;
    o.pause = [this](std::chrono::milliseconds d) -> Task<void> {
      taken.push_back(d);
      clock->advance(d);
      co_return;
    };
    return o;
  }
};

bool all_under(const std::vector<std::string>& names, std::string_view zone) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n.starts_with("quarnel-wd-") && n.ends_with(zone); });
}

TEST(DnsListenerSelfTest, RealServerAnswersOnBothFamilies) {
  LogCapture quiet(common::LogLevel::Error);
  ChainServer s(ResponseCode::NXDomain);
  ASSERT_TRUE(s.listening("udp 127.0.0.1") && s.listening("udp ::1"));
  RecordedPauses pauses;
  const auto result = run_task(dns_listener_self_test(s.port, 2, pauses.options()));
  EXPECT_EQ(result, (DnsListenerSelfTestResult{true, Ipv6SelfTestState::Answered}));
  EXPECT_TRUE(pauses.taken.empty());
  // One probe per family, both under the first zone, both through to the upstream.
  const auto names = s.upstream->names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(all_under(names, ".cloudflare.com."));
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(s.stats->udp_resolved.load(), 2u);
}

TEST(DnsListenerSelfTest, BlockListedZoneIsSkippedAndTheOtherAnswers) {
  LogCapture log;
  ChainServer s(ResponseCode::NXDomain);
  ASSERT_TRUE(s.listening("udp 127.0.0.1") && s.listening("udp ::1"));
  replace_domain_set(*s.blocklist->user_list, {"CloudFlare.com"});
  RecordedPauses pauses;
  const auto result = run_task(dns_listener_self_test(s.port, 1, s.options(pauses)));
  EXPECT_EQ(result, (DnsListenerSelfTestResult{true, Ipv6SelfTestState::Answered}));
  const auto names = s.upstream->names();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(all_under(names, ".quad9.net."));
  // Skipped once in the IPv4 round and once in the IPv6 round.
  EXPECT_EQ(log.count(kSkipLine), 2u);
}

TEST(DnsListenerSelfTest, BothZonesBlockListedSendNothing) {
  LogCapture quiet(common::LogLevel::Error);
  ChainServer s(ResponseCode::NXDomain);
  ASSERT_TRUE(s.listening("udp 127.0.0.1"));
  replace_domain_set(*s.blocklist->remote_list, {"cloudflare.com", "quad9.net"});
  RecordedPauses pauses;
  const auto result = run_task(dns_listener_self_test(s.port, 2, s.options(pauses)));
  EXPECT_EQ(result, (DnsListenerSelfTestResult{false, Ipv6SelfTestState::NotTried}));
  EXPECT_EQ(pauses.taken, std::vector<std::chrono::milliseconds>{500ms});
  EXPECT_TRUE(s.upstream->names().empty());
  EXPECT_EQ(s.stats->udp_resolved.load() + s.stats->udp_inline_answers.load(), 0u);
}

// Two engines in one process: a zone on one engine's list is skipped when
// that engine's listener is probed, and still probed for the other's.
TEST(DnsListenerSelfTest, TwoEnginesSkipOnlyTheZonesOfTheirOwnLists) {
  LogCapture quiet(common::LogLevel::Error);
  ChainServer listing(ResponseCode::NXDomain);
  ChainServer other(ResponseCode::NXDomain);
  ASSERT_TRUE(listing.listening("udp 127.0.0.1") && other.listening("udp 127.0.0.1"));
  replace_domain_set(*listing.blocklist->user_list, {"cloudflare.com"});
  RecordedPauses pauses;
  ListenerSelfTestOptions v4_only = listing.options(pauses);
  v4_only.ipv6_loopback_bindable = [] { return false; };
  EXPECT_EQ(run_task(dns_listener_self_test(listing.port, 1, v4_only)),
            (DnsListenerSelfTestResult{true, Ipv6SelfTestState::NotTried}));
  v4_only.blocklist = other.blocklist;
  EXPECT_EQ(run_task(dns_listener_self_test(other.port, 1, v4_only)),
            (DnsListenerSelfTestResult{true, Ipv6SelfTestState::NotTried}));
  const auto listed = listing.upstream->names();
  const auto unlisted = other.upstream->names();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(unlisted.size(), 1u);
  EXPECT_TRUE(all_under(listed, ".quad9.net."));
  EXPECT_TRUE(all_under(unlisted, ".cloudflare.com."));
}

TEST(DnsListenerSelfTest, ServfailAndRefusedCountAsNotAnswering) {
  // An unreachable upstream makes the server answer SERVFAIL; an upstream
  // that refuses is passed on as REFUSED.
  LogCapture quiet(common::LogLevel::Error);
  for (auto rcode : {std::optional<ResponseCode>{}, std::optional{ResponseCode::Refused}}) {
    ChainServer s(rcode);
    ASSERT_TRUE(s.listening("udp 127.0.0.1"));
    RecordedPauses pauses;
    const auto start = pauses.clock->mono_ns();
    const auto result = run_task(dns_listener_self_test(s.port, 3, pauses.options()));
    EXPECT_EQ(result, (DnsListenerSelfTestResult{false, Ipv6SelfTestState::NotTried}));
    // Three attempts, 500 ms apart, each trying both zones once.
    EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
    EXPECT_EQ(pauses.clock->mono_ns() - start, 1'000'000'000);
    const auto names = s.upstream->names();
    ASSERT_EQ(names.size(), 6u);
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_TRUE(all_under({names[i]}, i % 2 == 0 ? ".cloudflare.com." : ".quad9.net.")) << names[i];
  }
}

TEST(DnsListenerSelfTest, ZeroAttemptsMakeOne) {
  LogCapture quiet(common::LogLevel::Error);
  ChainServer s(std::nullopt);
  ASSERT_TRUE(s.listening("udp 127.0.0.1"));
  RecordedPauses pauses;
  const auto result = run_task(dns_listener_self_test(s.port, 0, pauses.options()));
  EXPECT_EQ(result, (DnsListenerSelfTestResult{false, Ipv6SelfTestState::NotTried}));
  EXPECT_TRUE(pauses.taken.empty());
  EXPECT_EQ(s.upstream->names().size(), 2u);
}

TEST(DnsListenerSelfTest, NothingListeningIsNotAnswered) {
  // Nobody on the port; and a socket that takes the queries and never answers.
  LogCapture quiet(common::LogLevel::Error);
  const std::uint16_t port = ChainServer::dual_stack_port();
  RecordedPauses pauses;
  EXPECT_EQ(run_task(dns_listener_self_test(port, 2, pauses.options(kShortDeadline))),
            (DnsListenerSelfTestResult{false, Ipv6SelfTestState::NotTried}));
  EXPECT_EQ(pauses.taken, std::vector<std::chrono::milliseconds>{500ms});

  dns::testing::UdpResponder silent([](Query) { return std::vector<Bytes>{}; });
  EXPECT_EQ(run_task(dns_listener_self_test(silent.port(), 1, pauses.options(kShortDeadline))),
            (DnsListenerSelfTestResult{false, Ipv6SelfTestState::NotTried}));
  EXPECT_EQ(silent.queries(), 2);
}

TEST(DnsListenerSelfTest, Ipv4OnlyServerIsFamilyPartial) {
  LogCapture log(common::LogLevel::Warn);
  const std::uint16_t port = ChainServer::dual_stack_port();
  // Something else holds [::1] at the port and never answers: the server
  // serves IPv4 only.
  Socket holder(::socket(AF_INET6, SOCK_DGRAM, 0));
  socklen_t len;
  auto addr = dns::testing::loopback(true, port, len);
  ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ChainServer s(ResponseCode::NXDomain, port);
  ASSERT_TRUE(s.listening("udp 127.0.0.1"));
  RecordedPauses pauses;
  const auto result = run_task(dns_listener_self_test(port, 2, pauses.options(kShortDeadline)));
  EXPECT_EQ(result, (DnsListenerSelfTestResult{true, Ipv6SelfTestState::NotAnswered}));
  EXPECT_EQ(s.upstream->names().size(), 1u);  // the IPv4 probe; both IPv6 probes went unanswered

  log.clear();
  log_dns_listener_family_partial(port);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{fmt::format(
                "[quarnel_engine::bootstrap] warn: DNS listener FAMILY-PARTIAL: 127.0.0.1 answers but [::1] does not. "
                "getaddrinfo clients fall back to v4; c-ares-class resolvers pointed at ::1 get ECONNREFUSED. Heal: "
                "elevated clean restart of the engine. port={}",
                port)});
}

TEST(DnsListenerSelfTest, NoIpv6LoopbackIsNotTried) {
  LogCapture quiet(common::LogLevel::Error);
  ChainServer s(ResponseCode::NoError);
  ASSERT_TRUE(s.listening("udp 127.0.0.1"));
  RecordedPauses pauses;
  auto options = pauses.options();
  options.ipv6_loopback_bindable = [] { return false; };
  EXPECT_EQ(run_task(dns_listener_self_test(s.port, 1, options)),
            (DnsListenerSelfTestResult{true, Ipv6SelfTestState::NotTried}));
  EXPECT_EQ(s.upstream->names().size(), 1u);
}

// --- the raw-socket check ---------------------------------------------------

TEST(DnsSocketSelfTest, WantsTheQuerysIdBytesFromTheTargetsAddress) {
  struct Case {
    const char* what;
    std::function<Bytes(std::span<const std::uint8_t>)> reply;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"ID echoed, rest ignored", [](Query q) { return Bytes{q[0], q[1], 0x81, 0x83, 0, 0, 0, 0, 0, 0, 0, 0}; }, true},
      {"ID bytes swapped", [](Query q) { return Bytes{q[1], q[0], 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}; }, false},
      {"eleven bytes", [](Query q) { return Bytes{q[0], q[1], 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0}; }, false},
      {"no reply", [](Query) { return Bytes{}; }, false},
  };
  for (const Case& c : cases) {
    dns::testing::UdpResponder target([&](Query q) {
      Bytes r = c.reply(q);
      return r.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{r};
    });
    EXPECT_EQ(run_task(dns_socket_self_test(kShortDeadline, v4(target.port()), kVpnResolverProbeId)), c.answered)
        << c.what;
    EXPECT_EQ(target.queries(), 1) << c.what;
  }
}

TEST(DnsSocketSelfTest, ReplyFromAnotherAddressIsNotTheTargets) {
  Socket target(::socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t len;
  auto addr = dns::testing::loopback(false, 0, len);
  ASSERT_EQ(::bind(target.fd(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(target.fd(), reinterpret_cast<sockaddr*>(&bound), &blen);
  dns::testing::set_timeout(target.fd(), 5s);
  auto probe = std::async(std::launch::async, [&] {
    return run_task(dns_socket_self_test(5s, v4(ntohs(bound.sin_port)), kVpnResolverProbeId));
  });
  std::uint8_t query[64];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = ::recvfrom(target.fd(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ASSERT_EQ(n, 29);
  // The right ID, but from 127.0.0.2.
  Socket other(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in other_addr{};
  other_addr.sin_family = AF_INET;
  other_addr.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(other.fd(), reinterpret_cast<sockaddr*>(&other_addr), sizeof other_addr), 0);
  const std::uint8_t reply[12] = {query[0], query[1], 0x81, 0x80};
  ASSERT_EQ(::sendto(other.fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), flen), 12);
  EXPECT_FALSE(probe.get());
}

TEST(DnsSocketSelfTest, RealServerOnBothLoopbacks) {
  LogCapture quiet(common::LogLevel::Error);
  ChainServer s(ResponseCode::NoError);
  ASSERT_TRUE(s.listening("udp 127.0.0.1") && s.listening("udp ::1"));
  EXPECT_TRUE(run_task(dns_socket_self_test(3s, v4(s.port), kVpnResolverProbeId)));
  EXPECT_TRUE(run_task(v6_loopback_self_test(s.port)));
  auto blocking = probe_v6_loopback_listener(s.port);
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(*blocking);
  // Not from a thread that runs a runtime.
  asio::io_context ctx;
  std::optional<common::Result<bool>> inside;
  asio::post(ctx, [&] { inside = probe_v6_loopback_listener(s.port); });
  ctx.run();
  ASSERT_TRUE(inside);
  EXPECT_FALSE(*inside);
}

}  // namespace
}  // namespace quarnel::bootstrap::listener_self_test_test
