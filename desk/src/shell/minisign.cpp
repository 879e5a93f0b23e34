#include "shell/minisign.h"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base64.h"

namespace quarnel::shell {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits into lines at "\n", each without a trailing "\r"; a final line
// ending adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::size_t want,
                                                                  std::string_view what) {
  auto bytes = common::base64_decode(line);
  if (!bytes) return std::unexpected(fmt::format("{} is not Base64", what));
  if (bytes->size() != want)
    return std::unexpected(fmt::format("{} has {} bytes, expected {}", what, bytes->size(), want));
  return std::move(*bytes);
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t id = 0;
  for (std::size_t i = key_id.size(); i-- > 0;) id = (id << 8) | key_id[i];
  return fmt::format("{:X}", id);
}

std::expected<MinisignKey, std::string> parse_minisign_public_key(std::string_view text) {
  if (text.size() > kMinisignMaxTextBytes) return std::unexpected(std::string("the public key is too long"));
  const auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else {
    return std::unexpected(std::string("the public key is not a minisign key file"));
  }
  auto bytes = decode_line(key_line, 42, "the public key line");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<MinisignKey, std::string> decode_minisign_public_key(std::string_view base64_text) {
  if (base64_text.size() > kMinisignMaxTextBytes) return std::unexpected(std::string("the public key is too long"));
  auto file = common::base64_decode(base64_text);
  if (!file) return std::unexpected(std::string("the public key is not Base64"));
  return parse_minisign_public_key(common::as_chars(*file));
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  if (text.size() > kMinisignMaxTextBytes) return std::unexpected(std::string("the signature is too long"));
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  auto first = decode_line(lines[1], 74, "the signature line");
  if (!first) return std::unexpected(std::move(first.error()));
  MinisignSignature sig;
  const std::uint8_t a = (*first)[0], b = (*first)[1];
  if (a == 'E' && b == 'D') {
    sig.prehashed = true;
  } else if (a == 'E' && b == 'd') {
    sig.prehashed = false;
  } else {
    return std::unexpected(std::string("the signature's algorithm is not one minisign writes"));
  }
  std::copy_n(first->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(first->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_line(lines[3], 64, "the trusted comment's signature");
  if (!global) return std::unexpected(std::move(global.error()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

std::expected<void, std::string> minisign_verify(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not be initialised"));
  if (signature.key_id != key.key_id)
    return std::unexpected(fmt::format("the package was signed with another key (key id {}, expected {})",
                                       minisign_key_id_text(signature.key_id), minisign_key_id_text(key.key_id)));
  int rc;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    // In pieces: the digest's length argument is the platform's long long.
    constexpr std::size_t kPiece = std::size_t{1} << 24;
    for (std::size_t at = 0; at < message.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, message.size() - at);
      crypto_generichash_update(&state, message.data() + at, n);
    }
    crypto_generichash_final(&state, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                     key.public_key.data());
  }
  if (rc != 0) return std::unexpected(std::string("the signature does not match the package"));
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return {};
}

}  // namespace quarnel::shell
