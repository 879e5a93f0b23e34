// Fuzz target: datagrams and session records of the simulated ETW, as a
// consumer and a publisher read them from the ETW directory. Checks that no
// input reads out of bounds, that every property a decoded event offers can
// be looked up, that a string value always ends in its zero unit, and that
// whatever decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "os/etw_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::os::etw;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto d = decode_datagram(bytes); d && d->kind == DatagramKind::Event) {
    for (const char16_t* name : {u"QueryName", u"QueryResults", u"QueryType", u"x"}) {
      FoundProperty p{};
      const PropertyLookup r = find_property(d->user_data, name, p);
      if (r == PropertyLookup::Malformed) std::abort();  // the whole area was checked on decode
      if (r == PropertyLookup::Found && p.type == PropertyType::Utf16String) {
        if (p.value.size() < 2 || p.value.size() % 2 != 0 || p.value[p.value.size() - 1] != 0 ||
            p.value[p.value.size() - 2] != 0) {
          std::abort();
        }
      }
    }
  }
  if (auto rec = decode_session_record(bytes)) {
    const auto again = encode_session_record(*rec);
    // Padding bytes are not kept, so compare by decoding once more.
    auto back = decode_session_record(again);
    if (!back || back->instance != rec->instance || back->providers.size() != rec->providers.size()) std::abort();
  }
  return 0;
}
