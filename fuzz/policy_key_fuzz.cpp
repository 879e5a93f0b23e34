// Fuzz target: the policy signing key file (`policy-signing.key`) as the
// store checks read it, from a file in a scratch directory. Checks that no
// file reads out of bounds, that only a file of exactly the private key's
// length loads, that a loaded key holds the file's bytes, and that reading
// never fails for a file that is present and readable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/policy_key.h"

namespace {

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnel-policy-key-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::crypto;
  const auto& dir = scratch_dir();
  {
    std::ofstream out(policy_key_path(dir), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  auto loaded = load_policy_signing_key(dir);
  if (!loaded) std::abort();
  if (!*loaded) return 0;
  const auto sk = (*loaded)->private_key();
  if (sk.size() != size || !std::equal(sk.begin(), sk.end(), data)) std::abort();
  return 0;
}
