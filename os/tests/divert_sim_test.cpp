#include "os/divert_sim.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "os/divert.h"
#include "os/shared_library.h"

namespace quarnel::os {
namespace {

using namespace std::chrono_literals;

// The textbook IPv4 header example (192.168.0.1 to 192.168.0.199, UDP, 115
// bytes): its header checksum is b861.
common::Bytes ipv4_udp_example() {
  common::Bytes p = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8,
                     0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7, 0x30, 0x39, 0x00, 0x35, 0x00, 0x5f, 0x00, 0x00};
  p.resize(0x73, 0x61);
  return p;
}

common::Bytes ipv4_tcp_ack() {
  common::Bytes p = {0x45, 0x00, 0x00, 0x28, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 10, 0, 0, 1, 10, 0, 0, 2,
                     0x04, 0xd2, 0x00, 0x50, 0, 0, 0x03, 0xe8, 0, 0, 0x13, 0x88, 0x50, 0x10, 0x10, 0x00, 0, 0, 0, 0};
  return p;
}

TEST(DivertChecksums, IpHeaderAndTransportSumsAreRealOnes) {
  auto p = ipv4_udp_example();
  ASSERT_TRUE(divert_calc_checksums(p));
  EXPECT_EQ(p[10], 0xb8);
  EXPECT_EQ(p[11], 0x61);
  EXPECT_TRUE(divert_checksums_valid(p));

  auto t = ipv4_tcp_ack();
  EXPECT_FALSE(divert_checksums_valid(t));
  ASSERT_TRUE(divert_calc_checksums(t));
  EXPECT_TRUE(divert_checksums_valid(t));
  t[25] ^= 1;  // a sequence-number bit: only the TCP sum catches it
  EXPECT_FALSE(divert_checksums_valid(t));

  common::Bytes v6(60, 0);
  v6[0] = 0x60, v6[5] = 20, v6[6] = 6, v6[7] = 64, v6[23] = 1, v6[39] = 2, v6[52] = 0x50, v6[53] = 0x14;
  ASSERT_TRUE(divert_calc_checksums(v6));
  EXPECT_TRUE(divert_checksums_valid(v6));

  for (common::Bytes bad : {common::Bytes{}, common::Bytes{0x45, 0}, common::Bytes(20, 0x70)}) {
    EXPECT_FALSE(divert_calc_checksums(bad));
    EXPECT_FALSE(divert_checksums_valid(bad));
  }
}

// The stand-in library, reached exactly as the engine reaches it.
struct Entry {
  std::shared_ptr<SharedLibrary> lib;
  DivertOpenFn open = nullptr;
  DivertRecvFn recv = nullptr;
  DivertSendFn send = nullptr;
  DivertCloseFn close = nullptr;
  DivertCalcChecksumsFn calc = nullptr;
  DivertRecvExFn recv_ex = nullptr;
  DivertSendExFn send_ex = nullptr;
};

Entry load_standin() {
  Entry e;
  e.lib = SharedLibrary::open(std::string(QUARNEL_DIVERT_STANDIN_DIR) + "/libWinDivert.so").value();
  e.open = reinterpret_cast<DivertOpenFn>(e.lib->symbol("WinDivertOpen").value());
  e.recv = reinterpret_cast<DivertRecvFn>(e.lib->symbol("WinDivertRecv").value());
  e.send = reinterpret_cast<DivertSendFn>(e.lib->symbol("WinDivertSend").value());
  e.close = reinterpret_cast<DivertCloseFn>(e.lib->symbol("WinDivertClose").value());
  e.calc = reinterpret_cast<DivertCalcChecksumsFn>(e.lib->symbol("WinDivertHelperCalcChecksums").value());
  e.recv_ex = reinterpret_cast<DivertRecvExFn>(e.lib->symbol("WinDivertRecvEx").value());
  e.send_ex = reinterpret_cast<DivertSendExFn>(e.lib->symbol("WinDivertSendEx").value());
  return e;
}

class DivertDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { dev.reset(); }
  void TearDown() override { dev.reset(); }
  DivertDevice& dev = DivertDevice::instance();
  Entry lib = load_standin();
};

