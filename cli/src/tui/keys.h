// Key presses from the raw bytes of a terminal in raw mode.
//
// The terminal sends plain characters as their UTF-8 bytes, control keys as
// C0 bytes (Ctrl-C is 0x03 once signals are off) and the other keys as
// escape sequences: CSI ("ESC [") with optional numeric parameters, or SS3
// ("ESC O"). A byte stream may stop anywhere, even inside a sequence or a
// character, so the decoder keeps the unfinished tail and completes it with
// the next bytes. A lone Esc looks like the start of a sequence; only the
// silence that follows it tells them apart, which is what `flush` is for:
// the reader calls it when its wait for more input ran out.
//
// Sequences the interface has no key for (mouse reports, focus, unknown
// CSI finals) are consumed whole and give nothing; a sequence longer than
// any real key is dropped, so a stream of junk cannot grow the decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/state.h"

namespace quarnel::tui {

class KeyDecoder {
 public:
  // Appends the keys completed by `bytes` to `out`.
  void feed(std::string_view bytes, std::vector<KeyPress>& out);
  // The input went quiet: a waiting Esc is a key of its own, and a sequence
  // cut short gives what its bytes mean alone (Esc, then the characters).
  // A character whose last bytes have not come yet keeps waiting.
  void flush(std::vector<KeyPress>& out);
  bool pending() const { return !pending_.empty(); }

  static constexpr std::size_t max_sequence = 32;

 private:
  // Decodes from the start of `pending_`; returns the bytes used, 0 when
  // the sequence is not complete yet.
  std::size_t decode_one(std::vector<KeyPress>& out, bool at_end);

  std::string pending_;
};

}  // namespace quarnel::tui
