// The headless UI host's reads and writes on one connection, each with a
// limit on time:
//  - a request is read against a deadline the session sets (the head's,
//    then the body's: the same short limit for both);
//  - an answer is written with a deadline that counts progress: each write
//    that moves bytes restarts it, so a reader that takes a large answer
//    slowly gets all of it, and one that takes nothing for `stall` is cut.
// Every answer, the event stream's head and its events included, goes out
// through write_progressing, so the stream's writes are compiled once.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "shell/ui_host/http_frame.h"

namespace quarnel::shell {

// When a write last moved bytes, for whoever watches for stalled writers
// (the host lets a stalled one give way when it is full); null: nobody.
struct WriteProgress {
  bool writing = false;
  std::chrono::steady_clock::time_point last{};
};

boost::asio::awaitable<boost::beast::error_code> write_progressing(boost::beast::tcp_stream& stream,
                                                                   std::vector<boost::asio::const_buffer> pieces,
                                                                   std::chrono::milliseconds stall,
                                                                   WriteProgress* progress);

boost::asio::awaitable<boost::beast::error_code> send_ui_answer(boost::beast::tcp_stream& stream, UiResponse& res,
                                                                std::chrono::milliseconds stall,
                                                                WriteProgress* progress);

// Reads into `frame` until it leaves `stage` (the head, or the body), the
// connection ends or the stream's deadline passes.
boost::asio::awaitable<boost::beast::error_code> read_frame(boost::beast::tcp_stream& stream, UiRequestFrame& frame,
                                                            UiRequestFrame::Stage stage);

// After a refusal sent with the sending side shut: reads and drops at most
// `max` bytes for at most `limit`, so closing with unread bytes does not
// reset the connection before the client has read the refusal.
boost::asio::awaitable<void> drain_briefly(boost::beast::tcp_stream& stream, std::size_t max,
                                           std::chrono::milliseconds limit);

}  // namespace quarnel::shell
