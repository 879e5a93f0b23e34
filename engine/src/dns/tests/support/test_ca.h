// A certificate authority made at test time (OpenSSL), for the tests' TLS
// upstreams: a self-signed CA and server certificates it issues for given
// DNS names and IP addresses. Two TestCa objects are unrelated, so a second
// one serves as the "untrusted" CA. Keys are EC P-256, lifetimes one day.
#pragma once

#include <string>
#include <vector>

namespace quarnel::dns::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Quarnel Test CA");
  const std::string& cert_pem() const { return ca_.cert_pem; }
  const std::string& key_pem() const { return ca_.key_pem; }
  // A server certificate with these subject alternative names.
  TestCert issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses = {}) const;

 private:
  std::string name_;
  TestCert ca_;
};

}  // namespace quarnel::dns::testing