TEST_F(DivertDeviceTest, PacketsTravelThroughTheLibraryAndAreReadBack) {
  void* h = lib.open("tcp", kDivertLayerNetwork, 1000, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(dev.opens().size(), 1u);
  EXPECT_EQ(dev.opens()[0].filter, "tcp");
  EXPECT_EQ(dev.opens()[0].priority, 1000);

  DivertAddress a;
  a.set(DivertAddress::kOutbound, true);
  auto pkt = ipv4_tcp_ack();
  dev.inject(pkt, a);
  auto other = ipv4_udp_example();
  dev.inject(other, {});

  std::vector<std::uint8_t> buf(kDivertMaxPacket);
  std::uint32_t n = 0;
  DivertAddress got;
  ASSERT_TRUE(lib.recv(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &n, &got));
  EXPECT_EQ(common::Bytes(buf.begin(), buf.begin() + n), pkt);
  EXPECT_TRUE(got.outbound());
  ASSERT_TRUE(lib.recv(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &n, &got));

  // Send the first back unchanged, and a reset built by the program.
  std::uint32_t sent = 0;
  ASSERT_TRUE(lib.send(h, pkt.data(), static_cast<std::uint32_t>(pkt.size()), &sent, &a));
  EXPECT_EQ(sent, pkt.size());
  auto rst = ipv4_tcp_ack();
  rst[33] = 0x04;
  DivertAddress ra;
  ASSERT_TRUE(lib.calc(rst.data(), static_cast<std::uint32_t>(rst.size()), &ra, 0));
  ASSERT_TRUE(lib.send(h, rst.data(), static_cast<std::uint32_t>(rst.size()), &sent, &ra));

  auto out = dev.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, DivertSendKind::Reinjected);
  EXPECT_FALSE(out[0].checksums_valid);  // injected without sums, passed on byte for byte
  EXPECT_EQ(out[1].kind, DivertSendKind::Injected);
  EXPECT_TRUE(out[1].checksums_valid);
  auto dropped = dev.dropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].data, other);
  EXPECT_TRUE(lib.close(h));
}

// A burst arrives in order with its one address, and without records the
// buffers of received packets carry later bursts: a reused buffer must hold
// exactly the later packet's bytes, shorter or longer than before.
TEST_F(DivertDeviceTest, BurstsArriveInOrderAndReusedBuffersCarryExactBytes) {
  for (const bool recording : {true, false}) {
    SCOPED_TRACE(recording ? "recording" : "counters only");
    dev.reset();
    dev.set_recording(recording);
    void* h = lib.open("tcp", kDivertLayerNetwork, 0, 0);
    ASSERT_NE(h, nullptr);
    auto longer = ipv4_udp_example();
    auto shorter = ipv4_tcp_ack();
    std::vector<std::uint8_t> buf(kDivertMaxPacket);
    DivertAddress a;
    a.set(DivertAddress::kOutbound, true);
    a.timestamp = 7;
    const std::vector<std::vector<common::Bytes>> bursts = {
        {longer, shorter, longer}, {shorter, longer, shorter}, {longer}};
    std::uint64_t total = 0;
    for (const auto& burst : bursts) {
      dev.inject_batch(burst, a);
      for (const auto& want : burst) {
        std::uint32_t n = 0;
        DivertAddress got;
        ASSERT_TRUE(lib.recv(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &n, &got));
        EXPECT_EQ(common::Bytes(buf.begin(), buf.begin() + n), want);
        EXPECT_TRUE(got.outbound());
        EXPECT_EQ(got.timestamp, a.timestamp);
      }
      total += burst.size();
      a.timestamp += 1;
    }
    const auto c = dev.counters();
    EXPECT_EQ(c.injected, total);
    EXPECT_EQ(c.delivered, total);
    EXPECT_EQ(dev.delivered().size(), recording ? total : 0u);
    // An empty burst queues nothing and wakes nobody.
    dev.inject_batch({}, a);
    EXPECT_EQ(dev.counters().injected, total);
    EXPECT_TRUE(lib.close(h));
  }
}

