#include "doh_test_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

#include "common/base64.h"

namespace quarnel::dns::testing {

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 302: return "Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One HTTP/2 connection's state.
struct H2Conn {
  DohTestServer* server;
  SSL* ssl;
  struct Stream {
    SeenRequest request;
    Bytes body;
    std::size_t sent = 0;
  };
  std::map<int32_t, Stream> streams;
};

ssize_t h2_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  int n = SSL_write(c->ssl, data, static_cast<int>(length));
  return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int h2_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    c->streams[frame->hd.stream_id].request.protocol = "h2";
  return 0;
}

int h2_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") it->second.request.method = v;
  else if (n == ":path") it->second.request.path = v;
  else it->second.request.headers[n] = v;
  return 0;
}

ssize_t h2_read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                     nghttp2_data_source*, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  auto& s = c->streams[stream_id];
  std::size_t n = std::min(length, s.body.size() - s.sent);
  std::copy_n(s.body.begin() + static_cast<std::ptrdiff_t>(s.sent), n, buf);
  s.sent += n;
  if (s.sent == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int h2_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  auto [status, body] = c->server->respond(it->second.request);
  it->second.body = std::move(body);
  std::string status_text = std::to_string(status);
  std::string length = std::to_string(it->second.body.size());
  std::string location = c->server->location();
  nghttp2_nv headers[] = {
      {(uint8_t*)":status", (uint8_t*)status_text.data(), 7, status_text.size(), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"content-type", (uint8_t*)"application/dns-message", 12, 23, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"content-length", (uint8_t*)length.data(), 14, length.size(), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"location", (uint8_t*)location.data(), 8, location.size(), NGHTTP2_NV_FLAG_NONE},
  };
  nghttp2_data_provider provider{};
  provider.read_callback = h2_read_body;
  const std::size_t count = status >= 300 && status < 400 ? 4 : 3;
  nghttp2_submit_response(session, frame->hd.stream_id, headers, count, &provider);
  return 0;
}

int h2_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  static_cast<H2Conn*>(user)->streams.erase(stream_id);
  return 0;
}

}  // namespace

DohTestServer::DohTestServer(const TestZone& zone, const TestCert& cert, DohBehaviour behaviour, bool ipv6)
    : TlsTestServer(cert, behaviour.http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"},
                    ipv6),
      zone_(zone),
      behaviour_(behaviour) {
  start();
}

std::vector<SeenRequest> DohTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::pair<int, Bytes> DohTestServer::respond(SeenRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  if (behaviour_.delay.count() > 0) pause(behaviour_.delay);
  if (behaviour_.status != 200) return {behaviour_.status, Bytes{'n', 'o'}};
  if (behaviour_.oversize > 0) return {200, Bytes(behaviour_.oversize, 0)};
  auto q = request.path.find("?dns=");
  if (request.method != "GET" || q == std::string::npos) return {400, {}};
  auto wire = common::base64url_decode(request.path.substr(q + 5));
  if (!wire) return {400, {}};
  auto answer = zone_.answer_wire(*wire);
  if (!answer) return {400, {}};
  return {200, std::move(*answer)};
}

void DohTestServer::serve(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
    serve_http2(ssl);
  } else {
    serve_http1(ssl);
  }
}

void DohTestServer::serve_http1(SSL* ssl) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeaderBytes) return;
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    SeenRequest req;
    req.protocol = "http/1.1";
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[lower(h.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    auto [status, body] = respond(std::move(req));
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\nContent-Type: application/dns-message\r\nContent-Length: " + std::to_string(body.size()) +
                      (status >= 300 && status < 400 ? "\r\nLocation: " + location() : std::string()) + "\r\n\r\n";
    out.append(body.begin(), body.end());
    if (!write_all(ssl, reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) return;
  }
}

void DohTestServer::serve_http2(SSL* ssl) {
  H2Conn conn{this, ssl, {}};
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, h2_send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, h2_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, h2_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, h2_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, h2_stream_close);
  nghttp2_session* session;
  nghttp2_session_server_new(&session, cbs, &conn);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  std::uint8_t buf[16384];
  while (nghttp2_session_want_read(session) || nghttp2_session_want_write(session)) {
    if (nghttp2_session_send(session) != 0) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0) break;
  }
  nghttp2_session_del(session);
}

}  // namespace quarnel::dns::testing
