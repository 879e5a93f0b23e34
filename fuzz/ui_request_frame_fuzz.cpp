// Fuzz target: the bytes any local process may send the headless UI host
// before its secret is checked: the request's framing in whatever pieces
// the reads bring it, the judgement of its head (route, origin, secret) and
// the body limit that follows. Checks that no input reads out of bounds,
// that a head is never taken past its bound, that a request without the
// secret never brings more than the unchecked body, that no body exceeds
// the limit admitted, and that the same bytes frame the same way whether
// they come at once or a byte at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/same_secret.h"
#include "shell/ui_host/http_frame.h"
#include "shell/ui_host/routing.h"

namespace {

using quarnel::shell::UiRequestFrame;

struct Outcome {
  UiRequestFrame::Stage stage;
  std::string body;
  std::string carried;
  bool refused = false;
};

Outcome frame_in_pieces(std::string_view bytes, std::size_t piece, bool eof) {
  using namespace quarnel::shell;
  static const UiOwnOrigin own{"127.0.0.1:4000", "http://127.0.0.1:4000",
                               "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  constexpr std::size_t kCallBody = 64 * 1024;
  UiRequestFrame frame;
  Outcome out;
  std::size_t limit = 0;
  bool secret_shown = false;
  std::size_t fed = 0;
  const auto judge = [&] {
    if (frame.stage() != UiRequestFrame::Stage::judged) return;
    const auto verdict = judge_ui_head(frame.head(), own, kCallBody);
    if (verdict.refusal) {
      out.refused = true;
      return;
    }
    const auto given = frame.head()[boost::beast::string_view(kUiSecretHeader.data(), kUiSecretHeader.size())];
    secret_shown = quarnel::common::same_secret(ui_text(given), own.secret);
    if (verdict.route == UiRoute::ipc && !secret_shown) std::abort();
    if (!secret_shown && verdict.body_limit > kUiUncheckedBodyBytes) std::abort();
    limit = verdict.body_limit;
    frame.admit_body(limit);
  };
  while (fed < bytes.size() && !out.refused) {
    const std::size_t n = std::min(piece, bytes.size() - fed);
    frame.put(bytes.substr(fed, n));
    fed += n;
    if (frame.stage() == UiRequestFrame::Stage::head && fed > kUiMaxHeadBytes + piece) std::abort();
    judge();
    if (frame.stage() == UiRequestFrame::Stage::whole || frame.stage() == UiRequestFrame::Stage::failed) break;
  }
  if (eof && !out.refused && (frame.stage() == UiRequestFrame::Stage::head || frame.stage() == UiRequestFrame::Stage::body)) {
    frame.put_eof();
    judge();
  }
  out.stage = frame.stage();
  if (out.stage == UiRequestFrame::Stage::whole) {
    const auto req = frame.take();
    out.body = req.body();
    if (out.body.size() > limit) std::abort();
    out.carried = frame.take_carried();
    if (out.carried.size() > bytes.size()) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 96 * 1024) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = frame_in_pieces(bytes, bytes.size() + 1, true);
  const Outcome drip = frame_in_pieces(bytes, 1, true);
  if (whole.stage != drip.stage || whole.refused != drip.refused) std::abort();
  if (whole.stage == UiRequestFrame::Stage::whole && (whole.body != drip.body)) std::abort();
  return 0;
}
