#include "interception/windivert_loader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "core/text_match.h"
#include "os/paths.h"

namespace quarnel::interception {

namespace fs = std::filesystem;

namespace {

std::mutex& trusted_mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& trusted_extra() {
  static std::vector<std::string> list;
  return list;
}

common::Error os_error(int err) { return common::Error(std::strerror(err), err); }

// Digest of the whole file behind `fd`, read in chunks from its start.
common::Result<std::string> digest_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error("not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > kWinDivertDllMaxBytes)
    return std::unexpected(common::Error(fmt::format("file larger than {} bytes", kWinDivertDllMaxBytes)));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(common::Error("SHA-256 unavailable"));
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uintmax_t total = 0;
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uintmax_t>(n);
    if (total > kWinDivertDllMaxBytes)
      return std::unexpected(common::Error(fmt::format("file larger than {} bytes", kWinDivertDllMaxBytes)));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  std::uint8_t md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return common::hex_encode({md, len});
}

common::Result<int> open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

}  // namespace

void trust_windivert_digest_for_testing(std::string sha256_hex) {
  std::lock_guard lock(trusted_mutex());
  trusted_extra().push_back(std::move(sha256_hex));
}

void clear_trusted_windivert_digests_for_testing() {
  std::lock_guard lock(trusted_mutex());
  trusted_extra().clear();
}

bool windivert_digest_allowed(std::string_view sha256_hex) {
  for (auto d : kOfficialWinDivertSha256)
    if (core::eq_ignore_case(d, sha256_hex)) return true;
  std::lock_guard lock(trusted_mutex());
  for (auto& d : trusted_extra())
    if (core::eq_ignore_case(d, sha256_hex)) return true;
  return false;
}

common::Result<std::string> sha256_file_hex(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  common::UniqueFd guard(*fd);
  return digest_fd(guard.get());
}

fs::path locate_windivert_dll(std::string_view override_path) {
  if (!override_path.empty()) return fs::path(override_path);
  std::error_code ec;
  const fs::path dir = os::program_dir();
  if (!dir.empty()) {
    fs::path next_to_exe = dir / os::kDivertLibraryFileName;
    if (fs::exists(fs::symlink_status(next_to_exe, ec))) return next_to_exe;
  }
  if (const char* root = std::getenv("SystemRoot")) {
    fs::path sys = fs::path(root) / "System32" / os::kDivertLibraryFileName;
    if (fs::exists(fs::symlink_status(sys, ec))) return sys;
  }
  return {};
}

bool is_trusted_root_path(const fs::path& path) { return !path.empty() && path.is_absolute(); }

common::Result<std::shared_ptr<const WinDivertLibrary>> load_windivert_dll(const fs::path& path) {
  const std::string shown = path.string();
  if (!is_trusted_root_path(path))
    return common::fail(fmt::format(
        "refusing to load WinDivert from non-absolute path '{}' — absolute trusted-root path required "
        "(search-order-hijack guard)",
        shown));

  auto fd = open_for_reading(path);
  if (!fd) return common::fail_with(fmt::format("Cannot read WinDivert DLL '{}'", shown), fd.error());
  common::UniqueFd guard(*fd);
  auto digest = digest_fd(guard.get());
  if (!digest) return common::fail_with(fmt::format("Cannot read WinDivert DLL '{}'", shown), digest.error());

  if (!windivert_digest_allowed(*digest))
    return common::fail(fmt::format(
        "WinDivert.dll at '{}' (sha256 {}) is not on the verified-official allowlist — refusing to load an "
        "unverified kernel-driver loader (tampered or unsupported version). To run your own WinDivert build "
        "(LGPL right), an administrator can create the marker %ProgramData%\\Quarnel\\allow-unofficial-windivert "
        "and restart the service.",
        shown, *digest));

  auto lib = os::SharedLibrary::open(path);
  if (!lib) return common::fail_with(fmt::format("Cannot load WinDivert from '{}' — install WinDivert 2.x", shown),
                                     lib.error());

  auto out = std::make_shared<WinDivertLibrary>();
  out->library = *lib;
  struct Required {
    const char* name;
    void** slot;
  };
  const Required required[] = {
      {"WinDivertOpen", reinterpret_cast<void**>(&out->open)},
      {"WinDivertRecv", reinterpret_cast<void**>(&out->recv)},
      {"WinDivertSend", reinterpret_cast<void**>(&out->send)},
      {"WinDivertClose", reinterpret_cast<void**>(&out->close)},
  };
  for (const auto& r : required) {
    auto sym = out->library->symbol(r.name);
    // Returning drops the only reference, which unloads the library.
    if (!sym) return common::fail_with(fmt::format("{} symbol not found", r.name), sym.error());
    *r.slot = *sym;
  }
  if (auto sym = out->library->symbol("WinDivertHelperCalcChecksums"))
    out->calc_checksums = reinterpret_cast<os::DivertCalcChecksumsFn>(*sym);
  return std::shared_ptr<const WinDivertLibrary>(std::move(out));
}

common::Result<std::string> windivert_filter_cstring(std::string_view filter) {
  if (const auto pos = filter.find('\0'); pos != std::string_view::npos)
    return common::fail_with("WinDivert filter string contains null byte",
                             common::Error(fmt::format("nul byte found in provided data at position: {}", pos)));
  return std::string(filter);
}

}  // namespace quarnel::interception
