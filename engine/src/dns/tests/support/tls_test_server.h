// The TLS listener under the tests' DoT and DoH upstreams: a loopback TCP
// port (port 0, IPv4 or IPv6), a certificate and key in PEM, an optional
// ALPN preference list, and one thread per connection that runs `serve`
// over the established session with blocking OpenSSL calls. Stopping shuts
// every open connection down, wakes any scripted delay and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quarnel::dns::testing {

class TlsTestServer {
 public:
  TlsTestServer(const TestCert& cert, std::vector<std::string> alpn = {}, bool ipv6 = false);
  virtual ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int handshakes() const { return handshakes_.load(); }

 protected:
  // Starts accepting; called by the derived constructor once it is ready.
  void start();
  // Joins everything; the derived destructor calls it before its members go.
  void stop();
  // Serves one established session; returns when the peer is done.
  virtual void serve(SSL* ssl) = 0;
  // Waits `d` unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const { return stop_.load(); }

  // Blocking helpers over the session.
  static bool read_exact(SSL* ssl, std::uint8_t* p, std::size_t n);
  static bool write_all(SSL* ssl, const std::uint8_t* p, std::size_t n);

 private:
  void accept_loop();

  SSL_CTX* ctx_ = nullptr;
  std::vector<std::uint8_t> alpn_wire_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace quarnel::dns::testing
