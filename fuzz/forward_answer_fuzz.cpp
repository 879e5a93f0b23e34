// Fuzz target: what a SIEM collector or a webhook receiver answers. Each input
// is answered twice by a receiver on loopback: as the body of a "200 OK" to an
// Elastic bulk request (the item-error count the forwarder reads from it), and
// as the whole answer, status line and headers included, to a webhook post.
// Checks that no answer reads out of bounds or holds a sender.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "monitors/forward_endpoint.h"
#include "monitors/siem_forwarder.h"
#include "monitors/tests/forward_peers.h"
#include "wire/packet_event.h"

namespace {

using namespace quarnel;

// Answers each connection with the answer last set once it has read the
// request (headers and a Content-Length body), then closes it. Setting an
// answer drops one no connection took, so each post gets its own.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      std::abort();
    port_ = ntohs(at.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }
  std::uint16_t port() const { return port_; }
  void answer_next(std::string answer) {
    std::lock_guard lock(mutex_);
    answers_.clear();
    answers_.push_back(std::move(answer));
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      read_request(client);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        if (!answers_.empty()) {
          answer = std::move(answers_.front());
          answers_.pop_front();
        }
      }
      for (std::size_t at = 0; at < answer.size();) {
        const ssize_t n = ::send(client, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }
  static void read_request(int client) {
    timeval limit{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (want != std::string::npos) continue;
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t body = 0;
      for (std::string_view name : {"Content-Length: ", "content-length: "})
        if (const auto at = in.find(name); at != std::string::npos && at < end)
          body = std::strtoull(in.c_str() + at + name.size(), nullptr, 10);
      want = end + 4 + body;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Receiver receiver;
  // The receiver's name resolves to 127.0.0.1, which the address screen lets
  // through (nothing else internal), as in the forwarders' tests.
  static const monitors::ForwardNet net = monitors::testing::loopback_net({"receiver.test"});
  static const std::string url = "http://receiver.test:" + std::to_string(receiver.port());
  static const wire::SharedPacketEvent event = monitors::testing::shared(monitors::testing::flow_event());
  if (size > (std::size_t{1} << 16)) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  receiver.answer_next("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                 "\r\nConnection: close\r\n\r\n" + std::string(bytes));
  const monitors::SiemDestination siem{"elastic_ecs", url, "", "", 1};
  const wire::SharedPacketEvent batch[] = {event};
  (void)monitors::transmit_http_batch(siem, monitors::SiemFormat::ElasticEcs, batch, net);

  receiver.answer_next(std::string(bytes));
  // Whether it counts as delivered is the HTTP client's reading of the status
  // line (libcurl reads some malformed ones as 200), so only the reading is
  // checked here, not the verdict.
  (void)monitors::post_webhook(url + "/hook", "", "[]", net);
  return 0;
}
