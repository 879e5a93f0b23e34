// The webhook forwarder: the thread "webhooks-forwarder" that posts flow
// events as JSON to the operator's webhook receivers.
//
// Producers offer shared wire records on a bounded channel (4,096) without
// waiting. The thread gathers up to 256 events, or fewer after two seconds
// without one, and then gives every enabled destination the events that
// pass its filter, cut into chunks of its batch size (1 to 256), one POST
// per chunk through the screened sender of monitors/forward_endpoint.h.
// There are no retries: a failed chunk counts as dropped, and so do the
// chunks a stopping forwarder no longer posts (a stop aborts the POST in
// flight within about a second) and those of a destination the operator
// disabled, removed or pointed elsewhere during the flush (its POST in
// flight is aborted within about a second too). The body is a JSON
// array of packet-event objects without their payload excerpt (a payload
// has no place outside this machine). Each destination keeps statistics.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/channel.h"
#include "common/clock.h"
#include "monitors/forward_endpoint.h"
#include "state/forwarding_state.h"
#include "state/shell_state.h"
#include "wire/packet_event.h"

namespace quarnel::monitors {

inline constexpr std::size_t kWebhooksChannelCapacity = 4096;
inline constexpr std::size_t kWebhooksBatchMax = 256;
inline constexpr std::string_view kWebhooksThreadName = "webhooks-forwarder";
inline constexpr std::string_view kWebhooksLogTarget = "webhooks";
// Error texts kept in the statistics, in characters.
inline constexpr std::size_t kWebhookErrorChars = 256;

struct WebhooksForwarderOptions {
  std::shared_ptr<state::SharedShellState> shell;
  state::ForwardingSwitches* switches = nullptr;  // the desktop state's; null: nothing counted
  ForwardNet net;
  std::shared_ptr<const common::Clock> clock;  // null: the system clock
  std::chrono::milliseconds idle_flush{2000};
};

// "blocks" (exactly) passes Block and Drop in any letter case; any other
// filter passes everything.
bool webhook_event_matches(std::string_view filter, std::string_view verdict);

// "[" + object + "," + ... + "]", each object without payload_preview.
void append_webhook_body(std::string& out, std::span<const wire::WirePacketEvent* const> events);

// One flush of a batch to every enabled destination, with the statistics.
void flush_webhooks_batch(std::span<const wire::SharedPacketEvent> batch, const WebhooksForwarderOptions& options,
                          const common::CancellationToken& token);

// The thread body: collects and flushes until the channel closes or the
// token is cancelled; a gathered batch not yet flushed then counts as
// dropped for every destination it would have gone to.
void run_webhooks_forwarder(common::Receiver<wire::SharedPacketEvent> rx, const WebhooksForwarderOptions& options,
                            const common::CancellationToken& token);

}  // namespace quarnel::monitors
