// Field extractors for HTTP/1 request heads and TLS handshakes in a single
// TCP payload: Host, method, path and User-Agent; the ClientHello's server
// name, negotiated-version candidate, ALPN list and Encrypted Client Hello
// mark; the server certificate's subject name. Pure and bounded: every
// length is checked against the bytes present and anything that does not fit
// gives nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel::protocol {

// Value after `needle` (e.g. "\r\nHost:"), matched ignoring ASCII case.
std::optional<std::string> find_header_value(std::span<const std::uint8_t> head, std::string_view needle);

std::optional<std::string> http_host_header(std::span<const std::uint8_t> payload);
std::optional<std::string> http_request_method(std::span<const std::uint8_t> payload);
std::optional<std::string> http_request_path(std::span<const std::uint8_t> payload);
std::optional<std::string> http_user_agent_header(std::span<const std::uint8_t> payload);
// The same four written into `out` (replaced, its capacity kept): false, and
// `out` empty, when there is none.
bool http_host_header_into(std::span<const std::uint8_t> payload, std::string& out);
bool http_request_method_into(std::span<const std::uint8_t> payload, std::string& out);
bool http_request_path_into(std::span<const std::uint8_t> payload, std::string& out);
bool http_user_agent_header_into(std::span<const std::uint8_t> payload, std::string& out);

std::optional<std::string> tls_record_sni(std::span<const std::uint8_t> payload);
// The same name written into `out` (replaced, its capacity kept): false, and
// `out` empty, when there is none.
bool tls_record_sni_into(std::span<const std::uint8_t> payload, std::string& out);

struct TlsVersionAlpn {
  std::uint16_t version;
  std::optional<std::string> alpn;  // protocol names joined with ","
  bool operator==(const TlsVersionAlpn&) const = default;
};
std::optional<TlsVersionAlpn> tls_record_version_alpn(std::span<const std::uint8_t> payload);
// ClientHello body after the 4-byte handshake header; `length` bytes of it are present.
std::optional<TlsVersionAlpn> client_hello_version_alpn(std::span<const std::uint8_t> body, std::size_t length);

// nullopt stands for "unknown".
std::optional<bool> tls_record_has_ech(std::span<const std::uint8_t> payload);

std::optional<std::string> certificate_subject_name(std::span<const std::uint8_t> payload);

}  // namespace quarnel::protocol
