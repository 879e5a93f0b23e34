// Store signatures: the ".sig" sidecar beside each signed store, how it is
// written after a save and how a store is checked against it at load.
//
// The sidecar is a small JSON record (algorithm, context label, signing time,
// verifying key, signature) whose layout is fixed: two-space pretty JSON, no
// final line break. Only the signature is consulted when checking: the kind
// comes from the caller and the key from the local key file, so a sidecar
// that names another key, or was moved between stores of different kinds,
// does not verify. A check reports one of four outcomes and never changes a
// file.
//
// Saving a store and its sidecar cannot be one atomic step, so the writers
// order it: the new sidecar is staged as "<store>.sig.tmp" and the store's own
// temporary is written before either is renamed; then the store is renamed,
// then the sidecar. A check that finds the store does not match its sidecar
// also tries a staged sidecar left by a save interrupted between the two
// renames, which is signed with the same local key; so a crash never turns a
// legitimate save into Invalid, while a store changed by anything else still
// fails. A check never moves the staged sidecar; the next save does, before
// it stages its own: a staged sidecar that matches the store on disk is
// renamed into place first, so that a second interrupted save cannot remove
// the only signature of the store that stands. `write_store_signature` is the one-call form for a store already
// replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/typed_read.h"
#include "crypto/policy_store_error.h"
#include "crypto/store_context.h"

namespace quarnel::crypto {

inline constexpr std::string_view kStoreSignatureAlgorithm = "ML-DSA-65 (FIPS 204)";

struct StoreSignature {
  std::string algorithm;
  std::string context;
  std::uint64_t signed_at = 0;  // whole seconds since 1970, 0 before it
  std::string verifying_key_b64;
  std::string signature_b64;

  bool operator==(const StoreSignature&) const = default;
};

// All five keys required; also read as an array of the five values in order.
const common::RecordSpec<StoreSignature>& record_spec(common::Tag<StoreSignature>);

// The sidecar text: pretty JSON, keys in declaration order.
std::string render_store_signature(const StoreSignature& signature);
// Strict: unknown keys skipped, a repeated key or trailing text refused.
common::Result<StoreSignature> parse_store_signature(std::string_view text);

// The largest store that is signed or checked (the rules store's cap), and
// the largest sidecar read (a real one is under 6 KiB).
inline constexpr std::size_t kSignedStoreMaxBytes = std::size_t{128} << 20;
inline constexpr std::size_t kSidecarMaxBytes = std::size_t{64} << 10;

enum class VerifyOutcome : std::uint8_t { Valid, Missing, Invalid, IoError };

// "verified", "unsigned", "mismatch", "unavailable".
std::string_view verify_outcome_status(VerifyOutcome outcome);

// "<store path>.sig"
std::filesystem::path sidecar_path(const std::filesystem::path& store_path);
// "<store path>.sig.tmp", where a new sidecar waits for its rename.
std::filesystem::path staged_sidecar_path(const std::filesystem::path& store_path);

// Signs `data` (the store's new bytes) with the directory's policy key,
// creating the key on first use, and writes the sidecar to its staged path.
// A staged sidecar left by an interrupted save is promoted first when it
// matches the store on disk (promote_staged_signature); no other sidecar is
// replaced yet.
std::expected<void, StoreSigningError> stage_store_signature(const std::filesystem::path& store_path, StoreKind kind,
                                                             common::ByteView data,
                                                             const common::Clock& clock = *common::system_clock());
// Renames a staged sidecar left by an interrupted save over the sidecar when
// it signs the store as it stands on disk and the sidecar does not. Returns
// whether it did; an I/O error when the rename failed.
common::Result<bool> promote_staged_signature(const std::filesystem::path& store_path, StoreKind kind);
// Renames the staged sidecar over the sidecar (a failed rename leaves it).
std::expected<void, StoreSigningError> commit_store_signature(const std::filesystem::path& store_path);
// Both steps, for a store file that has already been replaced.
std::expected<void, StoreSigningError> write_store_signature(const std::filesystem::path& store_path, StoreKind kind,
                                                             common::ByteView data,
                                                             const common::Clock& clock = *common::system_clock());

// Why a signed store was not replaced, by the step that failed. For
// `write`, `sign` and `rename` the old store and its signature are as they
// were and no temporary is left; `stopped` (the test seam) leaves what a
// crash at that step would.
struct SignedSaveError {
  enum class Step : std::uint8_t { write, sign, rename, stopped };
  Step step = Step::write;
  common::Error error;
};

// Replaces `store` and its signature with `bytes` and theirs. The store's
// temporary `tmp` and the new signature are both written before either is
// renamed, so a disk with room for one but not the other (a full disk), or
// a key that cannot sign, leaves the old signed pair in place: a store is
// never replaced without its signature. Then the store is renamed, then the
// signature; a signature whose own rename fails stays staged beside the
// store, where a check finds it and the next save puts it in place (a
// warning under `log_target`). A store renamed into place whose folder
// could not be flushed afterwards is saved (its signature follows it; a
// warning says so). `proceed` is a test seam called before "write", "sign",
// "rename" and "commit-signature", where false stops there, and before
// "flush-folder", where false makes the folder's flush fail.
std::expected<void, SignedSaveError> save_signed_store(const std::filesystem::path& store,
                                                       const std::filesystem::path& tmp, StoreKind kind,
                                                       common::ByteView bytes, std::string_view log_target,
                                                       const std::function<bool(std::string_view step)>& proceed);

// Checks `data` (the bytes just read from the store) against the sidecar.
VerifyOutcome verify_store_signature(const std::filesystem::path& store_path, StoreKind kind, common::ByteView data);
// Reads the store and checks it as a rules store; an unreadable or absent
// store is Missing.
VerifyOutcome verify_signed_file(const std::filesystem::path& store_path);

}  // namespace quarnel::crypto
