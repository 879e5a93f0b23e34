// The machine's per-interface DNS client settings and default routes, as the
// PowerShell network cmdlets of the system this firewall was designed for
// read and change them, simulated for Linux.
//
// The engine changes DNS settings only by running short PowerShell commands
// through a ProcessRunner. Linux has neither PowerShell nor those cmdlets, so
// this runner stands in for them: it understands exactly the four command
// forms the engine builds (the default route of one prefix, the DNS servers
// of one interface and family, setting an interface's servers, resetting
// them to automatic) and keeps the state they act on in a small JSON file, so
// that a crash and a restart of the engine see the same settings, as they
// would on the real machine. The engine's code cannot tell it from the real
// thing: a command it does not understand fails the way PowerShell reports a
// failed command (exit code 1 and a message on standard error).
//
// The file holds the interfaces (index, alias, the current IPv4 and IPv6
// servers, the servers DHCP and router advertisements hand out, whether the
// current servers were set by hand) and the routes (prefix, interface,
// metric). A missing file is a machine without interfaces or routes. A set
// replaces both families' servers with the addresses given (IPv4 ones for
// IPv4, IPv6 ones for IPv6); a reset puts the automatic servers back.
//
// Tests and the demo mode drive it through the injection API: make the n-th
// call fail, refuse one server address in a set, print junk instead of a
// query's answer, or hang calls until released (or until the caller's time
// limit, reported as the real runner does). Every command text is recorded
// in order, for byte-exact comparisons. Calls are serialised by one mutex
// around the file; nothing here is on a hot path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "os/process.h"

namespace quarnel::os {

struct SimulatedInterface {
  std::uint32_t index = 0;
  std::string alias;
  std::vector<std::string> ipv4;            // current servers, as the system prints them
  std::vector<std::string> ipv6;
  std::vector<std::string> automatic_ipv4;  // what DHCP hands out
  std::vector<std::string> automatic_ipv6;  // what router advertisements hand out
  bool static_servers = false;              // set by hand rather than automatic

  bool operator==(const SimulatedInterface&) const = default;
};

struct SimulatedRoute {
  std::string prefix;  // "0.0.0.0/0", "::/0", ...
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;

  bool operator==(const SimulatedRoute&) const = default;
};

struct InterfaceDnsState {
  std::vector<SimulatedInterface> interfaces;
  std::vector<SimulatedRoute> routes;

  bool operator==(const InterfaceDnsState&) const = default;
};

// The state file is outside input: read through the capped reader.
inline constexpr std::size_t kInterfaceDnsStateMaxBytes = 1024 * 1024;

common::Result<InterfaceDnsState> parse_interface_dns_state(std::string_view json);
std::string render_interface_dns_state(const InterfaceDnsState& state);

// Where the engine's simulator keeps its state unless told otherwise:
// $QUARNEL_INTERFACE_DNS_STATE when set, else interface-dns.json in the
// ProgramData folder of os/paths.h.
std::filesystem::path default_interface_dns_state_file();

class InterfaceDnsSimulator final : public ProcessRunner {
 public:
  explicit InterfaceDnsSimulator(std::filesystem::path state_file);

  using ProcessRunner::run;
  // Only "powershell" with the five fixed arguments and one command text is
  // known; any other program is reported missing, as on a machine without it.
  common::Result<ProcessOutput> run(const std::vector<std::string>& argv, const RunOptions& options) override;

  const std::filesystem::path& state_file() const { return state_file_; }
  // The state as the file holds it now (empty for a missing file).
  common::Result<InterfaceDnsState> state() const;
  common::Result<void> set_state(const InterfaceDnsState& state);
  // One interface, or none when the file lacks it (or cannot be read).
  std::optional<SimulatedInterface> interface_at(std::uint32_t index) const;

  // The `n`-th command from now (1 = the next) exits with code 1 and
  // `error_text` on standard error, changing nothing.
  void fail_call(std::size_t n, std::string error_text);
  // A set whose server list names `server` fails and changes nothing.
  void refuse_server(std::string server);
  // Forgets the failing calls, refused servers and junk output set so far.
  void clear_faults();
  // Route and server queries print `text` instead of their answer, until
  // called again with nothing.
  void print_junk(std::optional<std::string> text);
  // While on, every command waits before it runs until `release_hung`, or
  // until its time limit (then it fails with ETIMEDOUT, as the real runner).
  void hang(bool on);
  void release_hung();
  // Blocks until `n` commands are waiting in a hang (false after `timeout`).
  bool wait_for_hung(std::size_t n, std::chrono::milliseconds timeout) const;

  // Every command text run, in order.
  std::vector<std::string> commands() const;
  void clear_commands();

 private:
  ProcessOutput execute(const std::string& command);

  std::filesystem::path state_file_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> commands_;
  std::size_t calls_ = 0;
  std::map<std::size_t, std::string> failing_calls_;  // absolute call number → error text
  std::vector<std::string> refused_servers_;
  std::optional<std::string> junk_;
  bool hang_ = false;
  std::uint64_t release_generation_ = 0;
  std::size_t hung_ = 0;
};

}  // namespace quarnel::os
