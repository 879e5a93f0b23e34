// The roots that the DNS-over-TLS (and DNS-over-QUIC) upstreams trust.
//
// These providers verify their servers against a fixed set of 119 public
// web-PKI roots compiled into the program, never against the operating
// system's store: a root that some local software slipped into the system
// store must not be able to intercept the encrypted upstreams. The set is
// generated at build time from Debian's ca-certificates and the checked-in
// list trust_anchors.list. Each anchor is the root's self-signed
// certificate, which carries its subject, public-key info and any name
// constraints; OpenSSL enforces the constraints along the chain.
//
// Tests replace the set with their own CA through the providers' options
// (`TrustAnchors::from_pem`); nothing else changes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace quarnel::dns {

class TrustAnchors {
 public:
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Every certificate of a PEM text (a test CA, for the tests' upstreams).
  static common::Result<std::shared_ptr<const TrustAnchors>> from_pem(std::string_view pem);

  std::size_t size() const { return certs_.size(); }
  // Subject of anchor i in OpenSSL's one-line form.
  std::string subject(std::size_t i) const;
  // Adds every anchor to `store` (each exchange builds its own store).
  common::Result<void> add_to(X509_STORE* store) const;
  // Every anchor in PEM, for TLS stacks other than OpenSSL (the
  // DNS-over-QUIC client runs on GnuTLS).
  std::string pem() const;

 private:
  friend std::shared_ptr<const TrustAnchors> builtin_trust_anchors();
  TrustAnchors() = default;
  std::vector<X509*> certs_;
};

// The built-in set, parsed once on first use.
std::shared_ptr<const TrustAnchors> builtin_trust_anchors();

}  // namespace quarnel::dns
