#include "monitors/forward_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/ascii.h"
#include "common/utf8.h"
#include "core/address.h"
#include "dns/screened_lookup.h"

namespace quarnel::monitors {
namespace {

struct SchemePort {
  std::string_view scheme;
  std::uint16_t port;
};
constexpr SchemePort kSchemes[] = {{"udp", 514}, {"tcp", 514}, {"tls", 6514}, {"http", 80}, {"https", 443}};

// Decimal digits with at most one leading '+', at most 65,535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!common::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string stray_bracket(char bracket, std::string_view authority) {
  return "malformed IPv6 host (stray '" + std::string(1, bracket) + "' in '" + std::string(authority) + "')";
}

bool has_control_bytes(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool screened_out(const config::IpAddress& a, const ForwardNet& net) {
  return net.is_internal ? net.is_internal(a) : core::is_internal_or_reserved_address(a);
}

SocketAddress socket_address(const config::IpAddress& a, std::uint16_t port) {
  SocketAddress out;
  if (a.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, a.bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, a.bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

// The address of a screened socket address, as libcurl's resolve list
// takes it ("a.b.c.d" or "[v6]").
std::string pin_text(const SocketAddress& address) {
  std::string text = address.text();
  return text.substr(0, text.rfind(':'));
}

bool same_address(const SocketAddress& a, int family, const std::uint8_t* bytes) {
  if (a.storage.ss_family != family) return false;
  if (family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, bytes, 4) == 0;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, bytes, 16) == 0;
}

}  // namespace

bool is_internal_host(std::string_view host) {
  std::string name = common::ascii_lowercase(common::trim_unicode_space(host));
  if (name.empty()) return true;
  // "localhost." is the same name as "localhost".
  std::string_view bare = name;
  while (bare.size() > 1 && bare.ends_with('.')) bare.remove_suffix(1);
  if (bare == "localhost" || bare == "localhost.localdomain" || bare.ends_with(".localhost")) return true;
  std::string_view literal = name;
  if (literal.starts_with('[')) literal.remove_prefix(1);
  if (literal.ends_with(']')) literal.remove_suffix(1);
  const auto address = config::parse_ip_address(literal);
  return address && core::is_internal_or_reserved_address(*address);
}

std::string shown_endpoint(std::string_view text) { return common::mask_url_secrets(text); }

std::optional<std::string> endpoint_length_refusal(std::string_view text) {
  if (common::trim_unicode_space(text).size() <= kMaxEndpointBytes) return std::nullopt;
  return "endpoint is longer than " + std::to_string(kMaxEndpointBytes) + " bytes";
}

std::expected<ForwardEndpoint, std::string> parse_forward_endpoint(std::string_view text) {
  const std::string_view trimmed = common::trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected("endpoint is empty");
  if (auto refused = endpoint_length_refusal(trimmed)) return std::unexpected(std::move(*refused));
  // A line break or other control byte would reach a request line or a
  // syslog frame as written.
  if (has_control_bytes(trimmed)) return std::unexpected("endpoint contains control characters");
  const auto got = [&] { return " (got '" + shown_endpoint(trimmed) + "')"; };
  const std::size_t sep = trimmed.find("://");
  if (sep == std::string_view::npos) return std::unexpected("endpoint must include a scheme" + got());
  ForwardEndpoint out;
  out.scheme = common::ascii_lowercase(trimmed.substr(0, sep));
  const SchemePort* known = nullptr;
  for (const auto& s : kSchemes)
    if (s.scheme == out.scheme) known = &s;
  if (!known) return std::unexpected("unsupported scheme '" + common::quoted_excerpt(out.scheme) + "'");
  const std::string_view after = trimmed.substr(sep + 3);
  const std::size_t authority_end = std::min(after.find_first_of("/?#"), after.size());
  const std::string_view authority = after.substr(0, authority_end);
  out.rest = std::string(after.substr(authority_end));
  if (authority.empty()) return std::unexpected("endpoint missing host" + got());
  // "user:password@host": the credential would go out in the clear (and
  // into every error text); and the host a reader sees is not the first
  // thing in the authority.
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("endpoint must not carry user information" + got());
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected("malformed IPv6 host (missing ']' in '" + std::string(authority) + "')");
    host = authority.substr(1, close - 1);
    // Only ":port" may follow the literal: anything else would be dropped
    // here but read by the next parser of the same text.
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected("invalid port in '" + std::string(authority) + "'");
      port_text = authority.substr(close + 2);
    }
    if (host.find('[') != std::string_view::npos) return std::unexpected(stray_bracket('[', authority));
  } else if (const std::size_t bracket = authority.find_first_of("[]"); bracket != std::string_view::npos) {
    // A bracket belongs only around a whole IPv6 literal: a host holding one
    // would be rebuilt into a text that parses to another host and port.
    return std::unexpected(stray_bracket(authority[bracket], authority));
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  out.port = known->port;
  if (port_text) {
    const auto port = parse_port(*port_text);
    if (!port) return std::unexpected("invalid port in '" + std::string(authority) + "'");
    out.port = *port;
  }
  if (host.empty()) return std::unexpected("endpoint missing host" + got());
  out.host = std::string(host);
  if (is_internal_host(out.host)) return std::unexpected("endpoint host '" + out.host + "'" + std::string(dns::kInternalDestinationReason));
  return out;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_public_endpoint(std::string_view host_text,
                                                                               std::uint16_t port,
                                                                               const ForwardNet& net) {
  const std::string host(host_text);
  if (is_internal_host(host))
    return std::unexpected("host '" + common::quoted_excerpt(host) + "'" + std::string(dns::kInternalDestinationReason));
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  dns::AddressResolver resolve = net.resolve ? net.resolve : dns::system_address_lookup;
  if (const auto literal = config::parse_ip_address(name)) {
    // An address literal resolves to itself.
    resolve = [literal = *literal](const std::string&, std::uint16_t) {
      return common::Result<std::vector<config::IpAddress>>(std::vector{literal});
    };
  }
  auto found = dns::resolve_screened(host, name, port, resolve,
                                     [&net](const config::IpAddress& a) { return screened_out(a, net); });
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<SocketAddress> out;
  out.reserve(found->size());
  for (const auto& a : *found) out.push_back(socket_address(a, port));
  return out;
}

std::string endpoint_url(const ForwardEndpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return endpoint.scheme + "://" + (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
         std::to_string(endpoint.port) + endpoint.rest;
}

std::expected<common::HttpResponse, std::string> screened_post(const ScreenedPost& post, const ForwardNet& net) {
  auto endpoint = parse_forward_endpoint(post.url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (endpoint->scheme != "http" && endpoint->scheme != "https")
    return std::unexpected(std::string(post.scheme_error_prefix) + endpoint->scheme + "://')");
  // A line break in a header value would end the header and start another
  // (or the body); the value itself is a secret and stays out of the text.
  for (const auto& h : post.headers)
    if (has_control_bytes(h.value)) return std::unexpected("the " + h.name + " header contains control characters");
  auto addresses = resolve_public_endpoint(endpoint->host, endpoint->port, net);
  if (!addresses) return std::unexpected(std::move(addresses.error()));

  std::string url = endpoint_url(*endpoint);
  if (!post.url_suffix.empty()) {
    while (url.ends_with('/')) url.pop_back();
    url += post.url_suffix;
  }
  const std::string shown = shown_endpoint(url);
  common::HttpRequest request;
  request.method = common::HttpRequest::Method::Post;
  request.url = url;
  request.headers = post.headers;
  // No "Expect: 100-continue" round trip: a receiver that does not answer it
  // would cost every batch a second of waiting (an empty value removes it).
  request.headers.push_back({"Expect", ""});
  request.body = post.body;
  request.timeout = net.http_timeout;
  request.max_body_bytes = post.max_answer_bytes;
  request.cut_long_body = true;
  request.abort = net.abort;
  request.ca_pem = net.ca_pem;
  request.user_agent = "quarnel-forwarder";
  // The name resolves only to the screened addresses, and a connection to
  // any other peer is refused outright.
  std::string pin = (endpoint->host.find(':') != std::string::npos ? "[" + endpoint->host + "]" : endpoint->host) +
                    ":" + std::to_string(endpoint->port) + ":";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    if (i != 0) pin += ',';
    pin += pin_text((*addresses)[i]);
  }
  request.pinned_addresses.push_back(std::move(pin));
  request.allow_peer = [screened = *addresses](int family, const std::uint8_t* bytes) {
    for (const auto& a : screened)
      if (same_address(a, family, bytes)) return true;
    return false;
  };
  if (!common::curl_global()) return std::unexpected("build http client: the HTTP library could not be initialised");
  auto answer = common::http_perform(request);
  if (!answer) {
    if (answer.error().kind == common::HttpFailure::Kind::Setup)
      return std::unexpected("build http client: " + answer.error().message);
    return std::unexpected(std::string(post.transport_error_prefix) + shown + ": " + answer.error().message);
  }
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(shown + " returned HTTP " + std::to_string(answer->status));
  return std::move(*answer);
}

std::expected<void, std::string> post_webhook(std::string_view url, std::string_view auth_header, std::string body,
                                              const ForwardNet& net) {
  ScreenedPost post;
  post.url = std::string(url);
  post.headers.push_back({"Content-Type", "application/json"});
  if (!auth_header.empty()) post.headers.push_back({"Authorization", std::string(auth_header)});
  post.body = std::move(body);
  post.scheme_error_prefix = "webhook URL must be http(s):// (got '";
  post.transport_error_prefix = "http post to ";
  auto answer = screened_post(post, net);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace quarnel::monitors
