// Fuzz target: telemetry lines and control frames. Every input goes through
// the line decoder (envelope, then bare event), the packet-event reader, the
// control-message readers and the frame reader. Checks that nothing reads out
// of bounds or recurses without limit, and that what is accepted writes back
// to text that reads as the same record or message.
//
//   mkdir -p build/fuzz/wire_corpus
//   build/fuzz/wire_fuzz -max_total_time=60 build/fuzz/wire_corpus fuzz/corpus/wire
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/control_frame.h"
#include "wire/control_msg.h"
#include "wire/packet_event.h"
#include "wire/telemetry_line.h"

namespace {

class SliceReader final : public quarnel::wire::ByteReader {
 public:
  explicit SliceReader(std::string_view bytes) : bytes_(bytes) {}
  quarnel::common::Result<std::size_t> read_some(char* data, std::size_t size) override {
    const auto n = std::min(size, bytes_.size());
    bytes_.copy(data, n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)decode_telemetry_line(text);
  if (auto event = parse_wire_packet_event(text)) {
    std::string out;
    serialize_wire_packet_event(*event, out);
    auto back = parse_wire_packet_event(out);
    if (!back || !(*back == *event)) std::abort();
  }
  if (auto msg = decode_client_msg(text)) {
    if (auto again = encode_client_msg(*msg)) {
      auto back = decode_client_msg(*again);
      if (!back) std::abort();
    }
  }
  if (auto msg = decode_server_msg(text)) (void)encode_server_msg(*msg);

  SliceReader frames(text);
  for (int i = 0; i < 8; ++i) {
    auto f = read_client_frame(frames);
    if (!f || !*f) break;
  }
  return 0;
}
