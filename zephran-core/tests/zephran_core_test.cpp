// The library as its users see it: loaded with dlopen, exports resolved by
// name, sessions in a private ETW directory, events published by the
// simulated DNS client.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/etw_provider.h"
#include "os/etw_session.h"
#include "zephran-core/zephran_core.h"

namespace {

namespace etw = quarnel::os::etw;
using quarnel::common::testing::ScopedEnv;
using quarnel::common::testing::ScratchDir;

constexpr char16_t kSessionName[] = u"ZephranDNSEventListener";

struct Seen {
  std::u16string name;
  std::uint32_t pid;
  std::u16string results;
  bool operator==(const Seen&) const = default;
};

std::mutex g_seen_mu;
std::vector<Seen> g_seen;

void record_event(const zp_char16* name, std::uint32_t pid, const zp_char16* results) {
  std::lock_guard lock(g_seen_mu);
  g_seen.push_back({name, pid, results});
}

std::vector<Seen> seen() {
  std::lock_guard lock(g_seen_mu);
  return g_seen;
}

class ZephranCore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARNEL_ETW_DIR", (scratch_ / "etw").string());
    {
      std::lock_guard lock(g_seen_mu);
      g_seen.clear();
    }
    lib_ = ::dlopen(ZEPHRAN_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    create = resolve<ZP_ETWCreateState_fn>("ZP_ETWCreateState");
    initialize = resolve<ZP_ETWStateCall_fn>("ZP_ETWInitializeSession");
    start = resolve<ZP_ETWStateCall_fn>("ZP_ETWStartTrace");
    flush = resolve<ZP_ETWStateCall_fn>("ZP_ETWFlushTrace");
    stop = resolve<ZP_ETWStateCall_fn>("ZP_ETWStopTrace");
    destroy = resolve<ZP_ETWStateCall_fn>("ZP_ETWDestroySession");
    stop_old = resolve<ZP_ETWStopOldSession_fn>("ZP_ETWStopOldSession");
  }
  void TearDown() override {
    if (stop_old) stop_old();
    if (lib_) ::dlclose(lib_);
  }

  template <typename Fn>
  Fn resolve(const char* name) {
    void* sym = ::dlsym(lib_, name);
    EXPECT_NE(sym, nullptr) << name;
    return reinterpret_cast<Fn>(sym);
  }

  std::filesystem::path record_path() const { return scratch_ / "etw" / "ZephranDNSEventListener.session"; }

  // Runs ZP_ETWStartTrace on a thread of its own and waits until its
  // consumer is attached to the session.
  std::thread start_trace_thread(void* state, std::uint32_t& result) {
    std::thread t([this, state, &result] { result = start(state); });
    for (int i = 0; i < 5'000 && !etw::consumer_attached(kSessionName); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(etw::consumer_attached(kSessionName));
    return t;
  }

  ScratchDir scratch_;
  ScopedEnv env_;
  void* lib_ = nullptr;
  ZP_ETWCreateState_fn create = nullptr;
  ZP_ETWStateCall_fn initialize = nullptr, start = nullptr, flush = nullptr, stop = nullptr, destroy = nullptr;
  ZP_ETWStopOldSession_fn stop_old = nullptr;
};

TEST_F(ZephranCore, ExportsOnlyTheSevenFunctions) {
  // Everything else is hidden: the ETW layer inside must not clash with the
  // loading program's own copy.
  EXPECT_EQ(::dlsym(lib_, "_ZN7quarnel2os3etw11start_traceEPmPKDsPNS1_20EventTracePropertiesE"), nullptr);
}

TEST_F(ZephranCore, CreateStateNeedsACallback) {
  EXPECT_EQ(create(nullptr), nullptr);
  void* state = create(record_event);
  ASSERT_NE(state, nullptr);
  // Never opened: no CloseTrace, 0.
  EXPECT_EQ(destroy(state), 0u);
}

TEST_F(ZephranCore, NullStateIsRefusedByEveryStateExport) {
  for (ZP_ETWStateCall_fn fn : {initialize, start, flush, stop, destroy}) {
    EXPECT_EQ(fn(nullptr), 0xE0010003u);
  }
}

TEST_F(ZephranCore, StopOldSessionWithNoneRunningIsInstanceNotFound) {
  // Also before the ETW directory exists.
  EXPECT_EQ(stop_old(), 4201u);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "etw"));
}

TEST_F(ZephranCore, InitializeTwiceIsAlreadyExistsUntilStoppedByName) {
  void* first = create(record_event);
  void* second = create(record_event);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(initialize(first), 0u);
  EXPECT_EQ(initialize(first), 183u);
  EXPECT_EQ(initialize(second), 183u);
  EXPECT_EQ(flush(first), 0u);

  // The session belongs to the machine: destroying the state leaves it running.
  EXPECT_EQ(destroy(first), 0u);
  EXPECT_TRUE(std::filesystem::exists(record_path()));

  EXPECT_EQ(stop_old(), 0u);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_EQ(stop_old(), 4201u);
  EXPECT_EQ(initialize(second), 0u);
  EXPECT_EQ(stop(second), 0u);
  EXPECT_EQ(stop(second), 4201u);
  EXPECT_EQ(flush(second), 4201u);
  EXPECT_EQ(destroy(second), 0u);
}

