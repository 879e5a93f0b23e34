// The last step of the pump's per-packet loop: one log line chosen by the
// packet's final verdict, then one VerdictReply offered to the back end.
//
// The reply is offered without waiting: a slow or absent reader of the
// verdict channel must never stall packet processing, so a full or closed
// channel costs the reply (logged at TRACE) and nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "common/channel.h"
#include "core/flow_model.h"
#include "interception/pump_channels.h"

namespace quarnel::interception {

// Which verdicts are logged, as the pump settings say.
struct VerdictLogSwitches {
  bool log_accepted = false;
  bool log_blocked = true;
};

// Logs the verdict and offers the reply. Never waits, never fails.
void pump_handle_verdict(std::uint64_t packet_id, std::uint64_t delay_ns, core::Verdict verdict,
                         const core::PacketContext& ctx, VerdictLogSwitches switches,
                         VerdictSender& verdicts);
// The same through a burst of replies: the back end is woken when the burst
// is flushed, once for all the replies in it. The packet's buffer goes back
// with the reply (it stays in `packet` when the reply cannot be offered), and
// its payload view, which points into that buffer, is cleared.
void pump_handle_verdict(std::uint64_t delay_ns, core::Verdict verdict, PumpPacket& packet,
                         VerdictLogSwitches switches, VerdictSender::Burst& verdicts);

}  // namespace quarnel::interception
