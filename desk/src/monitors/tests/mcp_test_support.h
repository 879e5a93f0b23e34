// Raw HTTP exchanges with the local API over loopback: the request is sent
// byte for byte as the test wrote it and the whole answer is read until the
// server closes, so status lines, headers and bodies can be compared exactly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
#include <vector>

#include "common/unique_fd.h"

namespace quarnel::monitors::testing {

inline common::UniqueFd connect_loopback(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return common::UniqueFd();
  return fd;
}

inline bool send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes (or `timeout` passes).
inline std::string read_until_closed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct RawReply {
  std::string raw;
  int status = 0;
  std::string head;
  std::string body;
};

inline RawReply parse_reply(std::string raw) {
  RawReply r;
  r.raw = std::move(raw);
  const auto end = r.raw.find("\r\n\r\n");
  if (r.raw.size() >= 12 && r.raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.raw.substr(9, 3));
  if (end != std::string::npos) {
    r.head = r.raw.substr(0, end);
    r.body = r.raw.substr(end + 4);
  }
  return r;
}

// One request, sent whole, and its answer.
inline RawReply http_exchange(std::uint16_t port, std::string_view request) {
  auto fd = connect_loopback(port);
  if (!fd.valid()) return {};
  send_text(fd.get(), request);
  return parse_reply(read_until_closed(fd.get()));
}

// A request with the usual framing: method, target, the bearer header when
// a token is given, any extra header lines, a Content-Length and the body.
inline std::string request_text(std::string_view method, std::string_view target,
                                std::optional<std::string_view> token, std::string_view body = {},
                                std::string_view extra_headers = {}) {
  std::string out(method);
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) {
    out += "Authorization: Bearer ";
    out += *token;
    out += "\r\n";
  }
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Clients that crowd a local server without ever finishing a request:
// `slow` of them send one byte of a request head a second, `one_byte` send
// one byte and then hold. Each reconnects (and starts over) as soon as the
// server closes it, so the server stays as full as these clients can make it.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, std::size_t slow, std::size_t one_byte) : port_(port) {
    for (std::size_t i = 0; i < slow + one_byte; ++i) clients_.push_back({common::UniqueFd(), i < slow, 0});
    for (auto& c : clients_) open(c);
    thread_ = std::thread([this] { run(); });
  }
  ~IdleCrowd() {
    stop_ = true;
    thread_.join();
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;
  // How often the server closed one of these clients (each then reconnected).
  std::uint64_t closed_by_server() const { return closed_.load(); }
  std::size_t open_now() const { return open_.load(); }

 private:
  static constexpr std::string_view kHead = "GET /v1/status HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  struct Client {
    common::UniqueFd fd;
    bool slow;
    std::size_t sent;
  };
  void open(Client& c) {
    c.fd = connect_loopback(port_);
    c.sent = 0;
    if (c.fd.valid() && ::send(c.fd.get(), kHead.data(), 1, MSG_NOSIGNAL) == 1) c.sent = 1;
  }
  void run() {
    auto next_drip = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop_) {
      std::size_t open_count = 0;
      for (auto& c : clients_) {
        bool closed = !c.fd.valid();
        if (!closed) {
          pollfd p{c.fd.get(), POLLIN, 0};
          char sink[512];
          if (::poll(&p, 1, 0) > 0 && ::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT) <= 0) closed = true;
        }
        if (closed) {
          closed_.fetch_add(1);
          open(c);
        }
        if (c.fd.valid()) ++open_count;
      }
      open_ = open_count;
      if (std::chrono::steady_clock::now() >= next_drip) {
        next_drip += std::chrono::seconds(1);
        for (auto& c : clients_)
          if (c.slow && c.fd.valid() && c.sent < kHead.size() &&
              ::send(c.fd.get(), kHead.data() + c.sent, 1, MSG_NOSIGNAL) == 1)
            ++c.sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::uint16_t port_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

}  // namespace quarnel::monitors::testing
