// One blocking HTTP(S) request over libcurl, shared by every outbound
// download (block lists, threat feeds, update manifests and packages).
//
// The safe defaults are the only ones: http and https only (never file:// or
// any other scheme libcurl knows), no redirects followed, a time limit on
// the whole transfer, and a body cap enforced while the body streams in, so
// an oversized answer is refused before it is held whole. A caller that has
// screened the target's addresses pins the connection to them with
// `pinned_addresses` (CURLOPT_RESOLVE): libcurl then never resolves the
// host itself, so a second lookup cannot be steered elsewhere, while TLS
// still checks the certificate against the host name.
//
// Header values marked sensitive are never part of an error text; error
// texts name the URL as given by the caller, who masks it where needed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::common {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  enum class Method : std::uint8_t { Get, Post };
  Method method = Method::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // POST only
  std::string user_agent;
  std::chrono::milliseconds timeout{30'000};
  // When both are set, a transfer that moves fewer than `low_speed_bytes`
  // a second for `low_speed_window` on end is stopped (`too_slow`): a
  // long time limit then does not let a trickle hold the caller that long.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // A body longer than max_body_bytes is cut there and the response kept
  // (HttpResponse::cut set), for callers that judge an answer by its status
  // and need at most the start of its body; otherwise it fails the transfer.
  bool cut_long_body = false;
  // Decode any content encoding libcurl knows ("Accept-Encoding" sent).
  bool accept_encoding = false;
  // "host:port:addr,addr" entries; the host name then resolves only to these.
  std::vector<std::string> pinned_addresses;
  bool verify_tls = true;
  // Roots in PEM trusted instead of the system store: only tests' own CAs.
  std::string ca_pem;
  // When set, every connection libcurl opens must go to an address this
  // accepts (family AF_INET with 4 bytes or AF_INET6 with 16), and no proxy
  // is used: the transfer reaches only the addresses the caller screened.
  std::function<bool(int family, const std::uint8_t* address)> allow_peer;
  // When set and true, the transfer ends within about a second (a stopping
  // engine must not wait out the time limit), or at the next chunk of body.
  std::shared_ptr<const std::atomic<bool>> abort;
  // Called on the transfer's thread after each chunk of body is kept, with
  // the chunk's size and the size the server announced (Content-Length; 0
  // when it announced none). The announced size is only a hint for
  // progress: the cap counts the bytes that arrive. The chunk sizes of a
  // transfer sum to the bytes received.
  std::function<void(std::size_t chunk_bytes, std::uint64_t announced_total)> on_chunk;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;  // raw bytes
  bool cut = false;  // the body was longer than max_body_bytes (cut_long_body)
};

struct HttpFailure {
  enum class Kind : std::uint8_t {
    Setup,        // libcurl could not be initialised or configured
    Send,         // no answer: connection, TLS, request, time-out before a status
    BodyTooLarge, // the body passed max_body_bytes
    BodyRead,     // the answer started but its body failed (or the abort flag ended it)
  };
  Kind kind = Kind::Send;
  std::string message;  // libcurl's error text
  bool too_slow = false;  // ended by the request's low-speed limit
};

// Any status is a response; transport failures are HttpFailures.
std::expected<HttpResponse, HttpFailure> http_perform(const HttpRequest& request);

// libcurl's process-wide initialisation, done once by its first caller;
// false when it failed.
bool curl_global();

// "503 Service Unavailable"; "599 <unknown status code>" without a standard phrase.
std::string http_status_text(long status);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as the URL gives it; an IPv6 literal keeps its brackets; empty: none
  std::optional<std::uint16_t> port;          // written in the URL
  std::optional<std::uint16_t> default_port;  // the scheme's known port
  bool user_info = false;                     // a user name or password before the host ("user:pass@")
};

// Parses an absolute URL of any scheme (libcurl's parser); the error is the
// parser's text.
std::expected<UrlParts, std::string> parse_url(const std::string& url);

// "HTTP status client error (404 Not Found) for url (...)": the text a
// non-success status is reported with.
std::string http_status_error(long status, const std::string& url);

// The URL with its user part and query replaced by "***" (and any fragment
// dropped), for logs and error texts: feed URLs carry API keys there.
std::string mask_url_secrets(std::string_view url);

}  // namespace quarnel::common
