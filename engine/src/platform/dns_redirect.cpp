#include "platform/dns_redirect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "os/elevation.h"
#include "os/paths.h"
#include "os/trusted_path.h"
#include "platform/interface_dns.h"
#include "platform/redirected_interface.h"

namespace quarnel::platform {

const common::RecordSpec<Sentinel>& record_spec(common::Tag<Sentinel>) {
  using S = Sentinel;
  static const auto spec = common::RecordSpec<S>("Sentinel")
                               .field("v", &S::v)
                               .field("if_index", &S::if_index, common::Presence::required)
                               .field("original_v4", &S::original_v4)
                               .field("original_v6", &S::original_v6)
                               .field("original_servers", &S::original_servers)
                               .omit_when_empty();  // version 1 only
  return spec;
}

namespace {

namespace fs = std::filesystem;

// What the redirect's already-pinned path reads of a sentinel: the index
// and any other key are ignored.
struct KeptServers {
  std::uint32_t v = 0;
  std::vector<std::string> original_v4;
  std::vector<std::string> original_v6;
  std::vector<std::string> original_servers;
};

// What is left to learn from a sentinel that does not parse whole.
struct SentinelIndex {
  std::optional<std::uint32_t> if_index;
};

const common::RecordSpec<KeptServers>& record_spec(common::Tag<KeptServers>) {
  static const auto spec = common::RecordSpec<KeptServers>("Sentinel")
                               .field("v", &KeptServers::v)
                               .field("original_v4", &KeptServers::original_v4)
                               .field("original_v6", &KeptServers::original_v6)
                               .field("original_servers", &KeptServers::original_servers);
  return spec;
}

const common::RecordSpec<SentinelIndex>& record_spec(common::Tag<SentinelIndex>) {
  static const auto spec = common::RecordSpec<SentinelIndex>("Sentinel").field("if_index", &SentinelIndex::if_index);
  return spec;
}

bool all_own_loopback(const std::vector<std::string>& servers) {
  return !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const std::string& s) {
    return is_own_loopback_server(s);
  });
}

std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The folder a sentinel lies in, checked below the folder it belongs to
// (os/trusted_path.h): the ProgramData root for the trusted copy, the
// roaming folder for the per-user one. Nothing is read, written or removed
// through a folder that fails.
common::Result<void> sentinel_folder_checked(const fs::path& sentinel) {
  const fs::path folder = sentinel.parent_path();
  const fs::path root = folder == os::program_data_dir() ? os::program_data_root() : os::roaming_app_data();
  return os::check_path_below(root, folder, ::geteuid());
}

// Removes a sentinel of ours: a file or link is unlinked (never followed),
// an empty directory removed; nothing through a refused folder.
void remove_sentinel_at(const fs::path& path) {
  if (!sentinel_folder_checked(path)) return;
  std::error_code ec;
  fs::remove(path, ec);
}

// The ProgramData copy as read for use. Only a regular file counts, opened
// without following a final link (so a link swapped in after the check is
// refused too): a link or a FIFO there would let whoever planted it choose
// what the recovery sets, or hang it.
struct TrustedSentinel {
  enum class Kind : std::uint8_t { Absent, Text, NotAFile, TooLarge, Unreadable, FolderRefused } kind = Kind::Absent;
  std::string text;        // Text
  std::string what;        // NotAFile: what it is instead; the others: the error
};