// A batch receive returns the waiting packets back to back with one record
// each, as many as the buffer and the records allow; a packet that cannot be
// told apart by its IP length ends a batch, and a failure is reported by the
// receive that meets it first.
TEST_F(DivertDeviceTest, BatchReceiveReturnsWaitingPacketsBackToBack) {
  void* h = lib.open("true", kDivertLayerNetwork, 0, 0);
  ASSERT_NE(h, nullptr);
  const auto udp = ipv4_udp_example();  // 115 bytes, as its header says
  const auto ack = ipv4_tcp_ack();      // 40 bytes
  const common::Bytes junk = {0x00, 0x01, 0x02};
  DivertAddress a;
  for (const auto* p : {&udp, &ack, &junk, &ack, &udp}) {
    a.timestamp += 1;
    dev.inject(*p, a);
  }
  dev.inject_recv_failure(kDivertErrNoData);

  std::vector<std::uint8_t> buf(kDivertMaxPacket);
  std::array<DivertAddress, 8> addrs{};
  auto batch = [&](std::uint32_t buf_len, std::uint32_t records, std::uint32_t& n) {
    std::uint32_t addr_len = records * static_cast<std::uint32_t>(sizeof(DivertAddress));
    n = 0;
    if (!lib.recv_ex(h, buf.data(), buf_len, &n, 0, addrs.data(), &addr_len, nullptr)) return -1;
    return static_cast<int>(addr_len / sizeof(DivertAddress));
  };
  std::uint32_t n = 0;
  // The junk packet can only close a batch.
  ASSERT_EQ(batch(static_cast<std::uint32_t>(buf.size()), 8, n), 3);
  common::Bytes want = udp;
  want.insert(want.end(), ack.begin(), ack.end());
  want.insert(want.end(), junk.begin(), junk.end());
  EXPECT_EQ(common::Bytes(buf.begin(), buf.begin() + n), want);
  EXPECT_EQ(addrs[0].timestamp, 1);
  EXPECT_EQ(addrs[2].timestamp, 3);
  // A buffer too small for the second packet returns the first alone.
  ASSERT_EQ(batch(static_cast<std::uint32_t>(ack.size() + 10), 8, n), 1);
  EXPECT_EQ(n, ack.size());
  // One record: one packet.
  ASSERT_EQ(batch(static_cast<std::uint32_t>(buf.size()), 1, n), 1);
  EXPECT_EQ(n, udp.size());
  // The failure queued after them.
  EXPECT_EQ(batch(static_cast<std::uint32_t>(buf.size()), 8, n), -1);
  EXPECT_EQ(divert_last_error(), kDivertErrNoData);
  // Room for no record at all is refused.
  EXPECT_EQ(batch(static_cast<std::uint32_t>(buf.size()), 0, n), -1);
  EXPECT_EQ(divert_last_error(), kDivertErrInvalidParameter);
  EXPECT_EQ(dev.counters().delivered, 5u);
  EXPECT_EQ(dev.delivered().size(), 5u);
  EXPECT_TRUE(lib.close(h));
}

// While receives are held, a receive waits even with packets queued, as a
// stalled receiver would; the release hands it the whole backlog in order,
// and closing the handle still ends a held receive.
TEST_F(DivertDeviceTest, HeldReceivesWaitWhileABacklogQueuesAndReleaseDeliversIt) {
  void* h = lib.open("tcp", kDivertLayerNetwork, 0, 0);
  ASSERT_NE(h, nullptr);
  dev.hold_receives(true);
  const std::vector<common::Bytes> burst = {ipv4_udp_example(), ipv4_tcp_ack(), ipv4_udp_example()};
  DivertAddress a;
  dev.inject_batch(burst, a);

  std::atomic<int> received{-1};
  std::vector<std::uint8_t> buf(kDivertMaxPacket);
  std::array<DivertAddress, 8> addrs{};
  std::uint32_t n = 0;
  std::thread receiver([&] {
    std::uint32_t addr_len = static_cast<std::uint32_t>(addrs.size() * sizeof(DivertAddress));
    const bool ok = lib.recv_ex(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &n, 0, addrs.data(), &addr_len,
                                nullptr);
    received = ok ? static_cast<int>(addr_len / sizeof(DivertAddress)) : 0;
  });
  // Held: the receive is still waiting after the packets were queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(received.load(), -1);
  EXPECT_EQ(dev.counters().delivered, 0u);
  dev.hold_receives(false);
  receiver.join();
  ASSERT_EQ(received.load(), 3);
  common::Bytes want;
  for (const auto& p : burst) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(common::Bytes(buf.begin(), buf.begin() + n), want);

  // A held receive ends when its handle is closed, though a packet waits.
  dev.hold_receives(true);
  dev.inject(ipv4_tcp_ack(), a);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lib.close(h);
  });
  std::uint32_t one = 0;
  DivertAddress got;
  EXPECT_FALSE(lib.recv(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &one, &got));
  EXPECT_EQ(divert_last_error(), kDivertErrOperationAborted);
  closer.join();
}

