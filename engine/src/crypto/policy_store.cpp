#include "crypto/policy_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "crypto/key_rotation.h"
#include "crypto/policy_key.h"

namespace quarnel::crypto {
namespace fs = std::filesystem;

const common::RecordSpec<StoreSignature>& record_spec(common::Tag<StoreSignature>) {
  using common::Presence;
  static const auto spec = common::RecordSpec<StoreSignature>("StoreSignature")
                               .field("algorithm", &StoreSignature::algorithm, Presence::required)
                               .field("context", &StoreSignature::context, Presence::required)
                               .field("signed_at", &StoreSignature::signed_at, Presence::required)
                               .field("verifying_key_b64", &StoreSignature::verifying_key_b64, Presence::required)
                               .field("signature_b64", &StoreSignature::signature_b64, Presence::required);
  return spec;
}

std::string render_store_signature(const StoreSignature& s) {
  return common::write_json(s, common::JsonWriter::Style::pretty);
}

common::Result<StoreSignature> parse_store_signature(std::string_view text) {
  return common::read_json<StoreSignature>(text);
}

std::string_view verify_outcome_status(VerifyOutcome outcome) {
  switch (outcome) {
    case VerifyOutcome::Valid: return "verified";
    case VerifyOutcome::Missing: return "unsigned";
    case VerifyOutcome::Invalid: return "mismatch";
    case VerifyOutcome::IoError: return "unavailable";
  }
  return "unavailable";
}

fs::path sidecar_path(const fs::path& store_path) {
  fs::path p = store_path;
  p += ".sig";
  return p;
}

fs::path staged_sidecar_path(const fs::path& store_path) {
  fs::path p = store_path;
  p += ".sig.tmp";
  return p;
}

namespace {
VerifyOutcome check_sidecar(const fs::path& sidecar, const fs::path& key_dir, StoreKind kind, common::ByteView data);

// The store's bytes as they stand on disk.
common::Result<std::vector<std::uint8_t>> read_store_bytes(const fs::path& store_path) {
  return common::read_file_bytes(store_path, kSignedStoreMaxBytes);
}
}  // namespace

std::expected<void, StoreSigningError> stage_store_signature(const fs::path& store_path, StoreKind kind,
                                                             common::ByteView data, const common::Clock& clock) {
  // Staging removes whatever waits at the staged path: when that is the only
  // signature of the store on disk, it moves into place first.
  if (auto promoted = promote_staged_signature(store_path, kind); !promoted)
    return std::unexpected(StoreSigningError::from_io(std::move(promoted.error())));
  auto key = obtain_policy_signing_key(store_directory(store_path));
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = sign_with_store_context(*key, data, kind);
  if (!signature) return std::unexpected(StoreSigningError::from_crypto(signature.error()));

  const StoreSignature sidecar{
      .algorithm = std::string(kStoreSignatureAlgorithm),
      .context = std::string(store_context_label(kind)),
      .signed_at = unix_now_secs(clock),
      .verifying_key_b64 = common::base64_encode(key->public_key().bytes()),
      .signature_b64 = common::base64_encode(*signature),
  };
  const std::string text = render_store_signature(sidecar);
  if (auto r = common::stage_file(staged_sidecar_path(store_path), common::as_bytes(text)); !r)
    return std::unexpected(StoreSigningError::from_io(std::move(r.error())));
  return {};
}

std::expected<void, StoreSigningError> commit_store_signature(const fs::path& store_path) {
  if (auto r = common::commit_staged_file(staged_sidecar_path(store_path), sidecar_path(store_path)); !r)
    return std::unexpected(StoreSigningError::from_io(std::move(r.error())));
  return {};
}

std::expected<void, StoreSigningError> write_store_signature(const fs::path& store_path, StoreKind kind,
                                                             common::ByteView data, const common::Clock& clock) {
  if (auto r = stage_store_signature(store_path, kind, data, clock); !r) return r;
  return commit_store_signature(store_path);
}

std::expected<void, SignedSaveError> save_signed_store(const fs::path& store, const fs::path& tmp, StoreKind kind,
                                                       common::ByteView bytes, std::string_view log_target,
                                                       const std::function<bool(std::string_view step)>& proceed) {
  using Step = SignedSaveError::Step;
  const auto failed = [](Step step, common::Error error) {
    return std::unexpected(SignedSaveError{step, std::move(error)});
  };
  const auto stop_before = [&](std::string_view step) { return proceed && !proceed(step); };
  const auto stopped = [&](std::string_view step) {
    return failed(Step::stopped, common::Error(fmt::format("save stopped before {}", step)));
  };

  if (stop_before("write")) return stopped("write");
  if (auto r = common::stage_file(tmp, bytes); !r) return failed(Step::write, std::move(r.error()));
  if (stop_before("sign")) return stopped("sign");
  if (auto signing = stage_store_signature(store, kind, bytes); !signing) {
    ::unlink(tmp.c_str());
    return failed(Step::sign, signing.error().to_error());
  }
  if (stop_before("rename")) return stopped("rename");
  common::AtomicWriteOptions commit_options;
  // The seam reaches the folder's flush too, which can fail after the rename.
  if (proceed) commit_options.before_step = [&](std::string_view step) { return step != "fsync-dir" || proceed("flush-folder"); };
  if (auto r = common::commit_staged_file(tmp, store, commit_options); !r) {
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) == 0 || errno != ENOENT) {
      // Not renamed: neither temporary is of use; the old pair stands.
      ::unlink(tmp.c_str());
      ::unlink(staged_sidecar_path(store).c_str());
      return failed(Step::rename, std::move(r.error()));
    }
    // Renamed, and only the folder's flush failed: the new store is in
    // place, so its signature must follow it, or the next start would find
    // the new store beside the old signature and refuse it.
    common::log(common::LogLevel::Warn, log_target, "{}: replaced, but {}", store.filename().string(), r.error().full_text());
  }
  if (stop_before("commit-signature")) return stopped("commit-signature");
  if (auto committed = commit_store_signature(store); !committed)
    common::log(common::LogLevel::Warn, log_target,
                "{}: the new signature could not be renamed into place ({}); it stays beside it as {}",
                store.filename().string(), committed.error().text(), staged_sidecar_path(store).filename().string());
  return {};
}

