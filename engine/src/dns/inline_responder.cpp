#include "dns/inline_responder.h"

namespace quarnel::dns {

namespace {

class PerQuerySession final : public InlineResponder::Session {
 public:
  explicit PerQuerySession(InlineResponder& responder) : responder_(responder) {}
  InlineResponder::Verdict answer_inline(const QueryView& query, std::span<std::uint8_t> out,
                                         std::size_t& length) noexcept override {
    return responder_.answer_inline(query, out, length);
  }

 private:
  InlineResponder& responder_;
};

}  // namespace

std::unique_ptr<InlineResponder::Session> InlineResponder::open_session() {
  return std::make_unique<PerQuerySession>(*this);
}

}  // namespace quarnel::dns
