#include "commands/file_signature.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <exception>

#include "commands/command_host.h"
#include "commands/command_json.h"
#include "commands/page_path.h"
#include "common/file_read.h"
#include "common/utf8.h"
#include "common/written_record.h"

namespace quarnel::commands {
namespace {

using process::SignatureStatus;

// Executables larger than this are not checked (installers run to a few
// hundred megabytes).
constexpr std::size_t kSignedFileMaxBytes = std::size_t{4} << 30;

std::optional<std::string> sha1_hex(const std::vector<std::uint8_t>& der) {
  if (der.empty()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
    return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(40);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

void read_signer(os::CodeTrust& trust, const std::string& path, os::TrustSubject subject, FileSignature& out) {
  const auto cert = trust.signer(path, subject);
  if (!cert) return;
  out.thumbprint = sha1_hex(cert->der);
  if (cert->display_name && !cert->display_name->empty()) out.signer = common::utf8_lossy(*cert->display_name);
}

// The byte length of the UTF-8 sequence at `i` and its code point; length 0
// for a byte that does not start a valid sequence.
std::size_t sequence_at(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size() || !common::valid_utf8(text.substr(i, n))) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return n;
}

std::int64_t modification_secs(const common::UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return st.st_mtim.tv_sec;
}

std::string serialize(const SignatureInfo& info) {
  static constexpr auto fields = common::field_list(common::record_field("status", &SignatureInfo::status),
                                                    common::record_field("signer", &SignatureInfo::signer),
                                                    common::record_field("thumbprint_sha1", &SignatureInfo::thumbprint_sha1));
  static const auto spec = common::written_record_spec<SignatureInfo>("SignatureInfo", fields);
  return common::written_json(spec, info);
}

}  // namespace

FileSignature verify_file_signature(os::CodeTrust& trust, const std::string& path) {
  FileSignature out;
  out.trust_result = trust.verify_embedded(path);
  out.status = process::signature_status_from_trust_error(out.trust_result);
  switch (out.status) {
    case SignatureStatus::Signed:
    case SignatureStatus::UntrustedRoot:
      read_signer(trust, path, os::TrustSubject::embedded, out);
      return out;
    case SignatureStatus::Tampered:
    case SignatureStatus::Unavailable:
    case SignatureStatus::Error:
      return out;
    case SignatureStatus::Unsigned:
      break;
  }
  // No embedded signature: a catalog may list the file. Only a fully
  // trusted catalog verification counts.
  const auto catalog = trust.verify_catalog_member(path);
  if (!catalog || process::signature_status_from_trust_error(*catalog) != SignatureStatus::Signed) return out;
  out.status = SignatureStatus::Signed;
  out.trust_result = 0;
  read_signer(trust, path, os::TrustSubject::catalog, out);
  return out;
}

void normalize_cert_fingerprint(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = sequence_at(text, i, cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (cp == U':' || common::is_unicode_white_space(cp)) {
      i += n;
      continue;
    }
    if (cp >= U'a' && cp <= U'z') {
      out += static_cast<char>(text[i] - 'a' + 'A');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

std::string_view signature_status_text(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::Signed: return "valid-trusted";
    case SignatureStatus::UntrustedRoot: return "valid-untrusted-root";
    case SignatureStatus::Unsigned: return "unsigned";
    case SignatureStatus::Tampered: return "tampered";
    case SignatureStatus::Unavailable: return "unreadable";
    case SignatureStatus::Error: return "other-failure";
  }
  return "other-failure";
}

std::optional<SignatureInfo> SignatureCache::find(const std::string& path, std::int64_t mtime_secs) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.mtime_secs != mtime_secs) return std::nullopt;
  return it->second.info;
}

void SignatureCache::insert(const std::string& path, std::int64_t mtime_secs, SignatureInfo info) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_.insert_or_assign(path, Entry{mtime_secs, std::move(info)});
}

std::size_t SignatureCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CommandAnswer handle_get_signature_info(CommandHost& host, const Invocation& call) {
  auto read = read_key_value<std::string>(call, ArgKey::path);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& path = *read;
  if (common::trim_unicode_space(path).empty()) return std::unexpected(std::string("empty path"));
  // Only an absolute local path: the page never steers the check at a
  // network share or out of a folder through "..".
  if (!is_local_absolute_path(path)) {
    std::string out = "signature path rejected: must be an absolute local path (no UNC/network paths or traversal): '";
    out += common::quoted_excerpt(path);
    out += '\'';
    return std::unexpected(std::move(out));
  }

  // The file is opened once without following a link at its end; its time
  // comes from that descriptor. A file that does not open as a regular file
  // (missing, a link, a device, too large) is unreadable, cached under 0.
  auto fd = common::open_regular_file(path, kSignedFileMaxBytes, common::FileLinks::refuse);
  const std::int64_t mtime = fd ? modification_secs(*fd) : 0;
  SignatureCache& cache = host.signature_cache();
  if (auto hit = cache.find(path, mtime)) return serialize(*hit);

  SignatureInfo info;
  if (!fd) {
    info.status = signature_status_text(SignatureStatus::Unavailable);
  } else {
    FileSignature checked;
    try {
      checked = verify_file_signature(host.code_trust(), path);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("signature verification task failed: ") + e.what());
    }
    info = {signature_status_text(checked.status), std::move(checked.signer), std::move(checked.thumbprint)};
  }
  cache.insert(path, mtime, info);
  return serialize(info);
}

}  // namespace quarnel::commands
