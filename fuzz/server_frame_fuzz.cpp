// Fuzz target: the replies the command-line client reads from the control
// pipe, as it reads them: frames of a little-endian length and a JSON reply,
// arriving in pieces of any size, each reply then rendered the way the
// client quotes an unexpected one. The first byte sets the piece size.
// Checks that nothing reads out of bounds, that a reply that decodes encodes
// to a text that decodes to the same reply, that a frame written from it
// reads back as that reply, and that a session token never shows in the
// rendering.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "transport/pipe_transport.h"
#include "wire/control_frame.h"
#include "wire/control_msg.h"

namespace {

class PieceReader final : public quarnel::wire::ByteReader {
 public:
  PieceReader(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  quarnel::common::Result<std::size_t> read_some(char* data, std::size_t size) override {
    const auto n = std::min({size, piece_, bytes_.size()});
    bytes_.copy(data, n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

class StringWriter final : public quarnel::wire::ByteWriter {
 public:
  quarnel::common::Result<std::size_t> write_some(const char* data, std::size_t size) override {
    text.append(data, size);
    return size;
  }
  std::string text;
};

void check_reply(const quarnel::wire::ServerMsg& msg) {
  using namespace quarnel::wire;
  const std::string shown = quarnel::transport::debug_server_msg(msg);
  if (const auto* ack = std::get_if<server::WriteHandshakeAck>(&msg)) {
    // A token long enough not to match the fixed words by chance.
    if (ack->session_token.size() >= 16 && shown.find(ack->session_token) != std::string::npos) std::abort();
  }
  auto text = encode_server_msg(msg);
  if (!text) return;  // texts that are not UTF-8 are refused on the way out
  auto back = decode_server_msg(*text);
  if (!back || !(*back == msg)) std::abort();
  StringWriter out;
  if (!write_server_frame(out, msg)) return;  // above the reply limit
  PieceReader in(out.text, out.text.size());
  auto framed = read_server_frame(in);
  if (!framed || !*framed || !(**framed == msg)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  PieceReader in(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  for (int i = 0; i < 8; ++i) {
    auto reply = quarnel::wire::read_server_frame(in);
    if (!reply || !*reply) break;
    check_reply(**reply);
  }
  return 0;
}
