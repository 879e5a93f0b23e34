// The kernel providers of the simulated ETW: the properties their events
// carry as a consumer reads them, the injected start failures, and the
// kernel's process connector datagrams (every cut and foreign form skipped).
#include <arpa/inet.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/etw_provider.h"
#include "os/etw_session.h"
#include "os/proc_connector.h"

namespace quarnel::os {
namespace {

using common::testing::ScopedEnv;
using common::testing::ScratchDir;

std::vector<std::uint8_t> property(etw::EventRecord* record, const char16_t* name) {
  const etw::PropertyDataDescriptor d{name, 0, 0};
  std::uint32_t size = 0;
  if (etw::tdh_get_property_size(record, 0, nullptr, 1, &d, &size) != etw::kErrorSuccess) return {};
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(etw::tdh_get_property(record, 0, nullptr, 1, &d, size, out.data()), etw::kErrorSuccess);
  return out;
}

TEST(EtwKernelProviders, UdpEventsCarryTheLocalEndAsTheKernelWritesIt) {
  struct Case {
    etw::UdpDirection direction;
    std::vector<std::uint8_t> local;
    std::uint16_t id;
    std::uint64_t keyword;
    const char16_t* local_address;
    const char16_t* local_port;
  };
  const std::vector<std::uint8_t> v4{192, 168, 1, 5};
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xFE;
  v6[1] = 0x80;
  v6[15] = 1;
  const Case cases[] = {
      {etw::UdpDirection::Sent, v4, 42, 0x10, u"saddr", u"sport"},
      {etw::UdpDirection::Received, v4, 43, 0x10, u"daddr", u"dport"},
      {etw::UdpDirection::Sent, v6, 58, 0x20, u"saddr", u"sport"},
      {etw::UdpDirection::Received, v6, 59, 0x20, u"daddr", u"dport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    etw::KernelUdpEvent e{c.direction, c.local, 5353, std::vector<std::uint8_t>(c.local.size(), 9), 53, 1200, 88};
    auto record = etw::LocalEventRecord::make(etw::kernel_udp_event_message(e));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->get()->EventHeader.ProviderId, etw::kKernelNetworkProvider);
    EXPECT_EQ(record->get()->EventHeader.EventDescriptor.Id, c.id);
    EXPECT_EQ(record->get()->EventHeader.EventDescriptor.Keyword, c.keyword);
    EXPECT_EQ(property(record->get(), c.local_address), c.local);
    // Network byte order: the port's high byte first.
    EXPECT_EQ(property(record->get(), c.local_port), (std::vector<std::uint8_t>{0x14, 0xE9}));
    EXPECT_EQ(property(record->get(), u"size"), (std::vector<std::uint8_t>{0xB0, 0x04, 0, 0}));
  }
}

TEST(EtwKernelProviders, ProcessEventsAndAMissingProperty) {
  auto start = etw::kernel_process_start_message({1234, 4, u"\\Device\\HarddiskVolume3\\a.exe"});
  EXPECT_EQ(start.descriptor.Id, 1);
  EXPECT_EQ(start.descriptor.Keyword, etw::kKernelProcessKeywordProcess);
  auto record = etw::LocalEventRecord::make(start);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(property(record->get(), u"ParentProcessID"), (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(property(record->get(), u"ImageName").size(), (std::u16string_view(u"\\Device\\HarddiskVolume3\\a.exe").size() + 1) * 2);

  auto stop = etw::kernel_process_stop_message({1234, 0, std::nullopt});
  EXPECT_EQ(stop.descriptor.Id, 2);
  EXPECT_TRUE(etw::remove_property(stop, u"ProcessID"));
  EXPECT_FALSE(etw::remove_property(stop, u"ProcessID"));
  auto unreadable = etw::LocalEventRecord::make(stop);
  ASSERT_TRUE(unreadable.has_value());
  std::uint32_t size = 0;
  const etw::PropertyDataDescriptor d{u"ProcessID", 0, 0};
  EXPECT_EQ(etw::tdh_get_property_size(unreadable->get(), 0, nullptr, 1, &d, &size), etw::kErrorNotFound);
}

class EtwInjectedFailure : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QUARNEL_ETW_DIR", (scratch_.path() / "etw").string()); }
  static etw::Status start(const char16_t* name) {
    etw::SessionPropertiesBlock block;
    etw::TraceHandle h = 0;
    return etw::start_trace(&h, name, block.get());
  }
  ScratchDir scratch_;
  ScopedEnv env_;
};

TEST_F(EtwInjectedFailure, FailsTheNextStartOfThatNameOnce) {
  etw::inject_start_trace_failure(u"Injected", etw::kErrorNoSystemResources);
  EXPECT_EQ(start(u"Other"), etw::kErrorSuccess);
  EXPECT_EQ(start(u"Injected"), etw::kErrorNoSystemResources);
  EXPECT_FALSE(std::filesystem::exists(etw::session_record_path("Injected")));
  EXPECT_EQ(start(u"Injected"), etw::kErrorSuccess);
  EXPECT_EQ(start(u"Injected"), etw::kErrorAlreadyExists);
}

// ---- process connector datagrams ---------------------------------------------------

struct Datagram {
  std::vector<std::uint8_t> bytes;

  template <typename T>
  void put(T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
  }
  // One netlink message with a process event of `what` and its data words.
  Datagram& event(std::uint32_t what, std::vector<std::int32_t> data, std::uint32_t idx = CN_IDX_PROC) {
    const std::size_t start = bytes.size();
    const auto event_len = static_cast<std::uint16_t>(16 + data.size() * 4);
    put<std::uint32_t>(NLMSG_HDRLEN + 20 + event_len);
    put<std::uint16_t>(NLMSG_DONE);
    put<std::uint16_t>(0);
    put<std::uint32_t>(0);
    put<std::uint32_t>(0);
    put<std::uint32_t>(idx);
    put<std::uint32_t>(CN_VAL_PROC);
    put<std::uint32_t>(0);
    put<std::uint32_t>(0);
    put<std::uint16_t>(event_len);
    put<std::uint16_t>(0);
    put<std::uint32_t>(what);
    put<std::uint32_t>(0);
    put<std::uint64_t>(0);
    for (std::int32_t v : data) put(v);
    while ((bytes.size() - start) % 4 != 0) bytes.push_back(0);
    return *this;
  }
};

std::vector<ProcConnectorEvent> parse(const std::vector<std::uint8_t>& bytes) {
  std::vector<ProcConnectorEvent> out;
  parse_proc_connector_datagram(bytes, [&](const ProcConnectorEvent& e) { out.push_back(e); });
  return out;
}

bool same(const ProcConnectorEvent& a, const ProcConnectorEvent& b) {
  return a.kind == b.kind && a.pid == b.pid && a.parent_pid == b.parent_pid && a.exit_code == b.exit_code;
}

TEST(ProcConnectorDatagram, StartsAndExitsOfProcessesAreTaken) {
  constexpr std::uint32_t kFork = 1, kExec = 2, kExit = 0x8000'0000;
  using K = ProcConnectorEvent::Kind;
  struct Case {
    const char* what;
    Datagram datagram;
    std::vector<ProcConnectorEvent> events;
  };
  const Case cases[] = {
      {"exec of a process", Datagram{}.event(kExec, {300, 300}), {{K::Start, 300, 0, 0}}},
      {"exec reported for a thread", Datagram{}.event(kExec, {301, 300}), {}},
      {"exit with its parent", Datagram{}.event(kExit, {400, 400, 256, 17, 1, 1}), {{K::Exit, 400, 1, 256}}},
      {"exit of an older kernel", Datagram{}.event(kExit, {401, 401, 0, 17}), {{K::Exit, 401, 0, 0}}},
      {"exit of a thread", Datagram{}.event(kExit, {402, 400, 0, 0, 1, 1}), {}},
      {"fork", Datagram{}.event(kFork, {1, 1, 500, 500}), {}},
      {"another connector", Datagram{}.event(kExec, {300, 300}, CN_IDX_PROC + 1), {}},
      {"two messages", Datagram{}.event(kExec, {5, 5}).event(kExit, {6, 6, 0, 0, 1, 1}),
       {{K::Start, 5, 0, 0}, {K::Exit, 6, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse(c.datagram.bytes);
    ASSERT_EQ(got.size(), c.events.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], c.events[i])) << i;
  }
}

TEST(ProcConnectorDatagram, EveryCutOfADatagramIsSafe) {
  const auto bytes = Datagram{}.event(2, {300, 300}).event(0x8000'0000, {6, 6, 0, 0, 1, 1}).bytes;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_LE(parse(cut).size(), 2u) << n;
  }
  // A message that claims more bytes than arrived ends the walk.
  auto lying = bytes;
  const std::uint32_t huge = 0xFFFF'FFF0;
  std::memcpy(lying.data(), &huge, 4);
  EXPECT_TRUE(parse(lying).empty());
}

}  // namespace
}  // namespace quarnel::os
