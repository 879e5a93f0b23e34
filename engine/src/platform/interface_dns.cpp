#include "platform/interface_dns.h"

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "os/interface_dns_sim.h"

namespace quarnel::platform {

namespace {

constexpr std::size_t kMaxZoneLength = 64;

bool zone_char(char c) { return common::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

std::vector<std::string> powershell_argv(std::string_view command) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(command)};
}

std::string default_route_command(std::string_view prefix) {
  return fmt::format(
      "(Get-NetRoute -DestinationPrefix '{}' -ErrorAction SilentlyContinue | Sort-Object -Property RouteMetric | "
      "Select-Object -First 1 -ExpandProperty InterfaceIndex)",
      prefix);
}

std::string dns_servers_command(std::uint32_t if_index, std::string_view family) {
  return fmt::format(
      "(Get-DnsClientServerAddress -InterfaceIndex {} -AddressFamily {} -ErrorAction SilentlyContinue).ServerAddresses",
      if_index, family);
}

common::Result<std::string> set_dns_servers_command(std::uint32_t if_index, const std::vector<std::string>& servers) {
  std::string elements;
  for (const auto& s : servers) {
    if (!is_server_address_literal(s)) {
      LOG_WARN(kDnsRedirectLogTarget,
               "refusing DNS server text {} for interface {}: not an IP address literal, so it never enters a "
               "PowerShell command",
               format_server_list({s}), if_index);
      return common::fail(fmt::format("DNS server text {} is not an IP address literal", format_server_list({s})));
    }
    if (!elements.empty()) elements += ',';
    elements += '\'';
    elements += s;
    elements += '\'';
  }
  return fmt::format("Set-DnsClientServerAddress -InterfaceIndex {} -ServerAddresses @({}) -ErrorAction Stop", if_index,
                     elements);
}

std::string reset_dns_servers_command(std::uint32_t if_index) {
  return fmt::format("Set-DnsClientServerAddress -InterfaceIndex {} -ResetServerAddresses -ErrorAction Stop", if_index);
}

bool is_server_address_literal(std::string_view text) {
  std::string_view address = text;
  std::optional<std::string_view> zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    address = text.substr(0, pct);
    zone = text.substr(pct + 1);
  }
  const auto parsed = config::parse_ip_address(address);
  if (!parsed) return false;
  if (!zone) return true;
  if (!parsed->is_v6() || zone->empty() || zone->size() > kMaxZoneLength) return false;
  for (char c : *zone)
    if (!zone_char(c)) return false;
  return true;
}

std::vector<std::string> keep_address_literals(std::vector<std::string> servers, std::string_view what) {
  std::vector<std::string> kept;
  kept.reserve(servers.size());
  for (auto& s : servers) {
    if (is_server_address_literal(s)) {
      kept.push_back(std::move(s));
    } else {
      LOG_WARN(kDnsRedirectLogTarget, "ignoring DNS server text {} from {}: not an IP address literal",
               format_server_list({s}), what);
    }
  }
  return kept;
}

std::string format_server_list(const std::vector<std::string>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (char c : servers[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

common::Result<std::string> run_powershell(os::ProcessRunner& runner, std::string_view command) {
  os::RunOptions options;
  options.timeout = os::kNoTimeLimit;
  auto result = runner.run(powershell_argv(command), options);
  if (!result) return common::fail_with("Failed to invoke PowerShell", std::move(result.error()));
  if (result->exit_code != 0) {
    const std::string err = common::utf8_lossy(result->err);
    return common::fail(fmt::format("PowerShell command failed: {}", common::trim_unicode_space(err)));
  }
  const std::string out = common::utf8_lossy(result->out);
  return std::string(common::trim_unicode_space(out));
}

common::Result<std::optional<std::uint32_t>> query_default_route_interface(os::ProcessRunner& runner,
                                                                           std::string_view prefix) {
  auto out = run_powershell(runner, default_route_command(prefix));
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->empty()) return std::optional<std::uint32_t>();
  std::uint64_t value = 0;
  if (auto err = common::parse_unsigned_decimal(*out, 0xFFFFFFFFu, value))
    return common::fail_with("Interface index is not a valid number", common::Error(std::string(*err)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

common::Result<std::uint32_t> find_primary_interface(os::ProcessRunner& runner) {
  for (std::string_view prefix : {kIpv4DefaultPrefix, kIpv6DefaultPrefix}) {
    auto index = query_default_route_interface(runner, prefix);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index) return **index;
  }
  return common::fail("No default IPv4 or IPv6 route found — cannot determine primary interface");
}

common::Result<std::vector<std::string>> get_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index,
                                                                   std::string_view family) {
  auto out = run_powershell(runner, dns_servers_command(if_index, family));
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<std::string> servers;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim_unicode_space(line);
    if (!line.empty()) servers.emplace_back(line);
  }
  return servers;
}

common::Result<void> set_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index,
                                               const std::vector<std::string>& servers) {
  auto command = set_dns_servers_command(if_index, servers);
  if (!command) return std::unexpected(std::move(command.error()));
  auto out = run_powershell(runner, *command);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

common::Result<void> reset_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index) {
  auto out = run_powershell(runner, reset_dns_servers_command(if_index));
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

common::Result<void> put_back_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index,
                                                    const std::vector<std::string>& servers) {
  return servers.empty() ? reset_interface_dns_servers(runner, if_index)
                         : set_interface_dns_servers(runner, if_index, servers);
}

common::Result<void> pin_interface_dns_to_loopback(os::ProcessRunner& runner, std::uint32_t if_index,
                                                   bool dual_stack) {
  const std::vector<std::string> v4_only{std::string(kLoopbackV4Server)};
  if (dual_stack) {
    auto both = set_interface_dns_servers(runner, if_index,
                                          {std::string(kLoopbackV4Server), std::string(kLoopbackV6Server)});
    if (both) return {};
    LOG_WARN(kDnsRedirectLogTarget,
             "dual-stack DNS pin (127.0.0.1 + ::1) failed ({}); falling back to IPv4-only pin interface_index={}",
             both.error().full_text(), if_index);
    return set_interface_dns_servers(runner, if_index, v4_only);
  }
  LOG_INFO(kDnsRedirectLogTarget,
           "pinning IPv4 loopback only — the [::1] listener is not answering, so pinning it would black-hole every "
           "query the OS routes over IPv6 interface_index={}",
           if_index);
  return set_interface_dns_servers(runner, if_index, v4_only);
}

common::Result<void> reassert_loopback_dns_pin(os::ProcessRunner& runner, std::uint32_t if_index, bool dual_stack) {
  auto pinned = pin_interface_dns_to_loopback(runner, if_index, dual_stack);
  if (!pinned) return common::fail_with("Cannot re-assert the loopback DNS pin", std::move(pinned.error()));
  return {};
}

bool is_own_loopback_server(std::string_view server) {
  const auto pct = server.find('%');
  const std::string_view address = common::trim_unicode_space(server.substr(0, pct));
  return address == kLoopbackV4Server || address == kLoopbackV6Server;
}

std::shared_ptr<os::ProcessRunner> default_powershell_runner() {
  return std::make_shared<os::InterfaceDnsSimulator>(os::default_interface_dns_state_file());
}

}  // namespace quarnel::platform
