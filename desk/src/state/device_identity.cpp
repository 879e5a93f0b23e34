#include "state/device_identity.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/utf8.h"
#include "os/machine_id.h"

namespace quarnel::state {
namespace {

std::string_view trim_nul(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

std::optional<std::string> computer_name() {
  const char* value = std::getenv("COMPUTERNAME");
  if (value == nullptr || !common::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string choose_machine_id(const std::optional<std::string>& stored, const std::optional<std::string>& name) {
  if (stored) {
    const std::string_view id = trim_nul(common::trim_unicode_space(*stored));
    if (!id.empty()) return std::string(id);
  }
  if (name) return *name;
  return "unknown";
}

std::string read_machine_id(const std::filesystem::path& path) {
  return choose_machine_id(os::read_machine_guid(path), computer_name());
}

const std::string& machine_id() {
  static const std::string id = read_machine_id(os::default_machine_id_path());
  return id;
}

std::string device_id_for(std::string_view machine_id) {
  std::string text(kDeviceIdPrefix);
  text += machine_id;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of a broken library; the digest
  // array is then all zeros and still 32 bytes long.
  (void)EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  common::hex_encode_into(out, std::span<const std::uint8_t>(digest.data(), 32));
  return out;
}

std::string compute_device_id() { return device_id_for(machine_id()); }

}  // namespace quarnel::state
