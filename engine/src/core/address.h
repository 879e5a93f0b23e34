// Address and name tests: bogon, private and non-public address classes,
// network texts and membership, and domain-name normalisation.
//
// They are small pure predicates over the shared IpAddress value, used by the
// packet pump for the bogon flags of every packet, by rule matching for the
// src_ip/dst_ip conditions, and by the DNS and intelligence sides for
// screening. The predicates test fixed prefix tables byte by byte and never
// allocate; only parse_cidr (for its error text) and normalize_domain do.
//
// The three address classes differ on purpose: "bogon" is what should not be
// seen as a public peer (IPv4-mapped, 6to4, Teredo, ULA included), "private"
// is the narrow local set that threat feeds skip, and "non-public" is what is
// not globally routable (unique-local and IPv4-mapped count as public there).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/ip_address.h"
#include "config/rule_types.h"

namespace quarnel::core {

using config::CidrNetwork;
using config::IpAddress;

// Tests the first four bytes of `a` (an IPv4 address).
bool is_bogon_ipv4(const IpAddress& a) noexcept;
// Tests the sixteen bytes of `a` (an IPv6 address).
bool is_bogon_ipv6(const IpAddress& a) noexcept;
// is_bogon_ipv4 or is_bogon_ipv6 by the address's family.
bool is_bogon(const IpAddress& a) noexcept;

bool is_private_address(const IpAddress& a) noexcept;
bool is_non_public_address(const IpAddress& a) noexcept;

// What outbound downloads (threat feeds) refuse to connect to: every IPv4
// address that is not globally routable (non-public above: this host,
// private, shared 100.64/10, loopback, link-local, multicast, reserved...),
// the IPv6 unspecified, loopback, unique-local, link-local, site-local,
// multicast and discard-only addresses and the IPv4-compatible block, and the
// IPv4-mapped, NAT64 (64:ff9b::/96, and the local-use 64:ff9b:1::/48 whole)
// and 6to4 forms judged by the IPv4 address inside them, so that no spelling
// of an internal address gets through.
bool is_internal_or_reserved_address(const IpAddress& a) noexcept;

// The embedded IPv4 address of ::ffff:a.b.c.d, or nothing.
std::optional<IpAddress> ipv4_mapped(const IpAddress& a) noexcept;

// "addr" or "addr/prefix". Errors: "invalid IP '<addr>': <reason>" and
// "invalid prefix '<prefix>': <reason>". The prefix is not checked against
// the family and host bits are kept.
common::Result<CidrNetwork> parse_cidr(std::string_view text);

// Membership with IPv4 networks also matching IPv4-mapped, Teredo and 6to4
// forms of their addresses; IPv6 networks never match IPv4-mapped addresses.
bool cidr_contains(const CidrNetwork& network, const IpAddress& address) noexcept;
// The address cidr_contains compares with a network of the given family: an
// IPv4 network sees IPv4 addresses and the IPv4 address inside mapped,
// Teredo and 6to4 forms; an IPv6 network sees IPv6 addresses that are not
// IPv4-mapped. Nothing when no network of that family can contain it.
std::optional<IpAddress> cidr_subject(bool v4_network, const IpAddress& address) noexcept;
// How many leading bits cidr_contains compares: the prefix length, at most
// the family's width.
unsigned cidr_compared_bits(const CidrNetwork& network) noexcept;

// Trailing dots removed, full Unicode lower-case, then the IDNA (UTS #46,
// non-transitional) ASCII form; when IDNA refuses the name, the lower-cased
// text.
std::string normalize_domain(std::string_view name);

// Full Unicode lower-case mapping (root locale); text that is not valid UTF-8
// is lower-cased in ASCII only.
std::string unicode_lower(std::string_view s);

}  // namespace quarnel::core
