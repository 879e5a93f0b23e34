#include "protocol/http_tls_fields.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>

#include "protocol_test_util.h"

namespace quarnel::protocol {
namespace {
using test::Bytes;
using test::ClientHello;
using test::Ext;

TEST(TlsFields, VersionAndAlpnFromClientHello) {
  ClientHello ch;
  ch.extensions = {Ext::versions({0x0A0A, 0x0304, 0x0303}), Ext::alpn({"h2", "http/1.1"})};
  EXPECT_EQ(tls_record_version_alpn(ch.record()), (TlsVersionAlpn{0x0304, "h2,http/1.1"}));
  ch.extensions = {Ext::raw(0x0010, {0x00})};  // ALPN of length 1 is ignored
  EXPECT_EQ(tls_record_version_alpn(ch.record()), (TlsVersionAlpn{0x0303, std::nullopt}));
  ch.extensions = {Ext::alpn({"", "h2", "\xff"})};  // empty and non-UTF-8 names are skipped
  EXPECT_EQ(tls_record_version_alpn(ch.record())->alpn, "h2");
}

TEST(TlsFields, EncryptedClientHelloMark) {
  ClientHello ch;
  ch.extensions = {Ext::sni("public.example"), Ext::raw(0xFE0D, {1, 2, 3})};
  EXPECT_EQ(tls_record_has_ech(ch.record()), true);
  ch.extensions = {Ext::sni("public.example")};
  EXPECT_EQ(tls_record_has_ech(ch.record()), false);
  Bytes cut = ch.record();
  // Declare one more extension byte than the block holds: unknown.
  const std::size_t block_len_at = cut.size() - test::extension_block(ch.extensions).size() - 2;
  cut[block_len_at + 1] += 1;
  test::put16(cut, 0);  // keep the record long enough that only the block is wrong
  cut[3] = static_cast<std::uint8_t>((cut.size() - 5) >> 8);
  cut[4] = static_cast<std::uint8_t>(cut.size() - 5);
  EXPECT_EQ(tls_record_has_ech(cut), std::nullopt);
  EXPECT_EQ(tls_record_has_ech(test::server_hello(0x1301, {})), std::nullopt);
}

// A self-signed certificate with the given CN and first dNSName, as DER.
Bytes make_certificate(std::optional<std::string> cn, std::optional<std::string> dns) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  if (cn) X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn->c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (dns) {
    const std::string san = "DNS:" + *dns + ",DNS:other.example";
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// ServerHello record followed by a Certificate record carrying `cert`.
Bytes server_flight(const Bytes& cert) {
  Bytes flight = test::server_hello(0x1301, {});
  Bytes list;
  test::put24(list, cert.size() + 3);
  test::put24(list, cert.size());
  test::append(list, cert);
  test::append(flight, test::wrap_record(11, list));
  return flight;
}

TEST(TlsFields, CertificateSubjectName) {
  struct Case { std::optional<std::string> cn, dns; std::optional<std::string> want; };
  for (const Case& c : {Case{"alpha", "alpha", "alpha"}, Case{"alpha", "beta", "alpha, beta"},
                        Case{std::nullopt, "beta", "beta"}, Case{"alpha", std::nullopt, "alpha"},
                        Case{std::nullopt, std::nullopt, std::nullopt}}) {
    EXPECT_EQ(certificate_subject_name(server_flight(make_certificate(c.cn, c.dns))), c.want)
        << c.cn.value_or("-") << "/" << c.dns.value_or("-");
  }
}

TEST(TlsFields, CertificateCutAnywhereIsSafe) {
  const Bytes cert = make_certificate("alpha", "beta");
  const Bytes flight = server_flight(cert);
  for (std::size_t n = 0; n < flight.size(); ++n) (void)certificate_subject_name(std::span(flight).first(n));
  // A certificate whose DER is damaged gives nothing rather than a wrong name.
  Bytes damaged = flight;
  damaged[damaged.size() - cert.size() + 1] = 0x84;  // a four-byte length form is refused
  EXPECT_EQ(certificate_subject_name(damaged), std::nullopt);
}

}  // namespace
}  // namespace quarnel::protocol
