// IocEntry: one threat indicator as one source delivered it.
//
// The feed parsers and the operator's insertions set exactly one of `ip`,
// `domain`, `ja4` and `sha256`; the record itself allows more, and the
// registry files an entry under every one it has. An entry is a plain value:
// each index list holds its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/ip_address.h"

namespace quarnel::intelligence {

using config::IpAddress;

struct IocEntry {
  std::optional<IpAddress> ip;
  std::optional<std::uint16_t> port;  // came with the address; never looked up
  std::optional<std::string> domain;  // lower case
  std::optional<std::string> ja4;     // as delivered (case kept)
  std::optional<std::string> sha256;  // lower case
  std::string threat_type;
  std::string malware;  // empty when unknown
  std::string first_seen;
  std::string last_seen;
  std::string source;  // feed name, or "custom"
  std::uint8_t confidence = 0;
  std::optional<std::string> external_id;
  std::optional<std::string> tlp;
  std::optional<std::uint64_t> expires_at;  // Unix seconds; absent: never expires

  bool operator==(const IocEntry&) const = default;
};

using IocList = std::vector<IocEntry>;

}  // namespace quarnel::intelligence
