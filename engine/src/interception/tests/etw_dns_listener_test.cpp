// The ETW DNS listener: the callback's parsing into the two maps, the
// loader's refusals, and the whole road from a published DNS-client event
// through the real zephran-core library into the maps of the listener's
// engine, and two engines' listeners keeping their names apart.
#include "interception/etw_dns_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/utf16.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "interception/packet_enrichment.h"
#include "interception/tests/test_support.h"
#include "os/etw_provider.h"
#include "os/etw_session.h"

namespace quarnel::interception {
namespace {

using namespace std::chrono_literals;
using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;
using testing::ip;

constexpr char16_t kSessionName[] = u"ZephranDNSEventListener";

struct Maps {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  core::IpDomainMap ip_map{clock, 4};
  core::PidDomainMap pid_map{4};

  void event(const std::u16string& name, std::uint32_t pid, const std::u16string& results) {
    record_etw_dns_event(ip_map, pid_map, name.c_str(), pid, results.c_str());
  }
  std::string domain_of(std::string_view address) const {
    auto e = ip_map.get(ip(address));
    return e ? *e->domain : "<none>";
  }
};

TEST(EtwDnsEvent, AnswerWordsThatAreAddressesMapToTheName) {
  struct Case {
    std::u16string results;
    std::vector<std::string_view> addresses;
  };
  for (const Case& c : {
           Case{u"93.184.216.34;2606:2800:220:1:248:1893:25c8:1946;", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
           Case{u"1.1.1.1, 8.8.8.8", {"1.1.1.1", "8.8.8.8"}},
           Case{u"type:  5 cdn.example.net;104.16.1.1;", {"104.16.1.1"}},
           Case{u"\u00A010.0.0.1\u300010.0.0.2\t10.0.0.3\n", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
           Case{u"010.1.1.1;1.2.3;1.2.3.4.5;[::1];::1%eth0;fe80::1/64", {}},
           Case{u"", {}},
       }) {
    Maps m;
    m.event(u"example.com", 4242, c.results);
    EXPECT_EQ(m.ip_map.size(), c.addresses.size());
    for (std::string_view a : c.addresses) {
      auto e = m.ip_map.get(ip(a));
      ASSERT_TRUE(e.has_value()) << a;
      EXPECT_EQ(*e->domain, "example.com");
      EXPECT_EQ(e->pid, 4242u);
      EXPECT_EQ(e->seen_mono_ns, m.clock->mono_ns());
    }
    // The process map takes every event, with the results as given.
    auto p = m.pid_map.get(4242);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p->domain, "example.com");
    EXPECT_EQ(*p->results, common::utf16_to_utf8_lossy(c.results));
  }
}

TEST(EtwDnsEvent, MappedAddressesStayIpv6AndLaterAnswersReplace) {
  Maps m;
  m.event(u"a.example", 1, u"::ffff:1.2.3.4;");
  auto e = m.ip_map.get(ip("::ffff:1.2.3.4"));
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(m.ip_map.get(ip("1.2.3.4")).has_value());
  m.clock->advance(3s);
  m.event(u"b.example", 2, u"::ffff:1.2.3.4");
  e = m.ip_map.get(ip("::ffff:1.2.3.4"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e->domain, "b.example");
  EXPECT_EQ(e->pid, 2u);
  EXPECT_EQ(e->seen_mono_ns, m.clock->mono_ns());
  EXPECT_EQ(*m.pid_map.get(1)->domain, "a.example");
  EXPECT_EQ(*m.pid_map.get(2)->domain, "b.example");
}

TEST(EtwDnsEvent, TextsAreReadBoundedAndLossily) {
  Maps m;
  record_etw_dns_event(m.ip_map, m.pid_map, nullptr, 1, u"1.1.1.1");
  record_etw_dns_event(m.ip_map, m.pid_map, u"x", 1, nullptr);
  EXPECT_EQ(m.ip_map.size(), 0u);
  EXPECT_EQ(m.pid_map.size(), 0u);

  // No terminator within 16,384 units: the text is cut there and nothing
  // past it is read (the buffer ends right after).
  auto long_name = std::make_unique<char16_t[]>(kMaxEtwTextUnits);
  std::fill_n(long_name.get(), kMaxEtwTextUnits, u'a');
  record_etw_dns_event(m.ip_map, m.pid_map, long_name.get(), 5, u"9.9.9.9");
  EXPECT_EQ(m.domain_of("9.9.9.9"), std::string(kMaxEtwTextUnits, 'a'));

  const char16_t damaged[] = {u'b', char16_t(0xDC00), u'.', u'e', u'x', 0};
  record_etw_dns_event(m.ip_map, m.pid_map, damaged, 6, u"8.8.4.4");
  EXPECT_EQ(m.domain_of("8.8.4.4"), "b\xEF\xBF\xBD.ex");
}

TEST(EtwDnsEvent, LogsEachEventAtDebug) {
  LogCapture logs;
  Maps m;
  m.event(u"a.example", 7, u"1.2.3.4;");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[quarnel_engine::interception::etw] debug: ETW DNS event pid=7 domain=a.example "
                              "results=1.2.3.4;"}));
}

TEST(EtwDnsEvent, FullMapsAreBoundedOnTheManualClock) {
  Maps m;
  const auto old_name = std::make_shared<const std::string>("old.example");
  for (std::uint32_t i = 0; i < core::IpDomainMap::kCapacity; ++i) {
    m.ip_map.insert(config::IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                          static_cast<std::uint8_t>(i)),
                    old_name, 1);
  }
  for (std::uint32_t pid = 1; pid <= core::PidDomainMap::kCapacity; ++pid) m.pid_map.insert(pid, old_name, old_name);
  m.clock->advance(1800s);
  // Every entry is now 1,800 s old: the event's first address removes them
  // all; the process map, full, is emptied.
  m.event(u"fresh.example", 99, u"192.0.2.1;192.0.2.2");
  EXPECT_EQ(m.ip_map.size(), 2u);
  EXPECT_EQ(m.domain_of("192.0.2.2"), "fresh.example");
  EXPECT_EQ(m.pid_map.size(), 1u);
  EXPECT_EQ(*m.pid_map.get(99)->results, "192.0.2.1;192.0.2.2");
}