std::string_view kind_of_non_file(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

TrustedSentinel read_trusted_sentinel(const fs::path& path) {
  TrustedSentinel out;
  // The folder first: a linked or foreign data folder would hand us the
  // sentinel of wherever it points.
  if (auto folder = sentinel_folder_checked(path); !folder) {
    out.kind = TrustedSentinel::Kind::FolderRefused;
    out.what = folder.error().full_text();
    return out;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      out.kind = TrustedSentinel::Kind::Unreadable;
      out.what = std::generic_category().message(errno);
    }
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.kind = TrustedSentinel::Kind::NotAFile;
    out.what = kind_of_non_file(st.st_mode);
    return out;
  }
  auto bytes = common::read_file_bytes<std::string>(path, kDnsSentinelMaxBytes, common::FileLinks::refuse);
  if (bytes) {
    out.kind = TrustedSentinel::Kind::Text;
    out.text = std::move(*bytes);
    return out;
  }
  switch (bytes.error().os_code) {
    case ENOENT:
      out.kind = TrustedSentinel::Kind::Absent;
      break;
    case ELOOP:
      out.kind = TrustedSentinel::Kind::NotAFile;
      out.what = "a symbolic link";
      break;
    case EINVAL:
      out.kind = TrustedSentinel::Kind::NotAFile;
      out.what = "not a regular file";
      break;
    case EFBIG:
      out.kind = TrustedSentinel::Kind::TooLarge;
      out.what = bytes.error().message;
      break;
    default:
      out.kind = TrustedSentinel::Kind::Unreadable;
      out.what = bytes.error().message;
  }
  return out;
}

fs::path trusted_sentinel_path() { return os::program_data_dir() / kDnsSentinelFileName; }

// Whether a cmdlet failed because the interface it named does not exist.
bool names_unknown_interface(const common::Error& error) {
  return error.full_text().find("No MSFT_DNSClientServerAddress objects found") != std::string::npos;
}

// Resets to automatic every interface we can find whose servers are still
// our own loopback pin: the default-route interfaces of both families and
// the one this process last pinned. False when a reset failed.
bool reset_interfaces_pinned_to_us(os::ProcessRunner& runner) {
  std::vector<std::uint32_t> indexes;
  for (std::string_view prefix : {kIpv4DefaultPrefix, kIpv6DefaultPrefix})
    if (auto index = query_default_route_interface(runner, prefix); index && *index) indexes.push_back(**index);
  if (const std::uint32_t last = redirected_interface_index().load(); last != 0) indexes.push_back(last);
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  bool all_reset = true;
  for (std::uint32_t index : indexes) {
    bool pinned = false;
    for (std::string_view family : {kIpv4Family, kIpv6Family}) {
      auto servers = get_interface_dns_servers(runner, index, family);
      if (servers && all_own_loopback(keep_address_literals(std::move(*servers), "the interface's DNS servers")))
        pinned = true;
    }
    if (!pinned) continue;
    if (auto reset = reset_interface_dns_servers(runner, index); !reset) {
      LOG_ERROR(kDnsRedirectLogTarget,
                "DNS crash-recovery failed: {}. Run: Set-DnsClientServerAddress -InterfaceIndex {} "
                "-ResetServerAddresses",
                reset.error().short_text(), index);
      all_reset = false;
      continue;
    }
    LOG_WARN(kDnsRedirectLogTarget,
             "DNS crash-recovery: interface {} still pointed at our loopback resolver and was reset to automatic DNS "
             "(DHCP/RA)",
             index);
  }
  return all_reset;
}

// The per-user copies: anyone running as the user may write them, so what
// they name is never set. They are only removed; true when there was one.
bool remove_untrusted_sentinels() {
  bool found = false;
  const auto candidates = dns_sentinel_paths().candidates;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    struct stat st {};
    if (::lstat(candidates[i].c_str(), &st) != 0) continue;
    found = true;
    LOG_WARN(kDnsRedirectLogTarget,
             "DNS sentinel in the per-user folder is not trusted — removing it without using its servers path={:?}",
             candidates[i].string());
    remove_sentinel_at(candidates[i]);
  }
  return found;
}

// The interface to reset after a sentinel that does not parse: the index it
// still names, else the primary interface while its servers are our own
// loopback pin. None when neither is known.
std::optional<std::uint32_t> interface_of_unparsable_sentinel(os::ProcessRunner& runner, std::string_view text) {
  if (auto loose = common::read_json<SentinelIndex>(text); loose && loose->if_index && *loose->if_index != 0)
    return *loose->if_index;
  auto primary = find_primary_interface(runner);
  if (!primary) return std::nullopt;
  for (std::string_view family : {kIpv4Family, kIpv6Family}) {
    auto servers = get_interface_dns_servers(runner, *primary, family);
    if (servers && all_own_loopback(*servers)) return *primary;
  }
  return std::nullopt;
}