// Each handle's queue holds at most its length and size limits (the
// driver's by default) and keeps a packet at most its time limit: what does
// not fit is dropped at injection, what waited too long before a receive,
// and the device counts both; the packets it kept arrive in order, and a
// receive after an expiry meets the next packet, not the stale ones.
TEST_F(DivertDeviceTest, BoundedQueueDropsAndCountsWhatExceedsItsLimits) {
  const DivertQueueLimits driver;
  EXPECT_EQ(driver.length, 4096u);
  EXPECT_EQ(driver.size, 4u << 20);
  EXPECT_EQ(driver.time, std::chrono::milliseconds(2000));
  const auto ack = ipv4_tcp_ack();      // 40 bytes
  const auto udp = ipv4_udp_example();  // 115 bytes
  std::vector<std::uint8_t> buf(kDivertMaxPacket);
  auto recv_stamp = [&](void* h) {
    std::uint32_t n = 0;
    DivertAddress got;
    EXPECT_TRUE(lib.recv(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &n, &got));
    return got.timestamp;
  };
  auto stamped = [](std::int64_t t) {
    DivertAddress a;
    a.timestamp = t;
    return a;
  };

  struct Case {
    const char* name;
    DivertQueueLimits limits;
    std::size_t kept;  // of 6 packets of 40 bytes, one at a time and as a burst
  };
  const Case cases[] = {
      {"the driver's defaults", {}, 6},
      {"length", {4, std::chrono::milliseconds(2000), std::size_t{4} << 20}, 4},
      {"size", {4096, std::chrono::milliseconds(2000), 3 * 40 + 39}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool burst : {false, true}) {
      SCOPED_TRACE(burst ? "a burst" : "one at a time");
      dev.reset();
      dev.set_queue_limits(c.limits);
      void* h = lib.open("tcp", kDivertLayerNetwork, 0, 0);
      ASSERT_NE(h, nullptr);
      if (burst) {
        dev.inject_batch(std::vector<common::Bytes>(6, ack), stamped(1));
      } else {
        for (std::int64_t t = 1; t <= 6; ++t) dev.inject(ack, stamped(t));
      }
      auto counted = dev.counters();
      EXPECT_EQ(counted.injected, 6u);
      EXPECT_EQ(counted.queue_full, 6 - c.kept);
      // The first packets were kept, in order; once taken, room is made again.
      for (std::size_t i = 1; i <= c.kept; ++i) EXPECT_EQ(recv_stamp(h), burst ? 1 : static_cast<std::int64_t>(i));
      dev.inject(udp, stamped(9));
      EXPECT_EQ(recv_stamp(h), 9);
      counted = dev.counters();
      EXPECT_EQ(counted.delivered, c.kept + 1);
      EXPECT_EQ(counted.queue_full, 6 - c.kept);
      EXPECT_EQ(counted.queue_expired, 0u);
      EXPECT_TRUE(lib.close(h));
    }
  }

  // Waiting past the time limit: both stale packets go uncounted as
  // delivered, and a receive takes the fresh one behind them.
  dev.reset();
  dev.set_queue_limits({4096, std::chrono::milliseconds(100), std::size_t{4} << 20});
  void* h = lib.open("tcp", kDivertLayerNetwork, 0, 0);
  ASSERT_NE(h, nullptr);
  dev.inject_batch(std::vector<common::Bytes>{ack, udp}, stamped(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  dev.inject(ack, stamped(2));
  EXPECT_EQ(dev.counters().queue_expired, 2u);
  EXPECT_EQ(recv_stamp(h), 2);
  // Held past the limit and then released, a queued packet is dropped
  // before the receive sees it; the receive waits for the next.
  dev.hold_receives(true);
  dev.inject(udp, stamped(3));
  std::atomic<std::int64_t> got{0};
  std::thread receiver([&] { got = recv_stamp(h); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  dev.hold_receives(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 0);
  dev.inject(ack, stamped(4));
  receiver.join();
  EXPECT_EQ(got.load(), 4);
  const auto c = dev.counters();
  EXPECT_EQ(c.injected, 5u);
  EXPECT_EQ(c.queue_expired, 3u);
  EXPECT_EQ(c.delivered, 2u);
  EXPECT_EQ(c.queue_full, 0u);
  // reset() puts the driver's limits back.
  dev.reset();
  EXPECT_EQ(dev.queue_limits().time, std::chrono::milliseconds(2000));
  EXPECT_TRUE(lib.close(h));
}

// The receive probe sees every packet a receive takes, with its address.
TEST_F(DivertDeviceTest, ReceiveProbeSeesEveryPacketTaken) {
  void* h = lib.open("tcp", kDivertLayerNetwork, 0, 0);
  ASSERT_NE(h, nullptr);
  std::vector<std::int64_t> seen;
  dev.set_receive_probe([&](const DivertAddress& a) { seen.push_back(a.timestamp); });
  DivertAddress a;
  a.timestamp = 5;
  dev.inject_batch(std::vector<common::Bytes>{ipv4_tcp_ack(), ipv4_udp_example()}, a);
  std::vector<std::uint8_t> buf(kDivertMaxPacket);
  std::array<DivertAddress, 8> addrs{};
  std::uint32_t n = 0;
  std::uint32_t addr_len = static_cast<std::uint32_t>(addrs.size() * sizeof(DivertAddress));
  ASSERT_TRUE(lib.recv_ex(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &n, 0, addrs.data(), &addr_len,
                          nullptr));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{5, 5}));
  dev.set_receive_probe({});
  dev.inject(ipv4_tcp_ack(), a);
  ASSERT_TRUE(lib.recv(h, buf.data(), static_cast<std::uint32_t>(buf.size()), &n, &a));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(lib.close(h));
}

// Packets laid back to back with one address record each, as a batch send
// takes them.
struct SendBatchBytes {
  std::vector<std::uint8_t> bytes;
  std::vector<DivertAddress> addresses;
  void add(const common::Bytes& p, std::int64_t stamp) {
    bytes.insert(bytes.end(), p.begin(), p.end());
    DivertAddress a;
    a.timestamp = stamp;
    addresses.push_back(a);
  }
  std::uint32_t addr_len() const { return static_cast<std::uint32_t>(addresses.size() * sizeof(DivertAddress)); }
};

// A batch send splits the bytes by each packet's IP length and sends them in
// order with their own records, in one call that counts as one; a packet
// that cannot be told apart can only close a batch; malformed calls are
// refused whole.
TEST_F(DivertDeviceTest, BatchSendSplitsByIpLengthAndSendsInOrder) {
  void* h = lib.open("true", 0, 0, 0);
  ASSERT_NE(h, nullptr);
  const auto udp = ipv4_udp_example();
  const auto ack = ipv4_tcp_ack();
  const common::Bytes junk = {0x00, 0x01, 0x02};
  SendBatchBytes b;
  b.add(udp, 1);
  b.add(ack, 2);
  b.add(udp, 3);
  b.add(junk, 4);  // last: takes what is left
  std::uint32_t sent = 0;
  ASSERT_TRUE(lib.send_ex(h, b.bytes.data(), static_cast<std::uint32_t>(b.bytes.size()), &sent, 0,
                          b.addresses.data(), b.addr_len(), nullptr));
  EXPECT_EQ(sent, b.bytes.size());
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 4u);
  const common::Bytes* want[] = {&udp, &ack, &udp, &junk};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i].data, *want[i]) << i;
    EXPECT_EQ(out[i].address.timestamp, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(dev.counters().sent, 4u);
  EXPECT_EQ(dev.counters().send_calls, 1u);

  // The junk packet anywhere but last cannot be told apart: the packets
  // before it leave, the call fails there.
  SendBatchBytes bad;
  bad.add(ack, 5);
  bad.add(junk, 6);
  bad.add(ack, 7);
  ASSERT_FALSE(lib.send_ex(h, bad.bytes.data(), static_cast<std::uint32_t>(bad.bytes.size()), &sent, 0,
                           bad.addresses.data(), bad.addr_len(), nullptr));
  EXPECT_EQ(divert_last_error(), kDivertErrInvalidParameter);
  EXPECT_EQ(sent, ack.size());
  EXPECT_EQ(dev.counters().sent, 5u);
  EXPECT_EQ(dev.counters().send_failed, 2u);

  struct Refused {
    const char* name;
    std::uint32_t addr_len;
    std::uint64_t flags;
  };
  const Refused refused[] = {
      {"no record", 0, 0},
      {"a record cut short", static_cast<std::uint32_t>(sizeof(DivertAddress)) + 4, 0},
      {"more than 255 records", 256 * static_cast<std::uint32_t>(sizeof(DivertAddress)), 0},
      {"flags", static_cast<std::uint32_t>(sizeof(DivertAddress)), 1},
  };
  std::vector<DivertAddress> many(256);
  for (const auto& r : refused) {
    sent = 99;
    EXPECT_FALSE(lib.send_ex(h, udp.data(), static_cast<std::uint32_t>(udp.size()), &sent, r.flags, many.data(),
                             r.addr_len, nullptr))
        << r.name;
    EXPECT_EQ(divert_last_error(), kDivertErrInvalidParameter) << r.name;
    EXPECT_EQ(sent, 0u) << r.name;
  }
  EXPECT_EQ(dev.counters().sent, 5u);

  // A closed handle sends nothing of the batch.
  ASSERT_TRUE(lib.close(h));
  EXPECT_FALSE(lib.send_ex(h, b.bytes.data(), static_cast<std::uint32_t>(b.bytes.size()), &sent, 0,
                           b.addresses.data(), b.addr_len(), nullptr));
  EXPECT_EQ(divert_last_error(), kDivertErrInvalidHandle);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(dev.counters().send_failed, 6u);
}

