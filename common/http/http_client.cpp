#include "common/http/http_client.h"

#include "common/ascii.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace quarnel::common {

namespace {

struct StatusPhrase {
  long code;
  const char* phrase;
};
constexpr StatusPhrase kStatusPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
  bool body_started = false;
  bool aborted = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->body_started = true;
  if (t->request->abort && t->request->abort->load()) {
    t->aborted = true;
    return 0;
  }
  // Tested before the chunk is kept, so an oversized body is never held whole.
  if (n > t->cap - t->body.size()) {
    if (t->request->cut_long_body) t->body.append(data, t->cap - t->body.size());
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  if (t->request->on_chunk) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0)
      announced = 0;
    t->request->on_chunk(n, static_cast<std::uint64_t>(announced));
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(SlistPtr& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

curl_socket_t open_allowed_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto& allow = *static_cast<const std::function<bool(int, const std::uint8_t*)>*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const std::uint8_t* bytes = nullptr;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in))
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr);
  else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6))
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr);
  if (bytes == nullptr || !allow(address->family, bytes)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool curl_global() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  return done;
}

std::string http_status_text(long status) {
  for (const auto& s : kStatusPhrases)
    if (s.code == status) return fmt::format("{} {}", status, s.phrase);
  return fmt::format("{} <unknown status code>", status);
}

std::expected<HttpResponse, HttpFailure> http_perform(const HttpRequest& request) {
  using Kind = HttpFailure::Kind;
  if (!curl_global()) return std::unexpected(HttpFailure{Kind::Setup, "libcurl could not be initialised"});
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(HttpFailure{Kind::Setup, "libcurl could not create a transfer"});
  CURL* curl = handle.get();

  SlistPtr headers, resolve;
  for (const auto& h : request.headers)
    if (!append(headers, h.name + ": " + h.value))
      return std::unexpected(HttpFailure{Kind::Setup, "out of memory for the request headers"});
  for (const auto& entry : request.pinned_addresses)
    if (!append(resolve, entry)) return std::unexpected(HttpFailure{Kind::Setup, "out of memory for the address pins"});

  Transfer transfer;
  transfer.curl = curl;
  transfer.request = &request;
  transfer.cap = request.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  const bool low_speed = request.low_speed_bytes > 0 && request.low_speed_window.count() > 0;
  if (low_speed) {
    set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count()));
  }
  set(CURLOPT_NOSIGNAL, 1L);
  // A body announced as too long is refused before it comes, unless it is
  // to be cut (then its start is read).
  if (!request.cut_long_body) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  if (request.accept_encoding) set(CURLOPT_ACCEPT_ENCODING, "");
  if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());
  if (request.method == HttpRequest::Method::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (!request.verify_tls) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob ca{};
  if (!request.ca_pem.empty()) {
    ca.data = const_cast<char*>(request.ca_pem.data());
    ca.len = request.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    set(CURLOPT_CAINFO_BLOB, &ca);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (request.allow_peer) {
    set(CURLOPT_OPENSOCKETFUNCTION, open_allowed_socket);
    set(CURLOPT_OPENSOCKETDATA, const_cast<void*>(static_cast<const void*>(&request.allow_peer)));
    set(CURLOPT_PROXY, "");
  } else {
    // libcurl's own sockets would be inherited by child processes.
    set(CURLOPT_OPENSOCKETFUNCTION, +[](void*, curlsocktype, curl_sockaddr* a) -> curl_socket_t {
      return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    });
  }
  if (request.abort) {
    // libcurl calls this about once a second even while nothing moves.
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
      return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
    });
    set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(request.abort.get())));
  }
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_ERRORBUFFER, error_text);
  if (!ok) return std::unexpected(HttpFailure{Kind::Setup, "libcurl refused the transfer settings"});

  const CURLcode rc = curl_easy_perform(curl);
  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr)
    response.content_type = content_type;
  if (transfer.too_large && request.cut_long_body && response.status != 0) {
    response.body = std::move(transfer.body);
    response.cut = true;
    return response;
  }
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(HttpFailure{Kind::BodyTooLarge, "body exceeds the limit"});
  // The flag may be seen first by the body's callback or by the progress one.
  if (transfer.aborted || (request.abort && request.abort->load() && rc == CURLE_ABORTED_BY_CALLBACK))
    return std::unexpected(HttpFailure{transfer.body_started ? Kind::BodyRead : Kind::Send, "the transfer was cancelled"});
  if (rc != CURLE_OK) {
    std::string message = error_text[0] != 0 ? error_text : curl_easy_strerror(rc);
    // libcurl ends both limits with the same code: the low-speed one is the
    // one that came after a whole window and before the time limit.
    curl_off_t elapsed_us = 0;
    const bool too_slow = low_speed && rc == CURLE_OPERATION_TIMEDOUT &&
                          curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &elapsed_us) == CURLE_OK &&
                          std::chrono::microseconds(elapsed_us) >= request.low_speed_window &&
                          std::chrono::microseconds(elapsed_us) < request.timeout;
    const bool answered = response.status != 0 || transfer.body_started;
    return std::unexpected(HttpFailure{answered ? Kind::BodyRead : Kind::Send, std::move(message), too_slow});
  }
  response.body = std::move(transfer.body);
  return response;
}

std::expected<UrlParts, std::string> parse_url(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto number = [](const std::optional<std::string>& text) -> std::optional<std::uint16_t> {
    if (!text || text->empty() || text->size() > 5) return std::nullopt;
    unsigned long v = 0;
    for (char c : *text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  UrlParts out;
  out.scheme = part(CURLUPART_SCHEME, 0).value_or("");
  ascii_lowercase_in_place(out.scheme);
  out.host = part(CURLUPART_HOST, 0).value_or("");
  out.port = number(part(CURLUPART_PORT, 0));
  out.default_port = number(part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
  out.user_info = part(CURLUPART_USER, 0).has_value() || part(CURLUPART_PASSWORD, 0).has_value();
  return out;
}

std::string http_status_error(long status, const std::string& url) {
  const std::string_view kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, http_status_text(status), url);
}

std::string mask_url_secrets(std::string_view url) {
  std::string out;
  // libcurl reads an authority after "scheme:" and one to three slashes ("https:/user:pw@host" too), so the mask
  // must find it there as well; without such a prefix everything before the first '/', '?' or '#' is treated as
  // the authority, which masks more rather than less. libcurl takes a scheme that starts with any scheme
  // character ("2https://user:pw@host" sends user and password), so the mask does too.
  std::size_t authority = 0;
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (const auto colon = url.find(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < url.size() &&
                                        url[colon + 1] == '/' &&
                                        std::all_of(url.begin(), url.begin() + colon, is_scheme_char)) {
    authority = colon + 1;
    while (authority < url.size() && url[authority] == '/') ++authority;
  }
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  std::string_view host_part = url.substr(authority, authority_end - authority);
  out.append(url.substr(0, authority));
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) {
    out += "***@";
    host_part.remove_prefix(at + 1);
  }
  out.append(host_part);
  std::string_view rest = url.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.append(rest.substr(0, q));
    out += "?***";
  } else {
    out.append(rest);
  }
  return out;
}

}  // namespace quarnel::common
