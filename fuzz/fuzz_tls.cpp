// TLS, HTTP and QUIC parsers of the first payload bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/http2_authority.h"
#include "protocol/http_request.h"
#include "protocol/http_tls_fields.h"
#include "protocol/quic_initial.h"
#include "protocol/tls_fingerprint.h"

using namespace quarnel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)tls_record_ja3(in);
  (void)tls_record_ja4(in);
  (void)ja3s_fingerprint(in);
  (void)ja4s_fingerprint(in);
  (void)ja3_fingerprint(in);
  (void)ja4_fingerprint(in, 't');
  (void)client_hello_sni(in, size);
  (void)tls_record_sni(in);
  (void)tls_record_version_alpn(in);
  (void)tls_record_has_ech(in);
  (void)certificate_subject_name(in);
  (void)ja4h_fingerprint(in);
  (void)http_host_header(in);
  (void)http_user_agent_header(in);
  (void)http2_authority(in);
  (void)hpack_huffman_decode(in);
  (void)decrypt_quic_initial(in);
  return 0;
}
