// The machine's per-interface DNS settings, read and changed through short
// PowerShell commands run as child processes.
//
// Nothing here keeps state: each operation builds one command text, runs it
// through the ProcessRunner it is given and blocks until that process has
// exited (no time limit). The redirect of dns_redirect.h composes these into
// the pin of the machine's DNS at the local DNS server, its restore and its
// crash recovery. On Linux the runner is the simulated interface-DNS state
// of os/interface_dns_sim.h.
//
// Server texts are pasted between single quotes into a command, and some of
// them come from a file on disk (the crash sentinel), so they are outside
// input: every server text must be a plain IP address literal (an IPv6 one
// may carry a "%zone" of letters, digits, '-', '_' or '.'), and a command is
// never built with anything else. A refused text is logged and the
// operation fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "os/process.h"

namespace quarnel::platform {

inline constexpr const char* kDnsRedirectLogTarget = "quarnel_engine::platform::dns_redirect::windows_impl";

inline constexpr std::string_view kIpv4Family = "IPv4";
inline constexpr std::string_view kIpv6Family = "IPv6";
inline constexpr std::string_view kIpv4DefaultPrefix = "0.0.0.0/0";
inline constexpr std::string_view kIpv6DefaultPrefix = "::/0";
inline constexpr std::string_view kLoopbackV4Server = "127.0.0.1";
inline constexpr std::string_view kLoopbackV6Server = "::1";

// ---- command texts ---------------------------------------------------------

// "powershell", the five fixed arguments, then the command text.
std::vector<std::string> powershell_argv(std::string_view command);
std::string default_route_command(std::string_view prefix);
std::string dns_servers_command(std::uint32_t if_index, std::string_view family);
// Fails (with a log line) when a server text is not an IP address literal.
common::Result<std::string> set_dns_servers_command(std::uint32_t if_index, const std::vector<std::string>& servers);
std::string reset_dns_servers_command(std::uint32_t if_index);

// An IPv4 or IPv6 address literal, the IPv6 one with an optional zone.
bool is_server_address_literal(std::string_view text);

// The list with every text that is not an address literal left out, each
// such text logged as a warning naming `what` (where the list came from).
std::vector<std::string> keep_address_literals(std::vector<std::string> servers, std::string_view what);

// Lists of servers as log lines write them: ["a", "b"].
std::string format_server_list(const std::vector<std::string>& servers);

// ---- operations ------------------------------------------------------------

// The trimmed standard output, or "Failed to invoke PowerShell" over the
// runner's error, or "PowerShell command failed: <trimmed standard error>".
common::Result<std::string> run_powershell(os::ProcessRunner& runner, std::string_view command);

// The interface of the lowest-metric route of `prefix`; none without one.
common::Result<std::optional<std::uint32_t>> query_default_route_interface(os::ProcessRunner& runner,
                                                                           std::string_view prefix);

// The interface of the IPv4 default route, else of the IPv6 one.
common::Result<std::uint32_t> find_primary_interface(os::ProcessRunner& runner);

// The interface's servers of one family ("IPv4" or "IPv6"), in order.
common::Result<std::vector<std::string>> get_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index,
                                                                   std::string_view family);

common::Result<void> set_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index,
                                               const std::vector<std::string>& servers);
common::Result<void> reset_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index);
// Puts a recorded list back: the servers, or automatic DNS when the list is
// empty (an interface that had none was on DHCP/RA).
common::Result<void> put_back_interface_dns_servers(os::ProcessRunner& runner, std::uint32_t if_index,
                                                    const std::vector<std::string>& servers);

// 127.0.0.1 and ::1 (falling back to 127.0.0.1 alone with a warning), or
// 127.0.0.1 alone when `dual_stack` is false.
common::Result<void> pin_interface_dns_to_loopback(os::ProcessRunner& runner, std::uint32_t if_index,
                                                   bool dual_stack);
// The same, its error wrapped in "Cannot re-assert the loopback DNS pin".
common::Result<void> reassert_loopback_dns_pin(os::ProcessRunner& runner, std::uint32_t if_index, bool dual_stack);

// True when the text (before any "%", trimmed) is exactly "127.0.0.1" or "::1".
bool is_own_loopback_server(std::string_view server);

// The runner the engine changes DNS settings with: on Linux the simulated
// interface-DNS state at its default file.
std::shared_ptr<os::ProcessRunner> default_powershell_runner();

}  // namespace quarnel::platform
