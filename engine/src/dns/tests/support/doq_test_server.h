// A DNS-over-QUIC upstream for the tests (RFC 9250 over ngtcp2's server side
// and GnuTLS, on a loopback UDP port chosen by the system), answering from
// a TestZone with the certificate it is given. One thread runs the socket,
// every connection and their timers.
//
// Scripted misbehaviour: withhold the handshake (read and count the
// clients' Initial packets, never answer), close connections that stay idle
// (a short offered idle time-out), grant the first connections no stream
// and close them a little after their handshake, reset every query's
// stream, or answer with bytes of the test's choosing (one byte, a wrong
// length prefix, more than 65,535 bytes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/test_ca.h"
#include "dns/message.h"
#include "test_zone.h"

namespace quarnel::dns::testing {

using common::testing::TestCa;
using common::testing::TestCert;

struct DoqBehaviour {
  bool withhold_handshake = false;
  // Only the first `silent_attempts` connection attempts go unanswered.
  int silent_attempts = 0;
  std::chrono::milliseconds idle_timeout{30000};
  std::uint64_t max_streams_bidi = 100;
  // The first `streamless_connections` connections allow no stream and are
  // closed by the server `close_after` after their handshake.
  int streamless_connections = 0;
  std::chrono::milliseconds close_after{100};
  bool reset_streams = false;
  // The bytes sent on the stream (then its end) instead of the framed zone
  // answer; gets the query message as received (without its prefix).
  std::function<Bytes(std::span<const std::uint8_t> query)> reply{};
  std::vector<std::string> alpn = {"doq"};
};

class DoqTestServer {
 public:
  DoqTestServer(const TestZone& zone, const TestCert& cert, DoqBehaviour behaviour = {}, bool ipv6 = false);
  ~DoqTestServer();
  DoqTestServer(const DoqTestServer&) = delete;
  DoqTestServer& operator=(const DoqTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connection attempts: distinct client Initial packets' connection IDs,
  // with the time each was first seen.
  int attempts() const;
  std::vector<std::chrono::steady_clock::time_point> attempt_times() const;
  int handshakes() const { return handshakes_.load(); }
  int queries() const { return queries_.load(); }
  // Every query message received, as it came (without the length prefix).
  std::vector<Bytes> received() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<int> queries_{0};
};

// A framed DoQ message: two-byte length, then the bytes.
Bytes doq_frame(std::span<const std::uint8_t> message);

}  // namespace quarnel::dns::testing