TEST_F(ZephranCore, SessionCarriesTheLibrarysPropertiesAndProvider) {
  void* state = create(record_event);
  ASSERT_EQ(initialize(state), 0u);
  auto rec = etw::read_session_record(record_path());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->session_guid,
            (etw::Guid{0x5A3C2B1E, 0x6F4D, 0x4E8A, {0x9B, 0x71, 0x2C, 0x0D, 0x7E, 0x5F, 0x9A, 0x13}}));
  EXPECT_EQ(rec->client_context, 1u);
  EXPECT_EQ(rec->wnode_flags, 0x20000u);
  EXPECT_EQ(rec->log_file_mode, 0x100u);
  EXPECT_TRUE(rec->providers.empty());

  std::uint32_t result = 1;
  std::thread t = start_trace_thread(state, result);
  rec = etw::read_session_record(record_path());
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->providers.size(), 1u);
  EXPECT_EQ(rec->providers[0].provider, etw::kDnsClientProvider);
  EXPECT_EQ(rec->providers[0].level, 4);
  EXPECT_EQ(rec->providers[0].match_any, 0u);
  EXPECT_EQ(rec->providers[0].match_all, 0u);
  EXPECT_EQ(stop(state), 0u);
  t.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(destroy(state), 0u);
}

TEST_F(ZephranCore, TraceDeliversEventsWithBothTextsUntilStopped) {
  void* state = create(record_event);
  ASSERT_EQ(initialize(state), 0u);
  std::uint32_t result = 1;
  std::thread t = start_trace_thread(state, result);

  auto publish = [](etw::EventMessage m) {
    auto out = etw::publish_event(std::move(m));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->delivered, 1u);
  };
  publish(etw::dns_client_event_message({u"example.com", 4242, u"93.184.216.34;::ffff:93.184.216.34;"}));
  // Name without results, results without name: no callback.
  etw::EventMessage no_results = etw::dns_client_event_message({u"a.test", 1, u"x"});
  std::erase_if(no_results.properties, [](const etw::EventProperty& p) { return p.name == u"QueryResults"; });
  publish(no_results);
  etw::EventMessage no_name = etw::dns_client_event_message({u"b.test", 2, u"1.2.3.4"});
  std::erase_if(no_name.properties, [](const etw::EventProperty& p) { return p.name == u"QueryName"; });
  publish(no_name);
  // A name that is not valid UTF-16 still arrives raw, with its terminator.
  const std::u16string odd{u'x', char16_t(0xD800), u'y'};
  publish(etw::dns_client_event_message({odd, 7, u""}));
  publish(etw::dns_client_event_message({u"\u00FCber.example", 0xFFFFFFFFu, u"10.0.0.1"}));
  // Another provider is not enabled on the session and reaches nobody.
  etw::EventMessage other = etw::dns_client_event_message({u"c.test", 3, u"1.1.1.1"});
  other.provider.Data1 ^= 1;
  auto out = etw::publish_event(other);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sessions_enabled, 0u);

  EXPECT_EQ(flush(state), 0u);
  EXPECT_EQ(stop(state), 0u);
  t.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(seen(), (std::vector<Seen>{{u"example.com", 4242, u"93.184.216.34;::ffff:93.184.216.34;"},
                                       {odd, 7, u""},
                                       {u"\u00FCber.example", 0xFFFFFFFFu, u"10.0.0.1"}}));
  EXPECT_EQ(destroy(state), 0u);
  EXPECT_EQ(stop_old(), 4201u);
  // After the stop nothing takes DNS-client events any more.
  out = etw::publish_dns_client_event({u"late.test", 9, u"9.9.9.9"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sessions_enabled, 0u);
}

TEST_F(ZephranCore, StopOldSessionFromElsewhereEndsARunningTrace) {
  void* state = create(record_event);
  ASSERT_EQ(initialize(state), 0u);
  std::uint32_t result = 1;
  std::thread t = start_trace_thread(state, result);
  EXPECT_EQ(stop_old(), 0u);
  t.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(destroy(state), 0u);
  // The name is free again for the next run.
  void* next = create(record_event);
  EXPECT_EQ(initialize(next), 0u);
  EXPECT_EQ(destroy(next), 0u);
}

TEST_F(ZephranCore, StartTraceWithoutSessionPassesTheStatusThrough) {
  void* state = create(record_event);
  // Never initialised: enabling the provider on no session is refused as is.
  EXPECT_EQ(start(state), etw::kErrorInvalidParameter);
  EXPECT_EQ(destroy(state), 0u);
}

TEST_F(ZephranCore, OpenTraceFailureIsItsOwnCode) {
  void* state = create(record_event);
  ASSERT_EQ(initialize(state), 0u);
  // Another consumer already holds the session's socket.
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr;
  ASSERT_TRUE(etw::make_socket_address(scratch_ / "etw" / "ZephranDNSEventListener.sock", addr));
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(start(state), 0xE0010002u);
  ::close(sock);
  // Destroy makes no CloseTrace call for the invalid handle.
  EXPECT_EQ(destroy(state), 0u);
  // The session keeps running with the provider enabled until stopped.
  auto rec = etw::read_session_record(record_path());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->providers.size(), 1u);
  EXPECT_EQ(stop_old(), 0u);
}

}  // namespace
