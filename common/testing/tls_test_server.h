// The TLS listener under the tests' DoT and DoH upstreams and feed servers: a loopback TCP
// port (port 0, IPv4 or IPv6), a certificate and key in PEM, an optional
// ALPN preference list, and one thread per connection that runs `serve`
// over the established session with blocking OpenSSL calls. Stopping shuts
// every open connection down, wakes any scripted delay and joins the threads.
// Header-only: only test executables include it (they link OpenSSL).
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "common/testing/test_ca.h"

namespace quarnel::common::testing {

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

namespace tls_server_detail {

inline int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  auto* prefs = static_cast<std::vector<std::uint8_t>*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, prefs->data(), static_cast<unsigned>(prefs->size()), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace tls_server_detail

inline TlsTestServer::TlsTestServer(const TestCert& cert, std::vector<std::string> alpn, bool ipv6) {
  // OpenSSL writes with write(2): a peer that went away must not kill the
  // test program.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  BIO* bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x || !key || SSL_CTX_use_certificate(ctx_, x) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
    throw std::runtime_error("test TLS server: certificate or key");
  X509_free(x);
  EVP_PKEY_free(key);
  for (const auto& p : alpn) {
    alpn_wire_.push_back(static_cast<std::uint8_t>(p.size()));
    alpn_wire_.insert(alpn_wire_.end(), p.begin(), p.end());
  }
  if (!alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx_, tls_server_detail::select_alpn, &alpn_wire_);

  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test TLS server: listen");
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

inline TlsTestServer::~TlsTestServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

inline void TlsTestServer::start() { acceptor_ = std::thread([this] { accept_loop(); }); }

inline void TlsTestServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

inline bool TlsTestServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

inline void TlsTestServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    if (stop_) {
      ::close(fd);
      break;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        handshakes_.fetch_add(1);
        serve(ssl);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      std::lock_guard inner(mu_);
      open_fds_.erase(fd);
      ::close(fd);
    });
  }
}

inline bool TlsTestServer::read_exact(SSL* ssl, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool TlsTestServer::write_all(SSL* ssl, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    int r = SSL_write(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace quarnel::common::testing
