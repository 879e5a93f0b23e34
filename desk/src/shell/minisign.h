// Minisign signatures: how update packages are signed and checked.
//
// A public key is the two-line key file minisign writes (an untrusted comment,
// then the Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key);
// the application's configuration carries that file's text once more in
// Base64. A signature file has four lines: an untrusted comment, the Base64
// of the algorithm ("ED": Ed25519 over the BLAKE2b-512 digest of the file,
// the form minisign writes by default; "Ed": over the file itself, the
// legacy form), the key id and the 64-byte signature, then the trusted
// comment and the Base64 of the global signature, which signs the first
// signature followed by the trusted comment's text. Both signatures must
// hold and the key ids must agree, so neither the package nor the trusted
// comment can change unnoticed, and a signature by another key is refused by
// its id before any arithmetic.
//
// Everything here reads outside bytes: key and signature texts are capped
// and every field is length-checked before use. Verification is libsodium's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarnel::shell {

inline constexpr std::size_t kMinisignMaxTextBytes = 8192;

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false: the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it in its files' comments: the id's bytes
// taken as a little-endian number, in upper-case hex without leading zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// From the key file's text (untrusted comment and key line), or the key line alone.
std::expected<MinisignKey, std::string> parse_minisign_public_key(std::string_view text);
// From the configured form: the Base64 of the key file's text.
std::expected<MinisignKey, std::string> decode_minisign_public_key(std::string_view base64_text);

// From a signature file's text (four lines; "\r\n" line ends accepted).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks `message` against the signature and the key: key id, the signature
// over the message (or its digest) and the global signature over the
// trusted comment.
std::expected<void, std::string> minisign_verify(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message);

}  // namespace quarnel::shell