// A scripted send failure hits the n-th packet from now, once, in a single
// or a batch send: a batch sends what comes before it and tells how much.
TEST_F(DivertDeviceTest, ScriptedSendFailureStopsABatchPartWay) {
  void* h = lib.open("true", 0, 0, 0);
  ASSERT_NE(h, nullptr);
  const auto udp = ipv4_udp_example();
  const auto ack = ipv4_tcp_ack();
  std::uint32_t sent = 0;
  DivertAddress a;

  dev.fail_send(0, 31);
  EXPECT_FALSE(lib.send(h, ack.data(), static_cast<std::uint32_t>(ack.size()), &sent, &a));
  EXPECT_EQ(divert_last_error(), 31u);
  EXPECT_TRUE(lib.send(h, ack.data(), static_cast<std::uint32_t>(ack.size()), &sent, &a));  // once only

  SendBatchBytes b;
  b.add(udp, 1);
  b.add(ack, 2);
  b.add(udp, 3);
  b.add(ack, 4);
  dev.fail_send(2, 1'234);  // the third packet of the batch
  ASSERT_FALSE(lib.send_ex(h, b.bytes.data(), static_cast<std::uint32_t>(b.bytes.size()), &sent, 0,
                           b.addresses.data(), b.addr_len(), nullptr));
  EXPECT_EQ(divert_last_error(), 1'234u);
  EXPECT_EQ(sent, udp.size() + ack.size());
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].address.timestamp, 1);
  EXPECT_EQ(out[2].address.timestamp, 2);
  const auto c = dev.counters();
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.send_failed, 3u);  // the single one, and the batch's third and fourth
  EXPECT_TRUE(lib.close(h));
}

