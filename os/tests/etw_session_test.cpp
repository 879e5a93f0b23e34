// The simulated ETW: the bytes of records and datagrams (every cut and
// damaged form refused), the controller and consumer calls with their
// status codes, and provider filtering.
#include "os/etw_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/etw_provider.h"
#include "os/etw_wire.h"

namespace quarnel::os::etw {
namespace {

using common::testing::ScopedEnv;
using common::testing::ScratchDir;

constexpr Guid kTestGuid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

EventMessage sample_event() {
  EventMessage m;
  m.provider = kDnsClientProvider;
  m.descriptor = EventDescriptor{3008, 1, 16, 4, 0, 0, 0x8000000000000000ull};
  m.process_id = 77;
  m.thread_id = 78;
  m.timestamp = 133'000'000'000'000'000;
  m.properties.push_back(utf16_property(u"QueryName", u"example.org"));
  m.properties.push_back(uint32_property(u"QueryType", 28));
  m.properties.push_back(utf16_property(u"QueryResults", u"2001:db8::1;"));
  return m;
}

TEST(EtwWire, EventRoundTripsAndEveryCutIsRefused) {
  auto bytes = encode_event(sample_event());
  ASSERT_TRUE(bytes.has_value());
  auto d = decode_datagram(*bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, DatagramKind::Event);
  EXPECT_EQ(d->header.provider, kDnsClientProvider);
  EXPECT_EQ(d->header.descriptor.Id, 3008);
  EXPECT_EQ(d->header.descriptor.Level, 4);
  EXPECT_EQ(d->header.descriptor.Keyword, 0x8000000000000000ull);
  EXPECT_EQ(d->header.process_id, 77u);
  EXPECT_EQ(d->header.thread_id, 78u);
  EXPECT_EQ(d->header.timestamp, 133'000'000'000'000'000);

  FoundProperty p{};
  ASSERT_EQ(find_property(d->user_data, u"QueryResults", p), PropertyLookup::Found);
  EXPECT_EQ(p.type, PropertyType::Utf16String);
  const std::u16string expect = u"2001:db8::1;";
  ASSERT_EQ(p.value.size(), (expect.size() + 1) * 2);
  EXPECT_EQ(std::memcmp(p.value.data(), expect.c_str(), p.value.size()), 0);
  ASSERT_EQ(find_property(d->user_data, u"QueryType", p), PropertyLookup::Found);
  EXPECT_EQ(p.value.size(), 4u);
  EXPECT_EQ(find_property(d->user_data, u"QueryStatus", p), PropertyLookup::Missing);
  EXPECT_EQ(find_property(d->user_data, u"QueryNam", p), PropertyLookup::Missing);

  for (std::size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(decode_datagram(std::span(bytes->data(), n)).has_value()) << n;
  }
  auto longer = *bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_datagram(longer).has_value());
}

TEST(EtwWire, DamagedHeadersAndPropertiesAreRefused) {
  const auto good = *encode_event(sample_event());
  struct Damage { std::size_t offset; std::uint8_t value; };
  // magic, version, kind, reserved, property count above the cap, zero-length
  // name, unknown property type, value length past the end.
  for (Damage dmg : {Damage{0, 'X'}, Damage{4, 2}, Damage{5, 9}, Damage{6, 1}, Damage{56, 65}, Damage{57, 0xFF},
                     Damage{58, 0}, Damage{58, 0x7F}}) {
    auto bad = good;
    bad[dmg.offset] = dmg.value;
    if (dmg.offset == 58) {
      bad[58] = dmg.value;
      bad[59] = 0;
    }
    EXPECT_FALSE(decode_datagram(bad).has_value()) << dmg.offset;
  }
  // A string without a terminator or with an odd length cannot be encoded
  // and is refused when it arrives.
  EventMessage m = sample_event();
  m.properties[0].value = {'a', 0, 'b', 0};
  EXPECT_FALSE(encode_event(m).has_value());
  m.properties[0].value = {'a', 0, 0};
  EXPECT_FALSE(encode_event(m).has_value());
  // A string value that holds a zero unit early is cut there.
  m = sample_event();
  m.properties[0].value = {'a', 0, 0, 0, 'b', 0, 0, 0};
  auto bytes = encode_event(m);
  ASSERT_TRUE(bytes.has_value());
  auto d = decode_datagram(*bytes);
  ASSERT_TRUE(d.has_value());
  FoundProperty p{};
  ASSERT_EQ(find_property(d->user_data, u"QueryName", p), PropertyLookup::Found);
  EXPECT_EQ(p.value.size(), 4u);
}

TEST(EtwWire, EventsAboveTheDatagramCapAreNotEncoded) {
  EventMessage m = sample_event();
  m.properties[0] = utf16_property(u"QueryName", std::u16string(40'000, u'a'));
  EXPECT_FALSE(encode_event(m).has_value());
  m = sample_event();
  m.properties.assign(kMaxProperties + 1, uint32_property(u"P", 1));
  EXPECT_FALSE(encode_event(m).has_value());
  m.properties.assign(1, uint32_property(std::u16string(kMaxPropertyNameUnits + 1, u'n'), 1));
  EXPECT_FALSE(encode_event(m).has_value());
}

TEST(EtwWire, SessionRecordRoundTripAndRefusals) {
  SessionRecord rec;
  rec.instance = 0x1234;
  rec.session_guid = kTestGuid;
  rec.client_context = 1;
  rec.wnode_flags = kWnodeFlagTracedGuid;
  rec.log_file_mode = kEventTraceRealTimeMode;
  rec.providers.push_back({kDnsClientProvider, 4, 0, 0});
  rec.providers.push_back({kTestGuid, 0, 0xF0, 0x10});
  const auto bytes = encode_session_record(rec);
  auto back = decode_session_record(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->instance, 0x1234u);
  EXPECT_EQ(back->session_guid, kTestGuid);
  ASSERT_EQ(back->providers.size(), 2u);
  EXPECT_EQ(back->providers[1].match_any, 0xF0u);
  EXPECT_EQ(back->providers[1].match_all, 0x10u);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decode_session_record(std::span(bytes.data(), n)).has_value()) << n;
  }
  rec.instance = 0;
  EXPECT_FALSE(decode_session_record(encode_session_record(rec)).has_value());
}

TEST(EtwWire, SessionRecordFilesAreRegularFilesOnly) {
  ScratchDir dir;
  SessionRecord rec;
  rec.instance = 7;
  rec.session_guid = kTestGuid;
  const auto bytes = encode_session_record(rec);
  const auto put = [](const std::filesystem::path& p, std::span<const std::uint8_t> b) {
    common::testing::write_text_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  put(dir / "a.session", bytes);
  ASSERT_TRUE(read_session_record(dir / "a.session").has_value());
  // A FIFO nobody writes to is passed over at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo.session").c_str(), 0600), 0);
  EXPECT_FALSE(read_session_record(dir / "fifo.session").has_value());
  // A link is refused, as is a file past the record cap.
  std::filesystem::create_symlink(dir / "a.session", dir / "link.session");
  EXPECT_FALSE(read_session_record(dir / "link.session").has_value());
  put(dir / "big.session", bytes);
  std::filesystem::resize_file(dir / "big.session", kMaxRecordBytes + 1);
  EXPECT_FALSE(read_session_record(dir / "big.session").has_value());
}

TEST(EtwWire, SessionNamesBecomeSafeFileNamesOnly) {
  EXPECT_EQ(session_file_stem(u"ZephranDNSEventListener"), "ZephranDNSEventListener");
  EXPECT_EQ(session_file_stem(u"a-b_c.d"), "a-b_c.d");
  for (std::u16string bad : {std::u16string(), std::u16string(u"../x"), std::u16string(u"a/b"),
                             std::u16string(u".hidden"), std::u16string(u"sp ace"), std::u16string(u"\u00E9"),
                             std::u16string(kMaxSessionNameUnits + 1, u'a')}) {
    EXPECT_FALSE(session_file_stem(bad).has_value());
  }
}

TEST(EtwWire, LevelAndKeywordFilters) {
  struct Case { EnabledProvider enabled; std::uint8_t level; std::uint64_t keyword; bool takes; };
  for (const Case& c : {Case{{kTestGuid, 4, 0, 0}, 4, 0, true}, Case{{kTestGuid, 4, 0, 0}, 5, 0, false},
                        Case{{kTestGuid, 0, 0, 0}, 5, 0, true}, Case{{kTestGuid, 4, 0x1, 0}, 4, 0x2, false},
                        Case{{kTestGuid, 4, 0x3, 0}, 4, 0x2, true}, Case{{kTestGuid, 4, 0, 0x6}, 4, 0x2, false},
                        Case{{kTestGuid, 4, 0, 0x6}, 4, 0x7, true}, Case{{kTestGuid, 4, 0x1, 0}, 4, 0, true}}) {
    EventDescriptor d;
    d.Level = c.level;
    d.Keyword = c.keyword;
    EXPECT_EQ(provider_accepts(c.enabled, d), c.takes) << int(c.level) << " " << c.keyword;
  }
}

// A properties block with room for the name, as callers allocate it.
struct Block {
  alignas(8) std::uint8_t bytes[sizeof(EventTraceProperties) + 128]{};
  EventTraceProperties* props() { return reinterpret_cast<EventTraceProperties*>(bytes); }
  Block() {
    props()->Wnode.BufferSize = sizeof bytes;
    props()->Wnode.Guid = kTestGuid;
    props()->Wnode.Flags = kWnodeFlagTracedGuid;
    props()->LogFileMode = kEventTraceRealTimeMode;
    props()->LoggerNameOffset = sizeof(EventTraceProperties);
  }
  std::u16string name() const {
    return reinterpret_cast<const char16_t*>(bytes + sizeof(EventTraceProperties));
  }
};

class EtwSession : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QUARNEL_ETW_DIR", (scratch_ / "etw").string()); }
  ScratchDir scratch_;
  ScopedEnv env_;
};

TEST_F(EtwSession, StartTraceChecksItsArguments) {
  TraceHandle h = 0;
  Block b;
  EXPECT_EQ(start_trace(nullptr, u"s", b.props()), kErrorInvalidParameter);
  EXPECT_EQ(start_trace(&h, u"s", nullptr), kErrorInvalidParameter);
  Block small;
  small.props()->Wnode.BufferSize = sizeof(EventTraceProperties) + 2;
  EXPECT_EQ(start_trace(&h, u"session", small.props()), kErrorBadLength);
  Block bad_offset;
  bad_offset.props()->LoggerNameOffset = 8;
  EXPECT_EQ(start_trace(&h, u"s", bad_offset.props()), kErrorBadLength);
  Block file_mode;
  file_mode.props()->LogFileMode = 0;
  EXPECT_EQ(start_trace(&h, u"s", file_mode.props()), kErrorNotSupported);
  Block no_flag;
  no_flag.props()->Wnode.Flags = 0;
  EXPECT_EQ(start_trace(&h, u"s", no_flag.props()), kErrorInvalidParameter);
  EXPECT_EQ(start_trace(&h, u"../escape", b.props()), kErrorInvalidParameter);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "escape.session"));
  EXPECT_EQ(h, 0u);
}

