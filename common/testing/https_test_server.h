// A scripted HTTPS/1.1 server on loopback port 0 for download tests (threat
// feeds): each path answers with a fixed status, content type and body (or
// a sequence of them, one per request, the last repeating), every request is
// recorded (method, path, headers with lower-case names, body), and the
// highest number of requests served at the same time is kept. Bodies can be
// generated (a size and a line pattern) so that a 64 MiB answer is not built
// per request. A reply can also come slowly (in pieces with a pause between
// them), without Content-Length (the end of the body is the end of the
// connection), or cut short (the connection closes before the announced body
// is whole). Header-only: only test executables include it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/testing/tls_test_server.h"

namespace quarnel::common::testing {

class HttpsTestServer final : public TlsTestServer {
 public:
  struct Reply {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::string extra_headers;  // "Location: ...\r\n"
    // When set, the body is `pattern` repeated and cut to this many bytes.
    std::size_t generated_size = 0;
    std::string pattern;
    // Held this long before answering (lets concurrent requests overlap).
    std::chrono::milliseconds delay{0};
    // The body goes out in pieces of this size (0: as it comes), with this
    // pause before each piece after the first.
    std::size_t piece_bytes = 0;
    std::chrono::milliseconds piece_delay{0};
    // No Content-Length header: the body ends where the connection does.
    bool omit_length = false;
    // When set, the connection closes after this many body bytes, whatever
    // Content-Length announced.
    std::optional<std::size_t> cut_after;

    static Reply with(int status, std::string body = {}, std::string type = "text/plain") {
      Reply r;
      r.status = status;
      r.body = std::move(body);
      r.content_type = std::move(type);
      return r;
    }
    Reply& generated(std::size_t size, std::string line) {
      generated_size = size;
      pattern = std::move(line);
      return *this;
    }
    Reply& headers(std::string lines) {
      extra_headers = std::move(lines);
      return *this;
    }
    Reply& in_pieces(std::size_t bytes, std::chrono::milliseconds pause = {}) {
      piece_bytes = bytes;
      piece_delay = pause;
      return *this;
    }
    Reply& without_length() {
      omit_length = true;
      return *this;
    }
    Reply& cut_short(std::size_t after) {
      cut_after = after;
      return *this;
    }
  };
  struct Seen {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit HttpsTestServer(const TestCert& cert, bool ipv6 = false) : TlsTestServer(cert, {"http/1.1"}, ipv6) {
    start();
  }
  ~HttpsTestServer() override { stop(); }

  void set(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(replies);
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int max_concurrent() const { return max_active_.load(); }

 private:
  void serve(SSL* ssl) override {
    std::string data;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > 65536) return;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Seen seen;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    seen.method = request_line.substr(0, sp1);
    seen.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      common::ascii_lowercase_in_place(name);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      seen.headers[name] = value;
    }
    std::size_t request_length = 0;
    if (auto it = seen.headers.find("content-length"); it != seen.headers.end()) request_length = std::stoul(it->second);
    seen.body = data.substr(head_end + 4);
    while (seen.body.size() < request_length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      seen.body.append(buf, static_cast<std::size_t>(n));
    }
    const int now = active_.fetch_add(1) + 1;
    int seen_max = max_active_.load();
    while (now > seen_max && !max_active_.compare_exchange_weak(seen_max, now)) {
    }
    Reply reply;
    reply.status = 404;
    reply.body = "not found";
    {
      std::lock_guard lock(mu_);
      requests_.push_back(seen);
      auto it = routes_.find(seen.path);
      if (it != routes_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
    }
    if (reply.delay.count() > 0) pause(reply.delay);
    const std::size_t size = reply.generated_size != 0 ? reply.generated_size : reply.body.size();
    const std::string length = reply.omit_length ? std::string() : fmt::format("Content-Length: {}\r\n", size);
    const std::string head_out =
        fmt::format("HTTP/1.1 {} Status\r\nContent-Type: {}\r\n{}{}Connection: close\r\n\r\n", reply.status,
                    reply.content_type, length, reply.extra_headers);
    bool ok = write_all(ssl, reinterpret_cast<const std::uint8_t*>(head_out.data()), head_out.size());
    const std::size_t send = std::min(size, reply.cut_after.value_or(size));
    std::string chunk;
    if (reply.generated_size != 0)
      while (chunk.size() < 65536) chunk += reply.pattern;
    std::size_t sent = 0;
    while (ok && sent < send) {
      if (sent > 0 && reply.piece_delay.count() > 0 && !pause(reply.piece_delay)) break;
      std::size_t n = send - sent;
      if (reply.piece_bytes != 0) n = std::min(n, reply.piece_bytes);
      if (reply.generated_size == 0) {
        ok = write_all(ssl, reinterpret_cast<const std::uint8_t*>(reply.body.data()) + sent, n);
      } else {
        n = std::min(n, chunk.size());
        ok = write_all(ssl, reinterpret_cast<const std::uint8_t*>(chunk.data()), n);
      }
      sent += n;
    }
    active_.fetch_sub(1);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Reply>> routes_;
  std::vector<Seen> requests_;
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
};

}  // namespace quarnel::common::testing