namespace {

// One sidecar file checked against the data, step by step as the outcomes
// are ranked: the sidecar's presence and form first, then the key, then the
// signature.
VerifyOutcome check_sidecar(const fs::path& sidecar, const fs::path& key_dir, StoreKind kind, common::ByteView data) {
  auto text = common::read_file_bytes<std::string>(sidecar, kSidecarMaxBytes);
  if (!text) return text.error().os_code == ENOENT ? VerifyOutcome::Missing : VerifyOutcome::IoError;
  auto parsed = parse_store_signature(*text);
  if (!parsed) return VerifyOutcome::Invalid;
  auto key = load_policy_signing_key(key_dir);
  if (!key || !key->has_value()) return VerifyOutcome::IoError;
  auto signature = common::base64_decode(parsed->signature_b64);
  if (!signature) return VerifyOutcome::Invalid;
  if (!verify_with_store_context((*key)->public_key().bytes(), kind, data, *signature)) return VerifyOutcome::Invalid;
  return VerifyOutcome::Valid;
}

}  // namespace

common::Result<bool> promote_staged_signature(const fs::path& store_path, StoreKind kind) {
  const fs::path staged = staged_sidecar_path(store_path);
  struct stat st{};
  if (::lstat(staged.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return common::fail_errno(fmt::format("cannot inspect {}", staged.string()), errno);
  }
  auto data = read_store_bytes(store_path);
  if (!data) return false;  // no store to keep signed: the staged sidecar is stale
  const fs::path dir = store_directory(store_path);
  if (check_sidecar(sidecar_path(store_path), dir, kind, *data) == VerifyOutcome::Valid) return false;
  if (check_sidecar(staged, dir, kind, *data) != VerifyOutcome::Valid) return false;
  if (auto r = common::commit_staged_file(staged, sidecar_path(store_path)); !r) return std::unexpected(std::move(r.error()));
  return true;
}

VerifyOutcome verify_store_signature(const fs::path& store_path, StoreKind kind, common::ByteView data) {
  const fs::path dir = store_directory(store_path);
  const VerifyOutcome outcome = check_sidecar(sidecar_path(store_path), dir, kind, data);
  if (outcome == VerifyOutcome::Valid || outcome == VerifyOutcome::IoError) return outcome;
  // A save interrupted between renaming the store and renaming its sidecar
  // left the matching sidecar staged.
  if (check_sidecar(staged_sidecar_path(store_path), dir, kind, data) == VerifyOutcome::Valid)
    return VerifyOutcome::Valid;
  return outcome;
}

VerifyOutcome verify_signed_file(const fs::path& store_path) {
  auto data = read_store_bytes(store_path);
  if (!data) return VerifyOutcome::Missing;
  return verify_store_signature(store_path, StoreKind::RulesStore, *data);
}

}  // namespace quarnel::crypto
