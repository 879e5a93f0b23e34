// Resolving a destination the operator named (a threat feed, a SIEM
// collector, a webhook receiver) without letting it lead to this machine or
// an internal network: the name's addresses are screened one by one, and
// only those that pass are connected to (the caller pins the connection to
// them, so a second lookup cannot lead it elsewhere). A name that resolves
// only to internal addresses is refused as possible DNS rebinding.
//
// Shared by the feed downloads and the forwarders, so every sender that
// reaches out on the operator's behalf screens and words its refusals the
// same way; each keeps its own URL parsing, since each must screen the host
// its own HTTP client or socket will use.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/ip_address.h"

namespace quarnel::dns {

// What follows "host '<host>'" when a destination is refused as internal.
inline constexpr std::string_view kInternalDestinationReason =
    " is an internal/reserved address and is not allowed (loopback, link-local, private, or cloud-metadata "
    "destinations are blocked)";

// Host name and port → the addresses, in resolver order.
using AddressResolver =
    std::function<common::Result<std::vector<config::IpAddress>>(const std::string& host, std::uint16_t port)>;

// The operating system's resolver; a bracketed IPv6 literal resolves to itself.
common::Result<std::vector<config::IpAddress>> system_address_lookup(const std::string& host, std::uint16_t port);

// The addresses `resolve` gives for `name` that `is_internal` passes, in its
// order; otherwise the refusal, naming `shown` (the host as the operator
// wrote it, cut at 128 bytes as common::quoted_excerpt cuts): "resolve H:P: …", "no address for H:P", or "host 'H' resolved
// only to internal/reserved addresses (N screened out — possible
// DNS-rebinding); refusing to connect".
std::expected<std::vector<config::IpAddress>, std::string> resolve_screened(
    std::string_view shown, const std::string& name, std::uint16_t port, const AddressResolver& resolve,
    const std::function<bool(const config::IpAddress&)>& is_internal);

}  // namespace quarnel::dns