TEST(EtwHelperLoading, LibraryIsTakenFromTheProgramDirectoryOnly) {
  ScopedEnv env;
  env.set("QUARNEL_PROGRAM_DIR", "/opt/quarnel/bin");
  EXPECT_EQ(locate_etw_helper_dll(), std::filesystem::path("/opt/quarnel/bin/libzephran-core.so"));

  // A bare name would go through the loader's search path: refused.
  auto bare = etw_load_helper("libzephran-core.so");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().full_text(), "Failed to load ETW DLL: libzephran-core.so: not an absolute path");

  ScratchDir dir;
  env.set("QUARNEL_PROGRAM_DIR", dir.path().string());
  auto missing = etw_load_helper(locate_etw_helper_dll());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().short_text(), "Failed to load ETW DLL: " + (dir / "libzephran-core.so").string());
  ASSERT_NE(missing.error().cause, nullptr);

  auto no_exports = etw_load_helper(BROKEN_ETW_HELPER_NOEXPORTS);
  ASSERT_FALSE(no_exports.has_value());
  EXPECT_EQ(no_exports.error().full_text(), "ZP_ETWCreateState not found in DLL");
  auto null_state = etw_load_helper(BROKEN_ETW_HELPER_NULLSTATE);
  ASSERT_FALSE(null_state.has_value());
  EXPECT_EQ(null_state.error().full_text(), "ZP_ETWCreateState returned NULL (OOM or null callback)");
  auto lib = os::SharedLibrary::open(BROKEN_ETW_HELPER_NOEXPORTS);
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(etw_stop_old_session(**lib).error().full_text(), "ZP_ETWStopOldSession not found in DLL");
  EXPECT_EQ(etw_start_trace(**lib, nullptr).error().full_text(), "ZP_ETWInitializeSession not found in DLL");
  etw_destroy_session(**lib, nullptr);  // missing export: nothing happens
}

class EtwListenerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARNEL_ETW_DIR", (scratch_ / "etw").string());
    env_.set("QUARNEL_PROGRAM_DIR", std::filesystem::path(ZEPHRAN_CORE_LIBRARY).parent_path().string());
  }

  // Stops the session by name from outside, as another process would.
  static void stop_session_by_name() {
    auto lib = os::SharedLibrary::open(ZEPHRAN_CORE_LIBRARY);
    ASSERT_TRUE(lib.has_value());
    ASSERT_TRUE(etw_stop_old_session(**lib).has_value());
  }

  static bool wait_for_consumer() {
    return common::testing::eventually([] { return os::etw::consumer_attached(kSessionName); }, common::testing::kHangGuard, 1ms);
  }

  ScratchDir scratch_;
  ScopedEnv env_;
};

