// A blocking HTTP/1.1 client for the tests that talk to the headless UI
// host as a browser would. Beast's reads and writes are compiled once, in
// http_probe.cpp, instead of in every unit of tests that sends a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace quarnel::shell::testing {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpProbeReply {
  int status = 0;
  HttpFields fields;  // as the server sent them, in order
  std::string body;
};

// A client socket on 127.0.0.1 whose reads give up after `read_timeout`.
class ProbeSocket {
 public:
  // `receive_buffer` > 0 sets the socket's receive buffer before it connects.
  // Throws when the connection is refused.
  ProbeSocket(std::uint16_t port, std::chrono::seconds read_timeout, int receive_buffer = 0);
  ProbeSocket(ProbeSocket&&) noexcept;
  ProbeSocket& operator=(ProbeSocket&&) noexcept;
  ~ProbeSocket();

  int fd() const;
  // Raw bytes, all of them (throws on failure).
  void send(std::string_view bytes);
  // A request head with no body, each field set in order (a repeated name
  // replaces the earlier one). Throws on failure.
  void send_head(std::string_view method, std::string_view target, const HttpFields& fields);
  // A request with `body` and its length, sent even when the server answers
  // before it has read all of it; then the answer, its body up to
  // `body_limit`. The error's text when no whole answer came (a connection
  // closed after the answer's head and body is an answer).
  std::expected<HttpProbeReply, std::string> exchange(std::string_view method, std::string_view target,
                                                      const HttpFields& fields, std::string body,
                                                      std::size_t body_limit);
  // The answer to a request already sent, its body within Beast's default limit.
  std::expected<HttpProbeReply, std::string> read_reply();
  // Whether the server closed the connection (end of stream or reset), as
  // against a read that gave up or brought a byte.
  bool closed_by_peer();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A plain blocking socket connected to 127.0.0.1:`port` from the local
// address `local` (any 127.0.0.x, so one test stands for many peers);
// invalid when that fails.
common::UniqueFd connect_from(const std::string& local, std::uint16_t port);
// Sends all of `bytes`; false when the connection fails first.
bool send_all(int fd, std::string_view bytes);

}  // namespace quarnel::shell::testing