TEST_F(DivertDeviceTest, FailuresCarryTheirCodes) {
  dev.fail_opens(kDivertErrAccessDenied);
  EXPECT_EQ(lib.open("true", 0, 0, 0), nullptr);
  EXPECT_EQ(divert_last_error(), kDivertErrAccessDenied);
  dev.clear_open_failure();

  void* h = lib.open("true", 0, 0, 0);
  ASSERT_NE(h, nullptr);
  std::vector<std::uint8_t> buf(kDivertMaxPacket);
  std::uint32_t n = 0;
  DivertAddress a;
  dev.inject_oversized({});
  dev.inject_recv_failure(31);
  dev.inject(ipv4_udp_example(), {});
  EXPECT_FALSE(lib.recv(h, buf.data(), 65'536, &n, &a));
  EXPECT_EQ(divert_last_error(), kDivertErrInsufficientBuffer);
  EXPECT_FALSE(lib.recv(h, buf.data(), 65'536, &n, &a));
  EXPECT_EQ(divert_last_error(), 31u);
  EXPECT_FALSE(lib.recv(h, buf.data(), 10, &n, &a));  // a buffer too small for the packet
  EXPECT_EQ(divert_last_error(), kDivertErrInsufficientBuffer);

  // Close wakes a blocked receive with 995; later calls see 232 and 6.
  std::uint32_t woken = 0;
  std::thread t([&] {
    std::uint32_t m = 0;
    DivertAddress b;
    if (!lib.recv(h, buf.data(), 65'536, &m, &b)) woken = divert_last_error();
  });
  ASSERT_TRUE(lib.close(h));
  t.join();
  EXPECT_TRUE(woken == kDivertErrOperationAborted || woken == kDivertErrNoData) << woken;
  EXPECT_FALSE(lib.recv(h, buf.data(), 65'536, &n, &a));
  EXPECT_EQ(divert_last_error(), kDivertErrNoData);
  auto p = ipv4_udp_example();
  EXPECT_FALSE(lib.send(h, p.data(), static_cast<std::uint32_t>(p.size()), &n, &a));
  EXPECT_EQ(divert_last_error(), kDivertErrInvalidHandle);
  EXPECT_EQ(dev.counters().send_failed, 1u);
  EXPECT_FALSE(lib.close(h));
}

TEST_F(DivertDeviceTest, SniffHandlesReceiveButCannotSend) {
  void* h = lib.open("true", 0, -1, kDivertFlagSniff | kDivertFlagRecvOnly);
  ASSERT_NE(h, nullptr);
  auto p = ipv4_udp_example();
  dev.inject(p, {});
  std::vector<std::uint8_t> buf(kDivertMaxPacket);
  std::uint32_t n = 0;
  DivertAddress a;
  ASSERT_TRUE(lib.recv(h, buf.data(), 65'536, &n, &a));
  EXPECT_FALSE(lib.send(h, p.data(), static_cast<std::uint32_t>(p.size()), &n, &a));
  EXPECT_TRUE(lib.close(h));
}

TEST(DivertStandin, DefectiveBuildLacksItsSymbol) {
  auto lib = SharedLibrary::open(std::string(QUARNEL_DIVERT_STANDIN_DIR) + "/libWinDivert-nosend.so").value();
  EXPECT_TRUE(lib->symbol("WinDivertOpen").has_value());
  EXPECT_FALSE(lib->symbol("WinDivertSend").has_value());
  auto older = SharedLibrary::open(std::string(QUARNEL_DIVERT_STANDIN_DIR) + "/libWinDivert-nosendex.so").value();
  EXPECT_TRUE(older->symbol("WinDivertSend").has_value());
  EXPECT_TRUE(older->symbol("WinDivertRecvEx").has_value());
  EXPECT_FALSE(older->symbol("WinDivertSendEx").has_value());
  // Only the entry points are exported.
  EXPECT_FALSE(lib->symbol("device").has_value());
  EXPECT_FALSE(SharedLibrary::open("/nonexistent/libWinDivert.so").has_value());
}

}  // namespace
}  // namespace quarnel::os
