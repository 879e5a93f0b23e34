#include "shell/tests/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quarnel::shell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ProbeSocket::State {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

namespace {

HttpProbeReply reply_of(const http::response<http::string_body>& res) {
  HttpProbeReply out;
  out.status = res.result_int();
  for (const auto& f : res) out.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

http::verb verb_of(std::string_view method) {
  const auto verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) throw std::invalid_argument("unknown method " + std::string(method));
  return verb;
}

}  // namespace

ProbeSocket::ProbeSocket(std::uint16_t port, std::chrono::seconds read_timeout, int receive_buffer)
    : state_(std::make_unique<State>()) {
  auto& s = state_->socket;
  s.open(tcp::v4());
  if (receive_buffer > 0) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval tv{static_cast<time_t>(read_timeout.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

ProbeSocket::ProbeSocket(ProbeSocket&&) noexcept = default;
ProbeSocket& ProbeSocket::operator=(ProbeSocket&&) noexcept = default;
ProbeSocket::~ProbeSocket() = default;

int ProbeSocket::fd() const { return state_->socket.native_handle(); }

void ProbeSocket::send(std::string_view bytes) { asio::write(state_->socket, asio::buffer(bytes.data(), bytes.size())); }

void ProbeSocket::send_head(std::string_view method, std::string_view target, const HttpFields& fields) {
  http::request<http::empty_body> req{verb_of(method), target, 11};
  for (const auto& [k, v] : fields) req.set(k, v);
  http::write(state_->socket, req);
}

std::expected<HttpProbeReply, std::string> ProbeSocket::exchange(std::string_view method, std::string_view target,
                                                                 const HttpFields& fields, std::string body,
                                                                 std::size_t body_limit) {
  http::request<http::string_body> req{verb_of(method), target, 11};
  for (const auto& [k, v] : fields) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  beast::error_code ec;
  // A refused request may be answered before its body is all sent.
  http::write(state_->socket, req, ec);
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  // The answer to a HEAD has the GET's length and no body.
  parser.skip(req.method() == http::verb::head);
  http::read(state_->socket, state_->buffer, parser, ec);
  if (ec && ec != http::error::end_of_stream) return std::unexpected(ec.message());
  return reply_of(parser.get());
}

std::expected<HttpProbeReply, std::string> ProbeSocket::read_reply() {
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(state_->socket, state_->buffer, res, ec);
  if (ec) return std::unexpected(ec.message());
  return reply_of(res);
}

bool ProbeSocket::closed_by_peer() {
  char byte = 0;
  beast::error_code ec;
  state_->socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

common::UniqueFd connect_from(const std::string& local, std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, local.c_str(), &from.sin_addr) != 1 || ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1)
    return {};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return {};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quarnel::shell::testing
