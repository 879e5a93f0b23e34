// A scripted pipe server for the client's tests: it owns one pipe name in a
// private pipe directory and runs a session function for each connection,
// one connection at a time, so a test states exactly what the firewall says.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "os/paths.h"
#include "os/pipe.h"
#include "wire/control_frame.h"

namespace quarnel::transport::testing {

class FakePipeServer {
 public:
  using Session = std::function<void(os::PipeStream&)>;

  FakePipeServer(std::string_view role, Session session, int backlog = 64) : session_(std::move(session)) {
    os::PipeListenerOptions options;
    options.backlog = backlog;
    auto bound = os::PipeListener::bind(os::pipe_path(role), options);
    if (!bound) throw std::runtime_error("bind: " + bound.error().error.message);
    listener_.emplace(std::move(*bound));
    thread_ = std::thread([this] {
      for (;;) {
        auto client = listener_->accept();
        if (!client) return;
        ++connections_;
        if (session_) session_(*client);
      }
    });
  }
  FakePipeServer(const FakePipeServer&) = delete;
  FakePipeServer& operator=(const FakePipeServer&) = delete;
  ~FakePipeServer() {
    listener_->shutdown();
    thread_.join();
  }

  int connections() const { return connections_.load(); }

 private:
  Session session_;
  std::optional<os::PipeListener> listener_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// One request off the stream (nullopt at its end or on a bad frame).
inline std::optional<wire::ClientMsg> next_request(os::PipeStream& s) {
  auto msg = wire::read_client_frame(s);
  if (!msg || !*msg) return std::nullopt;
  return std::move(**msg);
}

inline void reply(os::PipeStream& s, const wire::ServerMsg& msg) { (void)wire::write_server_frame(s, msg); }

// A frame of arbitrary bytes, or only the length field when `length` says
// more than `payload` holds.
inline void reply_raw(os::PipeStream& s, std::string_view payload, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  const char prefix[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  std::size_t off = 0;
  while (off < 4) off += s.write_some(prefix + off, 4 - off).value_or(4);
  off = 0;
  while (off < payload.size()) off += s.write_some(payload.data() + off, payload.size() - off).value_or(payload.size());
}

// The desktop application's side of a read: handshake, one answer.
inline FakePipeServer::Session answering(wire::ServerMsg answer, std::string app_version = "1.0.3") {
  return [answer = std::move(answer), app_version = std::move(app_version)](os::PipeStream& s) {
    if (!next_request(s)) return;
    reply(s, wire::server::HandshakeAck{1, app_version});
    if (!next_request(s)) return;
    reply(s, answer);
  };
}

}  // namespace quarnel::transport::testing
