#include "shell/ui_host/connection_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quarnel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<beast::error_code> write_progressing(beast::tcp_stream& stream, std::vector<asio::const_buffer> pieces,
                                                     std::chrono::milliseconds stall, WriteProgress* progress) {
  // Marked writing for as long as this runs, however it ends.
  struct Writing {
    WriteProgress* p;
    explicit Writing(WriteProgress* progress) : p(progress) {
      if (p != nullptr) {
        p->writing = true;
        p->last = std::chrono::steady_clock::now();
      }
    }
    ~Writing() {
      if (p != nullptr) p->writing = false;
    }
  } writing(progress);
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].size() == 0) {
      ++first;
      continue;
    }
    stream.expires_after(stall);
    const std::vector<asio::const_buffer> rest(pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end());
    auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    if (progress != nullptr && n > 0) progress->last = std::chrono::steady_clock::now();
    while (n > 0 && first < pieces.size()) {
      const std::size_t take = std::min(n, pieces[first].size());
      pieces[first] += take;
      n -= take;
      if (pieces[first].size() == 0) ++first;
    }
  }
  co_return beast::error_code{};
}

asio::awaitable<beast::error_code> send_ui_answer(beast::tcp_stream& stream, UiResponse& res,
                                                  std::chrono::milliseconds stall, WriteProgress* progress) {
  http::response_serializer<http::string_body> sr{res};
  std::vector<asio::const_buffer> pieces;
  beast::error_code ec;
  while (!sr.is_done()) {
    pieces.clear();
    sr.next(ec, [&pieces](beast::error_code&, const auto& buffers) {
      for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) pieces.push_back(b);
    });
    if (ec) co_return ec;
    std::size_t total = 0;
    for (const auto& b : pieces) total += b.size();
    if (auto wec = co_await write_progressing(stream, pieces, stall, progress)) co_return wec;
    sr.consume(total);
  }
  co_return ec;
}

asio::awaitable<beast::error_code> read_frame(beast::tcp_stream& stream, UiRequestFrame& frame,
                                              UiRequestFrame::Stage stage) {
  std::vector<char> chunk(16 * 1024);
  while (frame.stage() == stage) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    frame.put(std::string_view(chunk.data(), n));
    if (ec == asio::error::eof) {
      frame.put_eof();
      co_return frame.started() ? beast::error_code{} : ec;
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

asio::awaitable<void> drain_briefly(beast::tcp_stream& stream, std::size_t max, std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  std::vector<char> sink(16 * 1024);
  std::size_t drained = 0;
  while (drained < max) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

}  // namespace quarnel::shell
