#include "interception/windivert_loader.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/file_read.h"
#include "common/poison_lock.h"
#include "core/text_match.h"
#include "os/paths.h"

namespace quarnel::interception {

namespace fs = std::filesystem;

namespace {

// Digests a test trusts besides the official ones.
common::PoisonMutex<std::vector<std::string>>& trusted_extra() {
  static common::PoisonMutex<std::vector<std::string>> list;
  return list;
}

std::string sha256_hex(common::ByteView bytes) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return common::hex_encode({md, len});
}

std::function<void()>& after_digest_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void set_windivert_after_digest_hook_for_testing(std::function<void()> hook) {
  after_digest_hook() = std::move(hook);
}

void trust_windivert_digest_for_testing(std::string sha256_hex) {
  trusted_extra().lock()->push_back(std::move(sha256_hex));
}

void clear_trusted_windivert_digests_for_testing() {
  trusted_extra().lock()->clear();
}

bool windivert_digest_allowed(std::string_view sha256_hex) {
  for (auto d : kOfficialWinDivertSha256)
    if (core::eq_ignore_case(d, sha256_hex)) return true;
  auto trusted = trusted_extra().lock();
  for (auto& d : *trusted)
    if (core::eq_ignore_case(d, sha256_hex)) return true;
  return false;
}

common::Result<std::string> sha256_file_hex(const fs::path& path) {
  auto bytes = common::read_file_bytes(path, kWinDivertDllMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_hex(*bytes);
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

  // The file is opened once, then hashed and loaded through that one
  // descriptor: a build renamed over the path after the digest check is
  // never what gets loaded. A final symbolic link is refused, so the name
  // cannot be pointed at another file either.
  auto file = common::open_regular_file(path, kWinDivertDllMaxBytes, common::FileLinks::refuse);
  if (!file) return common::fail_with(fmt::format("Cannot read WinDivert DLL '{}'", shown), file.error());
  auto digest = [&]() -> common::Result<std::string> {
    auto bytes = common::read_fd_bytes(*file, kWinDivertDllMaxBytes);  // released once hashed
    if (!bytes) return std::unexpected(bytes.error());
    return sha256_hex(*bytes);
  }();
  if (!digest) return common::fail_with(fmt::format("Cannot read WinDivert DLL '{}'", shown), digest.error());

  if (!windivert_digest_allowed(*digest))
    return common::fail(fmt::format(
        "WinDivert.dll at '{}' (sha256 {}) is not on the verified-official allowlist — refusing to load an "
        "unverified kernel-driver loader (tampered or unsupported version). To run your own WinDivert build "
        "(LGPL right), an administrator can create the marker %ProgramData%\\Quarnel\\allow-unofficial-windivert "
        "and restart the service.",
        shown, *digest));

  if (const auto& hook = after_digest_hook(); hook) hook();
  auto lib = os::SharedLibrary::open_file(std::move(*file));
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
  if (auto sym = out->library->symbol("WinDivertRecvEx")) out->recv_ex = reinterpret_cast<os::DivertRecvExFn>(*sym);
  if (auto sym = out->library->symbol("WinDivertSendEx")) out->send_ex = reinterpret_cast<os::DivertSendExFn>(*sym);
  return std::shared_ptr<const WinDivertLibrary>(std::move(out));
}

common::Result<std::string> windivert_filter_cstring(std::string_view filter) {
  if (const auto pos = filter.find('\0'); pos != std::string_view::npos)
    return common::fail_with("WinDivert filter string contains null byte",
                             common::Error(fmt::format("nul byte found in provided data at position: {}", pos)));
  return std::string(filter);
}

}  // namespace quarnel::interception
