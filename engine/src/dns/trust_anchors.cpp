#include "dns/trust_anchors.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/core.h>

#include "common/log.h"
#include "dns/trust_anchors_data.h"

namespace quarnel::dns {

namespace {

inline constexpr std::size_t kMaxTestPemBytes = 1 << 20;

// Appends every certificate of `pem` to `out`; false when one does not parse
// or there is none.
bool parse_pem(std::string_view pem, std::vector<X509*>& out) {
  if (pem.size() > kMaxTestPemBytes) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  std::size_t before = out.size();
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.push_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  BIO_free(bio);
  return out.size() > before;
}

}  // namespace

TrustAnchors::~TrustAnchors() {
  for (X509* c : certs_) X509_free(c);
}

common::Result<std::shared_ptr<const TrustAnchors>> TrustAnchors::from_pem(std::string_view pem) {
  std::shared_ptr<TrustAnchors> anchors(new TrustAnchors());
  if (!parse_pem(pem, anchors->certs_)) return common::fail("no certificate in the trust anchor text");
  return std::shared_ptr<const TrustAnchors>(std::move(anchors));
}

std::string TrustAnchors::subject(std::size_t i) const {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(certs_.at(i)), buf, sizeof buf);
  return buf;
}

common::Result<void> TrustAnchors::add_to(X509_STORE* store) const {
  for (X509* c : certs_) {
    if (X509_STORE_add_cert(store, c) != 1) {
      // Two anchors with the same certificate are not an error.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return common::fail("cannot add a trust anchor");
    }
  }
  return {};
}

std::string TrustAnchors::pem() const {
  std::string out;
  for (X509* c : certs_) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) continue;
    if (PEM_write_bio_X509(bio, c) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      if (n > 0) out.append(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
  }
  return out;
}

std::shared_ptr<const TrustAnchors> builtin_trust_anchors() {
  static const std::shared_ptr<const TrustAnchors> anchors = [] {
    std::shared_ptr<TrustAnchors> set(new TrustAnchors());
    for (const auto& anchor : detail::kEmbeddedTrustAnchors)
      if (!parse_pem(anchor.pem, set->certs_))
        LOG_ERROR("quarnel_engine::dns::provider", "built-in trust anchor {} does not parse", anchor.name);
    return std::shared_ptr<const TrustAnchors>(std::move(set));
  }();
  return anchors;
}

}  // namespace quarnel::dns