void recover_from_unparsable_sentinel(os::ProcessRunner& runner, const fs::path& path, std::string_view text) {
  std::error_code ec;
  const auto index = interface_of_unparsable_sentinel(runner, text);
  if (!index) {
    fs::remove(path, ec);
    return;
  }
  if (auto reset = reset_interface_dns_servers(runner, *index); !reset) {
    if (names_unknown_interface(reset.error())) {
      LOG_ERROR(kDnsRedirectLogTarget,
                "DNS crash-recovery: the sentinel names interface {}, which does not exist — resetting the interfaces "
                "still pointed at our loopback resolver instead",
                *index);
      if (reset_interfaces_pinned_to_us(runner)) fs::remove(path, ec);
      return;
    }
    LOG_ERROR(kDnsRedirectLogTarget,
              "DNS crash-recovery failed: {}. Run: Set-DnsClientServerAddress -InterfaceIndex {} "
              "-ResetServerAddresses",
              reset.error().short_text(), *index);
    return;  // the file stays, so the next start tries again
  }
  LOG_WARN(kDnsRedirectLogTarget,
           "DNS crash-recovery: the sentinel could not be read, so interface {} was reset to automatic DNS (DHCP/RA)",
           *index);
  fs::remove(path, ec);
}

}  // namespace

std::string render_dns_sentinel(std::uint32_t if_index, const std::vector<std::string>& v4,
                                const std::vector<std::string>& v6) {
  return common::write_json(Sentinel{2, if_index, v4, v6, {}});
}

common::Result<Sentinel> parse_dns_sentinel(std::string_view text) { return common::read_json<Sentinel>(text); }

std::vector<std::string> sentinel_original_servers(const Sentinel& sentinel) {
  if (sentinel.v >= 2) return joined(sentinel.original_v4, sentinel.original_v6);
  return sentinel.original_servers;
}

DnsSentinelPaths dns_sentinel_paths() {
  DnsSentinelPaths paths;
  paths.candidates.push_back(os::program_data_dir() / kDnsSentinelFileName);
  paths.candidates.push_back(os::roaming_app_data() / "Quarnel" / kDnsSentinelFileName);
  paths.primary = paths.candidates.front();
  return paths;
}

void write_dns_sentinel(std::uint32_t if_index, const std::vector<std::string>& v4,
                        const std::vector<std::string>& v6) {
  const auto paths = dns_sentinel_paths();
  if (!paths.primary) return;
  if (auto folder = sentinel_folder_checked(*paths.primary); !folder) {
    LOG_WARN(kDnsRedirectLogTarget, "DNS sentinel not written: its folder is refused ({})", folder.error().full_text());
    return;
  }
  std::error_code ec;
  fs::create_directories(paths.primary->parent_path(), ec);
  if (auto written = common::write_file_atomic(*paths.primary, render_dns_sentinel(if_index, v4, v6)); !written)
    LOG_WARN(kDnsRedirectLogTarget, "DNS sentinel write failed ({}): {}", paths.primary->string(),
             written.error().full_text());
}

std::optional<fs::path> find_existing_sentinel_path() {
  for (const auto& p : dns_sentinel_paths().candidates) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return p;  // a dangling link counts: it must go too
  }
  return std::nullopt;
}

void remove_dns_sentinel() {
  for (const auto& p : dns_sentinel_paths().candidates) remove_sentinel_at(p);
}

bool dns_pin_declined_marker_present() {
  struct stat st {};
  const fs::path marker = os::program_data_dir() / kDnsPinDeclinedMarker;
  // As the desktop's markers: none without a data folder of our own.
  return sentinel_folder_checked(marker) && ::stat(marker.c_str(), &st) == 0;
}

bool is_process_elevated() { return os::is_elevated(); }

