// Finding, proving and loading the packet-divert library.
//
// The engine never links against the divert library: it finds the file at
// run time, proves that it is one of the builds we accept, loads it and
// resolves the entry points it uses into one shared, immutable record: four
// it cannot do without, and the checksum helper and the batch receive and
// send, which it uses where the library has them.
// The library is the user-mode half of a kernel-driver loader in a process
// that runs elevated, so a file planted in a search-path directory or a
// modified build must never be loaded: only absolute paths are accepted, and
// the file's SHA-256 digest must be on the built-in allow-list. The file is
// opened once (never through a final symbolic link) and hashed and loaded
// through that one descriptor, so the bytes checked are the bytes loaded even
// when another build is renamed over the path meanwhile. The loader consults
// no setting and no marker file for that check.
//
// Tests and the demo mode load the stand-in library built from our own code
// (os/divert_standin); its digest changes with every build, so they add it to
// the allow-list through `trust_windivert_digest_for_testing`, a hook of the
// program itself that no configuration file, environment variable or user
// setting reaches.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/result.h"
#include "os/divert.h"
#include "os/shared_library.h"

namespace quarnel::interception {

inline constexpr std::string_view kWinDivertLogTarget = "quarnel_engine::interception::windivert";

// The loaded library and its entry points; shared by the interceptor task
// and its threads, unloaded when the last holder lets go.
struct WinDivertLibrary {
  std::shared_ptr<os::SharedLibrary> library;
  os::DivertOpenFn open = nullptr;
  os::DivertRecvFn recv = nullptr;
  os::DivertSendFn send = nullptr;
  os::DivertCloseFn close = nullptr;
  os::DivertCalcChecksumsFn calc_checksums = nullptr;  // absent when the library does not export it
  os::DivertRecvExFn recv_ex = nullptr;  // the batch receive; absent when the library does not export it
  os::DivertSendExFn send_ex = nullptr;  // the batch send; absent when the library does not export it
};

// Closes a divert handle once, whichever comes first: the engine's stop
// (run on the stopping thread) or the interceptor's own shutdown.
class DivertHandleCloser {
 public:
  DivertHandleCloser(const WinDivertLibrary& lib, void* handle, const std::optional<common::CancellationToken>& stop)
      : lib_(lib), handle_(handle) {
    if (stop) registration_ = stop->on_cancel([this] { close(); });
  }
  DivertHandleCloser(const DivertHandleCloser&) = delete;
  DivertHandleCloser& operator=(const DivertHandleCloser&) = delete;

  void close() noexcept {
    if (!closed_.exchange(true)) lib_.close(handle_);
  }

 private:
  const WinDivertLibrary& lib_;
  void* handle_;
  std::atomic<bool> closed_{false};
  // Last, so it goes first: its end waits for a stop callback in flight.
  common::CancelRegistration registration_;
};

// SHA-256 digests (64 lower-case hex characters) of the two official 64-bit
// builds of the divert library that the product ships with. Release
// engineering records the digests of the shipped builds here; until then the
// entries are all zeros, which no file can produce, so only a build added
// through the test hook loads.
inline constexpr std::array<std::string_view, 2> kOfficialWinDivertSha256 = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000000",
};

// Accepts the library with this digest as well (tests and the demo mode).
void trust_windivert_digest_for_testing(std::string sha256_hex);
// Forgets every digest added by the hook.
void clear_trusted_windivert_digests_for_testing();
// Runs `hook` between the digest check and the load (empty: nothing), so a
// test can replace the file at that moment. Not thread-safe: set it while no
// load runs.
void set_windivert_after_digest_hook_for_testing(std::function<void()> hook);

// Whether `sha256_hex` is on the allow-list (built-in entries and those added
// by the hook), compared ignoring ASCII case.
bool windivert_digest_allowed(std::string_view sha256_hex);

// Library files above this size are not read: no build comes near it.
inline constexpr std::uintmax_t kWinDivertDllMaxBytes = 64u << 20;

// The SHA-256 of a file as 64 lower-case hex characters.
common::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The override when not empty (unchanged: neither checked nor made absolute);
// else the library next to the running program when an entry exists there;
// else the one in System32 under $SystemRoot when that exists; else empty.
std::filesystem::path locate_windivert_dll(std::string_view override_path);

// Absolute in the sense of the platform (on Linux: rooted at "/"); an empty
// path is not.
bool is_trusted_root_path(const std::filesystem::path& path);

// Checks and loads the library at `path`; the messages are the operator's.
common::Result<std::shared_ptr<const WinDivertLibrary>> load_windivert_dll(const std::filesystem::path& path);

// The filter text as a NUL-terminated string; a NUL inside fails with
// "WinDivert filter string contains null byte".
common::Result<std::string> windivert_filter_cstring(std::string_view filter);

}  // namespace quarnel::interception