TEST_F(EtwListenerRoad, PublishedEventsReachTheListenersMaps) {
  LogCapture logs(common::LogLevel::Info);
  // A session left behind by an earlier run is stopped silently first.
  {
    alignas(8) std::uint8_t block[168]{};
    auto* props = reinterpret_cast<os::etw::EventTraceProperties*>(block);
    props->Wnode.BufferSize = sizeof block;
    props->Wnode.Flags = os::etw::kWnodeFlagTracedGuid;
    props->LogFileMode = os::etw::kEventTraceRealTimeMode;
    props->LoggerNameOffset = sizeof(os::etw::EventTraceProperties);
    os::etw::TraceHandle h = 0;
    ASSERT_EQ(os::etw::start_trace(&h, kSessionName, props), os::etw::kErrorSuccess);
  }
  auto helper = etw_load_helper(locate_etw_helper_dll());
  ASSERT_TRUE(helper.has_value()) << helper.error().full_text();
  ASSERT_TRUE(etw_stop_old_session(helper->library()).has_value());
  ASSERT_TRUE(etw_stop_old_session(helper->library()).has_value());  // now 4201: still silent
  auto maps = std::make_shared<core::DomainMaps>();
  auto thread = start_etw_dns_listener(std::move(*helper), maps);
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(wait_for_consumer());

  for (const os::etw::DnsClientEvent& e :
       {os::etw::DnsClientEvent{u"example.com", 1234, u"93.184.216.34;::ffff:93.184.216.34;"},
        os::etw::DnsClientEvent{u"dual.example", 77, u"192.0.2.7, 2001:db8::7"},
        os::etw::DnsClientEvent{u"cname.example", 78, u"type:  5 alias.example"}}) {
    auto out = os::etw::publish_dns_client_event(e);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->delivered, 1u);
  }
  stop_session_by_name();
  thread->join();

  auto& ip_map = maps->ip;
  auto& pid_map = maps->pid;
  EXPECT_EQ(ip_map.size(), 4u);
  ASSERT_NE(ip_map.lookup_domain(ip("93.184.216.34")), nullptr);
  EXPECT_EQ(*ip_map.lookup_domain(ip("93.184.216.34")), "example.com");
  EXPECT_EQ(*ip_map.lookup_domain(ip("::ffff:93.184.216.34")), "example.com");
  EXPECT_EQ(ip_map.get(ip("2001:db8::7"))->pid, 77u);
  EXPECT_EQ(pid_map.size(), 3u);
  EXPECT_EQ(*pid_map.get(78)->results, "type:  5 alias.example");
  EXPECT_EQ(*pid_map.lookup_domain(1234), "example.com");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
  // The thread released the state and the library: no consumer is left.
  EXPECT_FALSE(os::etw::consumer_attached(kSessionName));
}

TEST_F(EtwListenerRoad, SessionThatCannotStartIsLoggedAndReleased) {
  LogCapture logs(common::LogLevel::Info);
  auto first = etw_load_helper(locate_etw_helper_dll());
  auto second = etw_load_helper(locate_etw_helper_dll());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  auto maps = std::make_shared<core::DomainMaps>();
  auto running = start_etw_dns_listener(std::move(*first), maps);
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(wait_for_consumer());
  // Without stopping the old session, the second cannot create its own.
  auto failing = start_etw_dns_listener(std::move(*second), maps);
  ASSERT_TRUE(failing.has_value());
  failing->join();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[quarnel_engine::bootstrap] error: ETW DNS listener failed: "
                                                    "ZP_ETWInitializeSession failed: 0x000000B7"}));
  stop_session_by_name();
  running->join();
}