TEST_F(EtwSession, DirectoryOthersCanWriteIsNotTrusted) {
  std::filesystem::create_directory(scratch_ / "etw");
  std::filesystem::permissions(scratch_ / "etw", std::filesystem::perms::all);
  TraceHandle h = 0;
  Block b;
  EXPECT_EQ(start_trace(&h, u"s", b.props()), kErrorAccessDenied);
  std::filesystem::permissions(scratch_ / "etw", std::filesystem::perms::owner_all);
  ASSERT_EQ(start_trace(&h, u"s", b.props()), kErrorSuccess);
  std::filesystem::permissions(scratch_ / "etw", std::filesystem::perms::owner_all | std::filesystem::perms::others_write);
  EventTraceLogfile lf{};
  lf.LoggerName = u"s";
  lf.ProcessTraceMode = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
  lf.EventRecordCallback = [](EventRecord*) {};
  EXPECT_EQ(open_trace(&lf), kInvalidProcessTraceHandle);
  // A link in place of the directory is refused too.
  std::filesystem::permissions(scratch_ / "etw", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(scratch_ / "etw", scratch_ / "link");
  env_.set("QUARNEL_ETW_DIR", (scratch_ / "link").string());
  TraceHandle h2 = 0;
  Block b2;
  EXPECT_EQ(start_trace(&h2, u"t", b2.props()), kErrorAccessDenied);
}

TEST_F(EtwSession, SessionLifeCycleByHandleAndByName) {
  TraceHandle h = 0;
  Block b;
  ASSERT_EQ(start_trace(&h, u"qa-session", b.props()), kErrorSuccess);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(b.name(), u"qa-session");
  EXPECT_EQ((std::filesystem::status(scratch_ / "etw").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  TraceHandle h2 = 0;
  Block b2;
  EXPECT_EQ(start_trace(&h2, u"qa-session", b2.props()), kErrorAlreadyExists);

  EXPECT_EQ(enable_trace_ex2(h, kTestGuid, kEventControlCodeEnableProvider, 4, 0, 0, 0, nullptr), kErrorSuccess);
  EXPECT_EQ(enable_trace_ex2(h, kTestGuid, 7, 4, 0, 0, 0, nullptr), kErrorInvalidParameter);
  EXPECT_EQ(enable_trace_ex2(0, kTestGuid, kEventControlCodeEnableProvider, 4, 0, 0, 0, nullptr),
            kErrorInvalidParameter);
  // Query by handle writes the session back into a fresh block.
  Block q;
  EXPECT_EQ(control_trace(h, nullptr, q.props(), kEventTraceControlQuery), kErrorSuccess);
  EXPECT_EQ(q.props()->Wnode.Guid, kTestGuid);
  EXPECT_EQ(q.name(), u"qa-session");
  EXPECT_EQ(control_trace(h, nullptr, q.props(), 99), kErrorInvalidParameter);

  EXPECT_EQ(control_trace(0, u"qa-session", q.props(), kEventTraceControlStop), kErrorSuccess);
  EXPECT_EQ(control_trace(h, nullptr, q.props(), kEventTraceControlStop), kErrorWmiInstanceNotFound);
  EXPECT_EQ(control_trace(0, u"qa-session", q.props(), kEventTraceControlFlush), kErrorWmiInstanceNotFound);
  EXPECT_EQ(enable_trace_ex2(h, kTestGuid, kEventControlCodeEnableProvider, 4, 0, 0, 0, nullptr),
            kErrorWmiInstanceNotFound);
}

TEST_F(EtwSession, ProvidersPerSessionAreCapped) {
  TraceHandle h = 0;
  Block b;
  ASSERT_EQ(start_trace(&h, u"cap", b.props()), kErrorSuccess);
  Guid g = kTestGuid;
  for (std::size_t i = 0; i < kMaxProvidersPerSession; ++i) {
    g.Data1 = static_cast<std::uint32_t>(i);
    ASSERT_EQ(enable_trace_ex2(h, g, kEventControlCodeEnableProvider, 4, 0, 0, 0, nullptr), kErrorSuccess);
  }
  g.Data1 = 999;
  EXPECT_EQ(enable_trace_ex2(h, g, kEventControlCodeEnableProvider, 4, 0, 0, 0, nullptr), kErrorNoSystemResources);
  // Re-enabling one already on the session replaces it; disabling removes it.
  g.Data1 = 3;
  EXPECT_EQ(enable_trace_ex2(h, g, kEventControlCodeEnableProvider, 5, 0, 0, 0, nullptr), kErrorSuccess);
  EXPECT_EQ(enable_trace_ex2(h, g, kEventControlCodeDisableProvider, 0, 0, 0, 0, nullptr), kErrorSuccess);
  auto rec = read_session_record(scratch_ / "etw" / "cap.session");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->providers.size(), kMaxProvidersPerSession - 1);
}

struct Collected {
  std::atomic<int> events{0};
  std::vector<std::uint32_t> sizes;
  std::vector<Status> missing;
};

void collect(EventRecord* r) {
  auto* c = static_cast<Collected*>(r->UserContext);
  PropertyDataDescriptor name{u"QueryName", 0, 0};
  std::uint32_t size = 0;
  if (tdh_get_property_size(r, 0, nullptr, 1, &name, &size) == kErrorSuccess) {
    c->sizes.push_back(size);
    std::vector<std::uint8_t> small(size - 1);
    c->missing.push_back(tdh_get_property(r, 0, nullptr, 1, &name, size - 1, small.data()));
  }
  PropertyDataDescriptor absent{u"NoSuchProperty", 0, 0};
  c->missing.push_back(tdh_get_property_size(r, 0, nullptr, 1, &absent, &size));
  c->missing.push_back(tdh_get_property_size(r, 0, nullptr, 2, &absent, &size));
  c->events.fetch_add(1);
}

TEST_F(EtwSession, ConsumerReceivesEnabledEventsAndEndsOnClose) {
  TraceHandle h = 0;
  Block b;
  ASSERT_EQ(start_trace(&h, u"consume", b.props()), kErrorSuccess);
  ASSERT_EQ(enable_trace_ex2(h, kDnsClientProvider, kEventControlCodeEnableProvider, 4, 0, 0, 0, nullptr),
            kErrorSuccess);

  Collected got;
  EventTraceLogfile lf{};
  lf.LoggerName = u"consume";
  lf.ProcessTraceMode = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
  lf.EventRecordCallback = collect;
  lf.Context = &got;
  EventTraceLogfile missing = lf;
  missing.LoggerName = u"nobody";
  EXPECT_EQ(open_trace(&missing), kInvalidProcessTraceHandle);
  EventTraceLogfile wrong_mode = lf;
  wrong_mode.ProcessTraceMode = kProcessTraceModeRealTime;
  EXPECT_EQ(open_trace(&wrong_mode), kInvalidProcessTraceHandle);

  // A socket left behind by a dead consumer is replaced.
  {
    const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr;
    ASSERT_TRUE(make_socket_address(scratch_ / "etw" / "consume.sock", addr));
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  EXPECT_FALSE(consumer_attached(u"consume"));
  TraceHandle c = open_trace(&lf);
  ASSERT_NE(c, kInvalidProcessTraceHandle);
  EXPECT_TRUE(consumer_attached(u"consume"));
  EXPECT_EQ(open_trace(&lf), kInvalidProcessTraceHandle);  // one consumer per session

  auto out = publish_event(sample_event());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sessions_enabled, 1u);
  EXPECT_EQ(out->delivered, 1u);
  EventMessage verbose = sample_event();
  verbose.descriptor.Level = 5;
  out = publish_event(verbose);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sessions_enabled, 0u);
  // A hostile datagram straight to the socket is dropped unread.
  auto junk = *encode_event(sample_event());
  junk.resize(junk.size() - 1);
  EXPECT_TRUE(send_datagram(scratch_ / "etw" / "consume.sock", junk));

  Status result = 1;
  std::thread t([&] { result = process_trace(&c, 1, nullptr, nullptr); });
  (void)common::testing::eventually([&] { return got.events.load() >= 1; });
  EXPECT_EQ(close_trace(c), kErrorSuccess);
  t.join();
  EXPECT_EQ(result, kErrorSuccess);
  EXPECT_EQ(got.events.load(), 1);
  EXPECT_EQ(got.sizes, (std::vector<std::uint32_t>{24}));  // "example.org" and its terminator
  EXPECT_EQ(got.missing, (std::vector<Status>{kErrorInsufficientBuffer, kErrorNotFound, kErrorInvalidParameter}));
  EXPECT_EQ(close_trace(c), kErrorInvalidHandle);
  EXPECT_EQ(process_trace(&c, 1, nullptr, nullptr), kErrorInvalidHandle);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "etw" / "consume.sock"));
}

}  // namespace
}  // namespace quarnel::os::etw
