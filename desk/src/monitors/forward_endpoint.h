// Forwarding endpoints and the internal-host guard.
//
// Every destination the desktop sends data to on the operator's behalf (a
// SIEM collector, a webhook receiver, a blocklist source) arrives as a text.
// This module turns such a text into scheme, host and port and refuses
// destinations on this machine or inside private networks, so forwarding
// cannot be aimed at local services, cloud metadata endpoints or the LAN:
// first by the host text (`is_internal_host`), then again after name
// resolution (`resolve_public_endpoint`), so a public name that resolves to
// an internal address is refused too. Every spelling of an internal address
// counts: IPv4-mapped, IPv4-compatible, NAT64 (64:ff9b::/96) and 6to4
// (2002::/16) forms are judged by the IPv4 address inside them, and the
// deprecated site-local range is refused as well.
//
// Callers connect only to the screened addresses: HTTP requests are pinned
// to them (the library never looks the name up again and refuses any other
// peer), syslog sockets connect to the address itself. Endpoint texts with
// user information or control characters are refused, and error texts
// never carry the user part or the query of an endpoint (they hold
// credentials).
//
// The functions keep no state and may be called from any thread. Tests swap
// the resolver and the address screen through `ForwardNet`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http_client.h"
#include "common/result.h"
#include "config/ip_address.h"
#include "monitors/tcp_probe.h"

namespace quarnel::monitors {

struct ForwardEndpoint {
  std::string scheme;  // ASCII lower case: udp, tcp, tls, http or https
  std::string host;    // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  // What followed the authority (path, query, fragment), kept so a request
  // can be rebuilt from the parsed parts alone.
  std::string rest;
  bool operator==(const ForwardEndpoint&) const = default;
};

// Host name (brackets removed) and port → the addresses, in resolver order.
using ForwardResolver =
    std::function<common::Result<std::vector<config::IpAddress>>(const std::string& host, std::uint16_t port)>;

// How the forwarders reach the network. The defaults are the only ones a
// running desktop uses; tests map names to loopback receivers.
struct ForwardNet {
  ForwardResolver resolve;  // unset: the system resolver
  // Which resolved addresses are refused. Unset: every internal or reserved
  // address in any of its spellings (core::is_internal_or_reserved_address).
  std::function<bool(const config::IpAddress&)> is_internal;
  // Roots in PEM trusted instead of the system store: tests' own CA only.
  std::string ca_pem;
  // The limit of one HTTP request, and of writing one flush to a syslog
  // TCP receiver (one that stops reading cannot hold a sender forever).
  std::chrono::milliseconds http_timeout{10'000};
  std::chrono::milliseconds connect_timeout{3'000};
  // Set when the sender is stopping: a request or a syslog write in flight
  // then ends within about a second, whatever the receiver does.
  std::shared_ptr<const std::atomic<bool>> abort;
};

// The longest endpoint text accepted.
inline constexpr std::size_t kMaxEndpointBytes = 4096;

// "endpoint is longer than 4096 bytes" when `text`, white space trimmed, is
// over that bound; none otherwise. The parser refuses such a text, and the
// commands that store an endpoint refuse it with the same words.
std::optional<std::string> endpoint_length_refusal(std::string_view text);

// True when a destination host must be refused: empty, a localhost name, or
// an address literal (brackets allowed) that is internal or reserved. Names
// are never resolved here.
bool is_internal_host(std::string_view host);

// "scheme://host[:port][/path][?query][#fragment]" → its parts, or the
// refusal as a text. Schemes and default ports: udp 514, tcp 514, tls 6514,
// http 80, https 443.
std::expected<ForwardEndpoint, std::string> parse_forward_endpoint(std::string_view text);

// The public addresses of host:port, in the resolver's order, or the
// refusal as a text.
std::expected<std::vector<SocketAddress>, std::string> resolve_public_endpoint(std::string_view host,
                                                                               std::uint16_t port,
                                                                               const ForwardNet& net = {});

// The endpoint text without its user part and query (for error texts).
std::string shown_endpoint(std::string_view text);

// "scheme://host:port" + rest, an IPv6 host in brackets: the URL requests are
// built from, so the parts the guard screened are the parts that are used.
std::string endpoint_url(const ForwardEndpoint& endpoint);

// One screened HTTP POST: the URL is parsed, its scheme must be http or
// https, its host is screened and resolved, and the request goes only to
// the screened addresses, without redirects. Shared by the webhook and the
// SIEM HTTP senders, whose texts differ only where the fields below say.
struct ScreenedPost {
  std::string url;                        // as configured
  std::string url_suffix;                 // appended after trailing '/' are cut; empty: the URL as is
  std::vector<common::HttpHeader> headers;  // Content-Type first
  std::string body;
  // "webhook URL must be http(s):// (got '" or the SIEM's text.
  std::string_view scheme_error_prefix;
  // "http post to " or "http send to ".
  std::string_view transport_error_prefix;
  // At most this much of the answer is read; a longer answer is cut there
  // (the receiver took the request all the same: the status decides).
  std::size_t max_answer_bytes = std::size_t{1} << 20;
};
// The answer on a 2xx status (its body possibly cut); the failure text otherwise.
std::expected<common::HttpResponse, std::string> screened_post(const ScreenedPost& post, const ForwardNet& net);

// Posts a JSON body to a webhook receiver with an optional Authorization
// value; nothing on success, the failure text otherwise.
std::expected<void, std::string> post_webhook(std::string_view url, std::string_view auth_header, std::string body,
                                              const ForwardNet& net = {});

}  // namespace quarnel::monitors
