// The BER and DNS walkers on arbitrary bytes: SNMP, LDAP and Kerberos over
// the BER reader, the DNS question and answer readers over the name walker,
// and a recursive descent through every constructed BER element, which must
// stay inside the bytes and end (each level is strictly shorter).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/ber.h"
#include "protocol/dns_name.h"
#include "protocol/naming_extractors.h"

using namespace quarnel::protocol;

namespace {

void descend(quarnel::common::ByteView range, int depth) {
  if (depth > 64) return;
  std::size_t pos = 0;
  while (pos < range.size()) {
    auto e = ber_element(range, pos);
    if (!e) return;
    if (e->content.data() < range.data() || e->content.data() + e->content.size() > range.data() + range.size()) {
      std::abort();
    }
    if (e->tag & 0x20) descend(e->content, depth + 1);
    if (!e->complete) return;
    pos = e->end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)snmp_community_string(bytes);
  (void)ldap_bind_name(bytes);
  (void)kerberos_realm_principal(bytes);
  descend(bytes, 0);
  (void)dns_query_name(bytes);
  (void)dns_answer_addresses(bytes);
  std::size_t pos = 0;
  for (int i = 0; i < 64 && pos < size; ++i) {
    auto next = skip_dns_name(bytes, pos);
    if (!next) break;
    if (*next <= pos || *next > size) std::abort();
    pos = *next;
  }
  return 0;
}
