// The headless UI host's HTTP/1.1 framing and its limits: one request at a
// time out of the bytes a connection sends, in two steps.
//
// The head comes first, at most kUiMaxHeadBytes. Once it is whole the host
// decides (ui_host/routing.h) what the request may bring before a byte of
// its body is read: a call that lacks the secret is refused on its head
// alone, and nothing that has not shown the secret may bring more than
// kUiUncheckedBodyBytes. Only then does the body come, up to the limit the
// host admitted; a declared length beyond it ends the request with 413. A
// chunked body is refused (411): the page sends none. So every request is bounded before its secret
// is checked, and no client without the secret makes the host hold more
// than a head and a few KiB for it.
//
// Pure (no socket): the connection code feeds what it reads, in whatever
// pieces it came, and keeps the bytes after a whole request for the next.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quarnel::shell {

using UiRequest = boost::beast::http::request<boost::beast::http::string_body>;
using UiResponse = boost::beast::http::response<boost::beast::http::string_body>;
using UiRequestHead = boost::beast::http::request_header<>;

inline constexpr std::size_t kUiMaxHeadBytes = 16 * 1024;
// What a request may bring before it has shown the secret (the page's own
// GETs bring nothing).
inline constexpr std::size_t kUiUncheckedBodyBytes = 4 * 1024;
// The largest body any request may declare; more is refused on the head.
inline constexpr std::size_t kUiMaxBodyBytes = 8u << 20;

class UiRequestFrame {
 public:
  enum class Stage : unsigned char {
    head,     // the head is not whole yet
    judged,   // the head is whole: waiting for admit_body
    body,     // admitted, the body is still coming
    whole,    // the request is complete: take it
    failed,   // malformed or too large: answer failure() and close
  };

  // `carried`: bytes a connection sent after its previous request.
  explicit UiRequestFrame(std::string carried = {});

  // Takes what the connection read.
  void put(std::string_view bytes);
  // The connection ended: a request that has begun ends here.
  void put_eof();

  Stage stage() const { return stage_; }
  // Whether any byte of this request has come.
  bool started() const { return started_; }
  // The head; valid from `judged` on.
  const UiRequestHead& head() const { return parser_.get().base(); }
  // Lets the body come, up to `limit` bytes (a declared length beyond it
  // fails at once with 413). Only in `judged`.
  void admit_body(std::size_t limit);
  // 400 for a malformed request, 411 for a chunked body, 413 for a body
  // beyond its limit, 431 for a head beyond kUiMaxHeadBytes; only in
  // `failed`.
  boost::beast::http::status failure() const { return failure_; }
  // The request, once `whole`.
  UiRequest take() { return parser_.release(); }
  // What came after the request, for the next one.
  std::string take_carried() { return std::move(pending_); }
  // Bytes held for this request that the parser has not taken yet.
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  void advance();
  void fail(boost::beast::http::status status);

  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  std::string pending_;
  Stage stage_ = Stage::head;
  boost::beast::http::status failure_ = boost::beast::http::status::bad_request;
  bool started_ = false;
  bool eof_ = false;
};

// A field value or target as the host compares it.
inline std::string_view ui_text(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The path of a request target, without query or fragment.
std::string_view ui_request_path(std::string_view target);

}  // namespace quarnel::shell
