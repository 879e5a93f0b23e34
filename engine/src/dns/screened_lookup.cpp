#include "dns/screened_lookup.h"

#include "common/utf8.h"
#include "dns/bootstrap.h"

namespace quarnel::dns {

common::Result<std::vector<config::IpAddress>> system_address_lookup(const std::string& host, std::uint16_t port) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto found = system_host_lookup(name, port);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<config::IpAddress> out;
  out.reserve(found->size());
  for (const auto& a : *found) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      out.push_back(config::IpAddress::v4(b[0], b[1], b[2], b[3]));
    } else {
      out.push_back(config::IpAddress::v6(a.to_v6().to_bytes()));
    }
  }
  return out;
}

std::expected<std::vector<config::IpAddress>, std::string> resolve_screened(
    std::string_view shown, const std::string& name, std::uint16_t port, const AddressResolver& resolve,
    const std::function<bool(const config::IpAddress&)>& is_internal) {
  // The name is the operator's (or the page's) text, of any length: every
  // refusal quotes at most its first 128 bytes.
  const std::string quoted = common::quoted_excerpt(shown);
  const std::string where = quoted + ":" + std::to_string(port);
  auto resolved = resolve(name, port);
  if (!resolved) return std::unexpected("resolve " + where + ": " + resolved.error().message);
  if (resolved->empty()) return std::unexpected("no address for " + where);
  std::vector<config::IpAddress> out;
  for (const auto& a : *resolved)
    if (!is_internal(a)) out.push_back(a);
  if (out.empty())
    return std::unexpected("host '" + quoted + "' resolved only to internal/reserved addresses (" +
                           std::to_string(resolved->size()) +
                           " screened out — possible DNS-rebinding); refusing to connect");
  return out;
}

}  // namespace quarnel::dns
