// The redirect of the machine's DNS at the local DNS server, with its crash
// sentinel.
//
// The local DNS server only filters what reaches it, so the engine points
// the primary interface's DNS servers at 127.0.0.1 (and ::1) and keeps the
// previous servers to put back. A process that dies while DNS points at its
// own loopback listener would leave the machine without name resolution, so
// the previous servers are first written to a small sentinel file; the next
// start finds it and restores the interface before anything else.
//
// The sentinel, `dns_sentinel.json`, is written in one fixed compact layout:
//   {"v":2,"if_index":N,"original_v4":[...],"original_v6":[...]}
// through a temporary file and a rename, so a crash never leaves half a
// sentinel. It lives in the ProgramData folder; the roaming application-data
// folder is a second place it is looked for and deleted. Older files hold
// both families in one `original_servers` list.
//
// The sentinel is outside input: it is read with a size cap, and only
// address literals from it ever reach a command (interface_dns.h), and the
// POISONED check runs on those literals. Only the ProgramData copy is
// trusted, and only as a regular file opened without following a link: the
// per-user copy is writable by anything running as the user, so it is
// removed unread, and a link, FIFO, device or directory under the
// ProgramData name is reported and removed (a directory only when empty:
// one with entries stays and is reported at every start). The folder the
// sentinel lies in is checked component by component below the ProgramData
// root (os/trusted_path.h): a linked or foreign data folder is reported and
// nothing in it is read, written or removed. Whenever the sentinel cannot be
// used, every interface still pointed at our loopback pin is reset. A sentinel that does not parse, is larger than the
// cap, is not a regular file or names an interface that does not exist is
// reported, and the interface it names (or else every interface we can find
// that still points at our loopback) is reset to automatic DNS before the
// file goes, so the machine is never left pointed at a dead loopback
// resolver.
//
// `DnsRedirectGuard` is one active redirect; dropping it restores the
// interface. All operations block; the engine serialises them through its
// redirect slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "os/process.h"

namespace quarnel::platform {

inline constexpr std::string_view kDnsSentinelFileName = "dns_sentinel.json";
inline constexpr std::string_view kDnsPinDeclinedMarker = "dns-pin-declined";
// A sentinel is a few hundred bytes; anything larger is not ours.
inline constexpr std::size_t kDnsSentinelMaxBytes = 64 * 1024;

// The sentinel as read. `if_index` is required; the lists default to empty
// and `v` to 0.
struct Sentinel {
  std::uint32_t v = 0;
  std::uint32_t if_index = 0;
  std::vector<std::string> original_v4;
  std::vector<std::string> original_v6;
  std::vector<std::string> original_servers;

  bool operator==(const Sentinel&) const = default;
};

// The exact written form (version 2).
std::string render_dns_sentinel(std::uint32_t if_index, const std::vector<std::string>& v4,
                                const std::vector<std::string>& v6);
// All five fields; a missing `if_index`, a repeated key or text after the
// object make it unparsable. Unknown keys are ignored.
common::Result<Sentinel> parse_dns_sentinel(std::string_view text);
// `original_v4` then `original_v6` from version 2 on; `original_servers` before.
std::vector<std::string> sentinel_original_servers(const Sentinel& sentinel);

struct DnsSentinelPaths {
  std::optional<std::filesystem::path> primary;
  std::vector<std::filesystem::path> candidates;
};
DnsSentinelPaths dns_sentinel_paths();
// Failure is logged, never returned.
void write_dns_sentinel(std::uint32_t if_index, const std::vector<std::string>& v4, const std::vector<std::string>& v6);
std::optional<std::filesystem::path> find_existing_sentinel_path();
void remove_dns_sentinel();

bool dns_pin_declined_marker_present();
bool is_process_elevated();

// One active redirect. Move-only; dropping it runs restore_system_dns_or_warn
// (a moved-from guard restores nothing).
class DnsRedirectGuard {
 public:
  DnsRedirectGuard(std::shared_ptr<os::ProcessRunner> runner, std::vector<std::string> original_v4,
                   std::vector<std::string> original_v6, std::uint32_t if_index, bool dual_stack);
  DnsRedirectGuard(DnsRedirectGuard&& other) noexcept;
  DnsRedirectGuard& operator=(DnsRedirectGuard&& other) noexcept;
  DnsRedirectGuard(const DnsRedirectGuard&) = delete;
  DnsRedirectGuard& operator=(const DnsRedirectGuard&) = delete;
  ~DnsRedirectGuard();

  std::vector<std::string> original_v4;
  std::vector<std::string> original_v6;
  std::uint32_t if_index = 0;
  bool dual_stack = false;

  // original_v4 then original_v6: what a restore puts back.
  std::vector<std::string> original_servers() const;

  // The runner the guard's restore uses.
  os::ProcessRunner& runner() const { return *runner_; }
  const std::shared_ptr<os::ProcessRunner>& runner_ptr() const { return runner_; }

 private:
  std::shared_ptr<os::ProcessRunner> runner_;
};

// Records the previous servers (sentinel first), pins the primary interface
// and returns the guard.
common::Result<DnsRedirectGuard> redirect_system_dns_to_loopback(std::shared_ptr<os::ProcessRunner> runner,
                                                                 bool dual_stack);
// Puts the guard's servers back (or resets to automatic when it has none);
// on success deletes the sentinel and clears `redirected_interface_index`.
common::Result<void> restore_system_dns(const DnsRedirectGuard& guard);
// The same; a failure becomes one line on standard error with the manual command.
void restore_system_dns_or_warn(const DnsRedirectGuard& guard);
// The start-up recovery from a sentinel left by a crash. Never fails.
void recover_dns_after_crash(os::ProcessRunner& runner);

}  // namespace quarnel::platform