DnsRedirectGuard::DnsRedirectGuard(std::shared_ptr<os::ProcessRunner> runner, std::vector<std::string> v4,
                                   std::vector<std::string> v6, std::uint32_t index, bool dual)
    : original_v4(std::move(v4)), original_v6(std::move(v6)), if_index(index), dual_stack(dual),
      runner_(std::move(runner)) {}

DnsRedirectGuard::DnsRedirectGuard(DnsRedirectGuard&& other) noexcept
    : original_v4(std::move(other.original_v4)), original_v6(std::move(other.original_v6)),
      if_index(other.if_index), dual_stack(other.dual_stack), runner_(std::move(other.runner_)) {}

DnsRedirectGuard& DnsRedirectGuard::operator=(DnsRedirectGuard&& other) noexcept {
  if (this != &other) {
    if (runner_) restore_system_dns_or_warn(*this);
    original_v4 = std::move(other.original_v4);
    original_v6 = std::move(other.original_v6);
    if_index = other.if_index;
    dual_stack = other.dual_stack;
    runner_ = std::move(other.runner_);
  }
  return *this;
}

DnsRedirectGuard::~DnsRedirectGuard() {
  if (runner_) restore_system_dns_or_warn(*this);
}

std::vector<std::string> DnsRedirectGuard::original_servers() const { return joined(original_v4, original_v6); }

common::Result<DnsRedirectGuard> redirect_system_dns_to_loopback(std::shared_ptr<os::ProcessRunner> runner,
                                                                 bool dual_stack) {
  auto index = find_primary_interface(*runner);
  if (!index) return common::fail_with("Cannot determine primary network interface", std::move(index.error()));
  auto v4_read = get_interface_dns_servers(*runner, *index, kIpv4Family);
  if (!v4_read)
    return common::fail_with("Cannot read current IPv4 DNS server configuration", std::move(v4_read.error()));
  const std::string source = fmt::format("interface {}'s current DNS servers", *index);
  std::vector<std::string> ipv4_list = keep_address_literals(std::move(*v4_read), source);
  std::vector<std::string> ipv6_list;
  if (auto v6_read = get_interface_dns_servers(*runner, *index, kIpv6Family))
    ipv6_list = keep_address_literals(std::move(*v6_read), source);

  const bool ipv4_ours = all_own_loopback(ipv4_list);
  const bool ipv6_ours = all_own_loopback(ipv6_list);
  if (ipv4_ours || ipv6_ours) {
    // Only the ProgramData copy, and only a regular file, may name what
    // goes back on the interface.
    std::optional<KeptServers> kept;
    if (auto found = read_trusted_sentinel(trusted_sentinel_path()); found.kind == TrustedSentinel::Kind::Text) {
      if (auto parsed = common::read_json<KeptServers>(found.text)) kept = std::move(*parsed);
    }
    std::vector<std::string> kept_v4, kept_v6;
    if (kept) {
      const std::string from_sentinel = "the DNS sentinel";
      if (kept->v >= 2) {
        kept_v4 = keep_address_literals(std::move(kept->original_v4), from_sentinel);
        kept_v6 = keep_address_literals(std::move(kept->original_v6), from_sentinel);
      } else {
        kept_v4 = keep_address_literals(std::move(kept->original_servers), from_sentinel);
      }
    }
    const bool unusable = !kept_v4.empty() && std::all_of(kept_v4.begin(), kept_v4.end(), [](const auto& s) {
      return is_own_loopback_server(s);
    }) && std::all_of(kept_v6.begin(), kept_v6.end(), [](const auto& s) { return is_own_loopback_server(s); });
    if (kept && !unusable) {
      LOG_WARN(kDnsRedirectLogTarget,
               "DNS already pinned to loopback from a previous run — keeping the EXISTING sentinel's original servers "
               "(v4={} v6={}) instead of recording our own pin as the original interface_index={}",
               format_server_list(kept_v4), format_server_list(kept_v6), *index);
      ipv4_list = std::move(kept_v4);
      ipv6_list = std::move(kept_v6);
    } else {
      LOG_ERROR(kDnsRedirectLogTarget,
                "DNS is already pinned to loopback but NO sentinel survives — the original servers are "
                "unrecoverable. Falling back to DHCP/automatic on restore rather than re-pinning loopback. "
                "interface_index={}",
                *index);
      if (ipv4_ours) ipv4_list.clear();
      if (ipv6_ours) ipv6_list.clear();
    }
  }

  write_dns_sentinel(*index, ipv4_list, ipv6_list);
  if (auto pinned = pin_interface_dns_to_loopback(*runner, *index, dual_stack); !pinned)
    return common::fail_with("Cannot redirect DNS to loopback (127.0.0.1 / ::1)", std::move(pinned.error()));
  LOG_INFO(kDnsRedirectLogTarget,
           "System DNS redirected to loopback (127.0.0.1 + ::1 → local Quarnel proxy) interface_index={} "
           "previous_v4={} previous_v6={}",
           *index, format_server_list(ipv4_list), format_server_list(ipv6_list));
  redirected_interface_index().store(*index);
  return DnsRedirectGuard(std::move(runner), std::move(ipv4_list), std::move(ipv6_list), *index, dual_stack);
}

