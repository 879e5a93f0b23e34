// The operator's threat-intelligence stores and the indicator classifier
// over arbitrary file contents: the indicator list and the feed list are
// read from the same bytes (through a file, as the desktop reads them), and
// every text read, like the input itself, is classified. A classification
// ignores surrounding white space, and a printable name or address always
// has one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "bridge/intelligence/intel_restore.h"

using namespace quarnel;

namespace {

bool same(const intelligence::IndicatorValue& a, const intelligence::IndicatorValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ip = std::get_if<config::IpAddress>(&a)) return *ip == std::get<config::IpAddress>(b);
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, config::IpAddress>) return true;
        else return x.text == std::get<T>(b).text;
      },
      a);
}

void check_classify(std::string_view text) {
  const auto kind = bridge::classify_indicator(text);
  const std::string padded = " \t" + std::string(text) + "\r\n";
  const auto again = bridge::classify_indicator(padded);
  if (kind.has_value() != again.has_value()) std::abort();
  if (kind && !same(*kind, *again)) std::abort();
  if (!kind && text.find_first_not_of(" \t\r\n") != std::string_view::npos &&
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_: \t\r\n") ==
          std::string_view::npos)
    std::abort();  // a printable name or address is always some kind of indicator
}

}  // namespace

// Stored tokens are unprotected with the user's key: keep every folder the
// process might look in inside a scratch folder of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char scratch[] = "/tmp/intel_store_fuzz.XXXXXX";
  if (!::mkdtemp(scratch)) std::abort();
  for (const char* name : {"ProgramData", "LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME", "TMPDIR"})
    ::setenv(name, scratch, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_classify(text);

  const int fd = ::memfd_create("intel", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  for (const auto& indicator : bridge::load_custom_indicators(path)) check_classify(indicator);
  for (const auto& feed : bridge::load_custom_feeds(path)) check_classify(feed.name);
  ::close(fd);
  return 0;
}