// The engine's stop: a stop request on the listener's thread ends the
// session this listener started, so its loop returns and its record and
// socket go, with nothing logged; a stop that comes before the session is
// up keeps it from starting.
TEST_F(EtwListenerRoad, AStopRequestEndsTheListenersOwnSessionAndLeavesNoSocket) {
  LogCapture logs(common::LogLevel::Info);
  const auto record = scratch_ / "etw" / "ZephranDNSEventListener.session";
  const auto socket = scratch_ / "etw" / "ZephranDNSEventListener.sock";
  auto helper = etw_load_helper(locate_etw_helper_dll());
  ASSERT_TRUE(helper.has_value()) << helper.error().full_text();
  auto maps = std::make_shared<core::DomainMaps>();
  auto thread = start_etw_dns_listener(std::move(*helper), maps);
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(wait_for_consumer());
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_TRUE(std::filesystem::exists(socket));
  thread->request_stop();
  thread->join();
  EXPECT_FALSE(os::etw::consumer_attached(kSessionName));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(socket));

  auto early = etw_load_helper(locate_etw_helper_dll());
  ASSERT_TRUE(early.has_value());
  std::stop_source stop;
  stop.request_stop();
  run_etw_dns_listener(std::move(*early), maps, stop.get_token());
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

// Two engines in one process: each engine's listener fills that engine's
// maps, and each engine's packet path names addresses from its own maps only.
// The machine holds one session of the library's name at a time, so the two
// listeners take turns; the callbacks of two threads at once are checked
// after them.
TEST_F(EtwListenerRoad, TwoEnginesKeepTheirDnsAttributionApart) {
  struct Engine {
    std::shared_ptr<core::DomainMaps> maps = std::make_shared<core::DomainMaps>();
    std::shared_ptr<EnrichmentSources> sources;
    std::string domain_of(std::string_view address) {
      if (!sources)
        sources = system_enrichment_sources(std::make_shared<core::RaObservationStore>(),
                                            std::make_shared<PidTupleTable>(), maps, true);
      core::PacketContext ctx = testing::ctx_of("10.0.0.5", 40000, address, 443);
      enrich_packet(*sources, {}, ctx);
      return ctx.domain ? *ctx.domain : "<none>";
    }
  };
  Engine a, b;
  const auto listen = [](Engine& engine, const os::etw::DnsClientEvent& event) {
    auto helper = etw_load_helper(locate_etw_helper_dll());
    ASSERT_TRUE(helper.has_value()) << helper.error().full_text();
    auto thread = start_etw_dns_listener(std::move(*helper), engine.maps);
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(wait_for_consumer());
    auto out = os::etw::publish_dns_client_event(event);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->delivered, 1u);
    stop_session_by_name();
    thread->join();
  };
  listen(a, {u"a.example", 10, u"192.0.2.10"});
  listen(b, {u"b.example", 20, u"192.0.2.20"});

  EXPECT_EQ(a.domain_of("192.0.2.10"), "a.example");
  EXPECT_EQ(a.domain_of("192.0.2.20"), "<none>");
  EXPECT_EQ(b.domain_of("192.0.2.20"), "b.example");
  EXPECT_EQ(b.domain_of("192.0.2.10"), "<none>");
  EXPECT_FALSE(a.maps->pid.get(20).has_value());
  EXPECT_FALSE(b.maps->pid.get(10).has_value());

  // The callback on two threads at once, each naming its engine's maps; a
  // thread that names none records nothing.
  const auto burst = [](Engine& engine, std::u16string name, std::u16string address) {
    const EtwEventTarget target(*engine.maps);
    for (int i = 0; i < 200; ++i) on_etw_dns_event(name.c_str(), 30, address.c_str());
  };
  std::thread ta(burst, std::ref(a), u"a2.example", u"198.51.100.1");
  std::thread tb(burst, std::ref(b), u"b2.example", u"198.51.100.2");
  ta.join();
  tb.join();
  on_etw_dns_event(u"nobody.example", 40, u"198.51.100.3");
  EXPECT_EQ(a.domain_of("198.51.100.1"), "a2.example");
  EXPECT_EQ(a.domain_of("198.51.100.2"), "<none>");
  EXPECT_EQ(b.domain_of("198.51.100.2"), "b2.example");
  EXPECT_EQ(b.domain_of("198.51.100.1"), "<none>");
  EXPECT_EQ(a.maps->ip.size(), 2u);
  EXPECT_EQ(b.maps->ip.size(), 2u);
}

}  // namespace
}  // namespace quarnel::interception
