#include "os/code_trust.h"

#include <algorithm>

#include "common/file_read.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>


namespace quarnel::os {

std::uint32_t SystemCodeTrust::verify_embedded(const std::string& path) {
  // The provider opens the file to look for a signature; the answer for a
  // file it can open is that it found none.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return kTrustFileNotFound;
    if (errno == ENOTDIR) return kTrustPathNotFound;
    return kTrustFileError;
  }
  ::close(fd);
  return kTrustNoSignature;
}

std::optional<std::uint32_t> SystemCodeTrust::verify_catalog_member(const std::string&) { return std::nullopt; }

std::optional<SignerCertificate> SystemCodeTrust::signer(const std::string&, TrustSubject) { return std::nullopt; }

void SimulatedCodeTrust::set_signer(const std::string& path, TrustSubject subject, SignerCertificate signer) {
  auto script = script_.lock();
  script->signers[{path, subject}] = std::move(signer);
}

std::optional<SignerCertificate> SimulatedCodeTrust::signer(const std::string& path, TrustSubject subject) {
  {
    auto script = script_.lock();
    auto it = script->signers.find({path, subject});
    if (it != script->signers.end()) return it->second;
    if (script->signers_by_content.empty()) return std::nullopt;
  }
  const auto content = content_of(path);
  if (!content) return std::nullopt;
  auto script = script_.lock();
  auto it = script->signers_by_content.find({*content, subject});
  if (it == script->signers_by_content.end()) return std::nullopt;
  return it->second;
}

void SimulatedCodeTrust::set_embedded_for_content(std::string content, std::uint32_t result) {
  auto script = script_.lock();
  script->largest_content = std::max(script->largest_content, content.size());
  script->embedded_by_content[std::move(content)] = result;
}

void SimulatedCodeTrust::set_signer_for_content(std::string content, TrustSubject subject, SignerCertificate signer) {
  auto script = script_.lock();
  script->largest_content = std::max(script->largest_content, content.size());
  script->signers_by_content[{std::move(content), subject}] = std::move(signer);
}

std::optional<std::string> SimulatedCodeTrust::content_of(const std::string& path) const {
  std::size_t limit = 0;
  {
    auto script = script_.lock();
    if (script->embedded_by_content.empty() && script->signers_by_content.empty()) return std::nullopt;
    limit = script->largest_content;
  }
  auto bytes = common::read_file_bytes<std::string>(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void SimulatedCodeTrust::set_embedded(const std::string& path, std::uint32_t result) {
  auto script = script_.lock();
  script->embedded[path] = result;
}

void SimulatedCodeTrust::set_catalog(const std::string& path, std::uint32_t result) {
  auto script = script_.lock();
  script->catalog[path] = result;
}

std::uint32_t SimulatedCodeTrust::verify_embedded(const std::string& path) {
  {
    auto script = script_.lock();
    ++script->embedded_calls;
    auto it = script->embedded.find(path);
    if (it != script->embedded.end()) return it->second;
  }
  if (const auto content = content_of(path)) {
    auto script = script_.lock();
    auto it = script->embedded_by_content.find(*content);
    if (it != script->embedded_by_content.end()) return it->second;
  }
  return system_.verify_embedded(path);
}

std::optional<std::uint32_t> SimulatedCodeTrust::verify_catalog_member(const std::string& path) {
  auto script = script_.lock();
  ++script->catalog_calls;
  auto it = script->catalog.find(path);
  if (it == script->catalog.end()) return std::nullopt;
  return it->second;
}

std::size_t SimulatedCodeTrust::embedded_calls() const {
  auto script = script_.lock();
  return script->embedded_calls;
}

std::size_t SimulatedCodeTrust::catalog_calls() const {
  auto script = script_.lock();
  return script->catalog_calls;
}

}  // namespace quarnel::os
