#include "control/control_protocol.h"

#include <utility>

#include "core/enforcer_state.h"

namespace quarnel::control {

const common::RecordSpec<StatusReply>& record_spec(common::Tag<StatusReply>) {
  using S = StatusReply;
  static const auto spec = common::RecordSpec<S>("StatusReply")
                               .fields_of(record_spec(common::Tag<state::EngineStatus>{}))
                               .field("metrics", &S::metrics)
                               .field("conservation", &S::conservation)
                               .field("narration", &S::narration);
  return spec;
}

StatusReply control_status_reply(const state::EngineStatus& status, const EngineSnapshot& engine) {
  StatusReply reply;
  static_cast<state::EngineStatus&>(reply) = status;
  reply.metrics = engine.metrics;
  reply.conservation = engine.conservation;
  if (!engine.pipe_client_started) reply.narration = std::string(core::wfp_narration_text(engine.wfp_narration_state));
  return reply;
}

}  // namespace quarnel::control