common::Result<void> restore_system_dns(const DnsRedirectGuard& guard) {
  const auto servers = guard.original_servers();
  if (!servers.empty()) {
    if (auto set = set_interface_dns_servers(guard.runner(), guard.if_index, servers); !set)
      return common::fail_with("Failed to restore static DNS servers", std::move(set.error()));
    LOG_INFO(kDnsRedirectLogTarget,
             "System DNS restored to previous static servers (both families) interface_index={} servers_v4={} "
             "servers_v6={}",
             guard.if_index, format_server_list(guard.original_v4), format_server_list(guard.original_v6));
  } else {
    if (auto reset = reset_interface_dns_servers(guard.runner(), guard.if_index); !reset)
      return common::fail_with("Failed to restore DNS to automatic (DHCP/RA)", std::move(reset.error()));
    LOG_INFO(kDnsRedirectLogTarget, "System DNS restored to automatic (DHCP/RA) interface_index={}", guard.if_index);
  }
  remove_dns_sentinel();
  redirected_interface_index().store(0);
  return {};
}

void restore_system_dns_or_warn(const DnsRedirectGuard& guard) {
  if (auto restored = restore_system_dns(guard); !restored) {
    const std::string line = fmt::format(
        "Quarnel: WARNING — failed to restore system DNS: {}. Run: Set-DnsClientServerAddress -InterfaceIndex {} "
        "-ResetServerAddresses\n",
        restored.error().short_text(), guard.if_index);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

void recover_dns_after_crash(os::ProcessRunner& runner) {
  const bool untrusted_found = remove_untrusted_sentinels();
  const fs::path path = trusted_sentinel_path();
  auto found = read_trusted_sentinel(path);
  switch (found.kind) {
    case TrustedSentinel::Kind::Absent:
      // A per-user copy alone may still mean a pin left behind: undo that
      // without taking anything from the copy.
      if (untrusted_found) (void)reset_interfaces_pinned_to_us(runner);
      return;
    case TrustedSentinel::Kind::Unreadable:
      // Unreadable now: what it holds cannot be put back, but the pin it
      // stands for must not stay. The file stays for the next start.
      LOG_WARN(kDnsRedirectLogTarget,
               "DNS sentinel cannot be read ({}) — keeping it for the next start and resetting any interface still "
               "pointed at our loopback resolver path={:?}",
               found.what, path.string());
      (void)reset_interfaces_pinned_to_us(runner);
      return;
    case TrustedSentinel::Kind::FolderRefused:
      // Not ours to read or remove: only our own pin is undone.
      LOG_WARN(kDnsRedirectLogTarget,
               "DNS sentinel folder is not trusted ({}) — nothing in it is used or removed; resetting any interface "
               "still pointed at our loopback resolver",
               found.what);
      (void)reset_interfaces_pinned_to_us(runner);
      return;
    case TrustedSentinel::Kind::NotAFile: {
      std::error_code ec;
      // An empty directory goes like a file; one with entries is left and
      // reported again at the next start, rather than deleted with them.
      fs::remove(path, ec);
      struct stat st {};
      const bool left = ::lstat(path.c_str(), &st) == 0;
      if (left)
        LOG_WARN(kDnsRedirectLogTarget,
                 "DNS sentinel is {}, not a file Quarnel wrote — not trusted; it could not be removed ({}), resetting "
                 "any interface still pointed at our loopback resolver path={:?}",
                 found.what, ec ? ec.message() : std::string("still present"), path.string());
      else
        LOG_WARN(kDnsRedirectLogTarget,
                 "DNS sentinel is {}, not a file Quarnel wrote — not trusted; removing it and resetting any interface "
                 "still pointed at our loopback resolver path={:?}",
                 found.what, path.string());
      (void)reset_interfaces_pinned_to_us(runner);
      return;
    }
    case TrustedSentinel::Kind::TooLarge:
      // Far larger than anything we write: not ours, and it would stay for
      // ever, so it goes the way of a sentinel that does not parse.
      LOG_WARN(kDnsRedirectLogTarget, "DNS sentinel parse failed: {} — removing stale file", found.what);
      recover_from_unparsable_sentinel(runner, path, {});
      return;
    case TrustedSentinel::Kind::Text:
      break;
  }
  const std::string& text = found.text;
  auto sentinel = parse_dns_sentinel(text);
  if (!sentinel) {
    LOG_WARN(kDnsRedirectLogTarget, "DNS sentinel parse failed: {} — removing stale file", sentinel.error().message);
    recover_from_unparsable_sentinel(runner, path, text);
    return;
  }
  LOG_WARN(kDnsRedirectLogTarget,
           "DNS sentinel found — Quarnel appears to have crashed while DNS was redirected. Restoring DNS for interface "
           "{}…",
           sentinel->if_index);
  // Texts that are not addresses go first, so that the loopback check sees
  // exactly what would be set: a poisoned list with a stray text beside it
  // must not put the interface back on our own dead loopback pin.
  std::vector<std::string> servers = keep_address_literals(sentinel_original_servers(*sentinel), "the DNS sentinel");
  if (all_own_loopback(servers)) {
    LOG_ERROR(kDnsRedirectLogTarget,
              "DNS sentinel is POISONED (its 'original' servers are our own loopback pin: {}) — a pre-2026-07-15 "
              "build recorded its own redirect. Restoring DHCP/automatic instead; if this box used static DNS, set it "
              "manually. interface_index={}",
              format_server_list(servers), sentinel->if_index);
    servers.clear();
  }
  // Index 0 names no interface at all.
  common::Result<void> restored;
  if (sentinel->if_index != 0) restored = put_back_interface_dns_servers(runner, sentinel->if_index, servers);
  if (sentinel->if_index == 0 || (!restored && names_unknown_interface(restored.error()))) {
    // Reported once: the sentinel goes as soon as every interface still
    // pinned to us is reset, so the next start does not meet it again.
    LOG_ERROR(kDnsRedirectLogTarget,
              "DNS crash-recovery: the sentinel names interface {}, which does not exist — resetting the interfaces "
              "still pointed at our loopback resolver instead",
              sentinel->if_index);
    if (reset_interfaces_pinned_to_us(runner)) remove_dns_sentinel();
    return;
  }
  if (!restored) {
    LOG_ERROR(kDnsRedirectLogTarget,
              "DNS crash-recovery failed: {}. Run: Set-DnsClientServerAddress -InterfaceIndex {} -ResetServerAddresses",
              restored.error().short_text(), sentinel->if_index);
    return;
  }
  LOG_INFO(kDnsRedirectLogTarget, "DNS crash-recovery: restored successfully");
  remove_dns_sentinel();
}

}  // namespace quarnel::platform
