#include "shell/ui_host/http_frame.h"

#include <boost/beast/http/error.hpp>

namespace quarnel::shell {

namespace http = boost::beast::http;

UiRequestFrame::UiRequestFrame(std::string carried) : pending_(std::move(carried)) {
  parser_.header_limit(kUiMaxHeadBytes);
  // The head may declare up to the largest body; admit_body narrows it.
  parser_.body_limit(kUiMaxBodyBytes);
  // Stop at the end of the head, so nothing of the body is taken before
  // the host has judged the head.
  parser_.eager(false);
  started_ = !pending_.empty();
  advance();
}

void UiRequestFrame::put(std::string_view bytes) {
  if (bytes.empty()) return;
  started_ = true;
  pending_.append(bytes);
  advance();
}

void UiRequestFrame::put_eof() {
  eof_ = true;
  advance();
}

void UiRequestFrame::admit_body(std::size_t limit) {
  if (stage_ != Stage::judged) return;
  if (const auto declared = parser_.content_length(); declared && *declared > limit) {
    fail(http::status::payload_too_large);
    return;
  }
  parser_.body_limit(limit);
  parser_.eager(true);
  stage_ = parser_.is_done() ? Stage::whole : Stage::body;
  advance();
}

void UiRequestFrame::fail(http::status status) {
  failure_ = status;
  stage_ = Stage::failed;
}

void UiRequestFrame::advance() {
  while (stage_ == Stage::head || stage_ == Stage::body) {
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (!pending_.empty()) used = parser_.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
    pending_.erase(0, used);
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large);
    if (ec == http::error::header_limit) return fail(http::status::request_header_fields_too_large);
    if (ec && ec != http::error::need_more) return fail(http::status::bad_request);
    if (stage_ == Stage::head && parser_.is_header_done()) {
      // Chunked bodies are refused: the page never sends one, and Beast's
      // chunk parser asserts when the last chunk's trailer comes a byte at
      // a time, which any local process could do.
      if (parser_.chunked()) return fail(http::status::length_required);
      stage_ = Stage::judged;
      return;
    }
    if (stage_ == Stage::body && parser_.is_done()) {
      stage_ = Stage::whole;
      return;
    }
    // The parser holds back a head until it is whole: a head beyond the
    // limit is refused before it grows further.
    if (stage_ == Stage::head && pending_.size() > kUiMaxHeadBytes)
      return fail(http::status::request_header_fields_too_large);
    if (used > 0 && !pending_.empty()) continue;
    if (eof_) {
      // An end of stream completes a body that runs to it; anything else
      // that has begun is cut short.
      if (!started_) return fail(http::status::bad_request);
      parser_.put_eof(ec);
      if (!ec && parser_.is_done() && stage_ == Stage::body) {
        stage_ = Stage::whole;
        return;
      }
      return fail(http::status::bad_request);
    }
    return;
  }
}

std::string_view ui_request_path(std::string_view target) {
  const auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

}  // namespace quarnel::shell
