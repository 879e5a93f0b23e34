// The SIEM forwarder: the thread "siem-forwarder" that delivers flow events
// to the operator's security-information collectors.
//
// Producers offer shared wire records on a bounded channel (4,096) without
// waiting. The thread gathers them into a batch and flushes it when it holds
// the flush threshold of events, or after two seconds without an event. A
// flush copies the enabled destinations under the shared state's lock and
// then, without the lock, sends the whole batch to each in the format its id
// selects: "elastic_ecs" → Elastic bulk requests of ECS 8.11.0 documents,
// "splunk_hec" → Splunk HTTP Event Collector events, any other id → CEF
// lines over syslog UDP or TCP. What a delivery left undelivered is tried
// twice more (150 ms, then 300 ms later), and only that: events the
// receiver took are never sent again. Each destination keeps its
// statistics (state/forwarding_state.h says what they can and cannot know:
// "forwarded" over TCP means bytes the kernel accepted, over UDP datagrams
// that left this machine).
//
// Every destination passes the internal-host guard before each send
// (monitors/forward_endpoint.h). CEF values are escaped so that no event
// text can add a line or a field. Over UDP every line is a datagram of its
// own (syslog over UDP is one message per datagram: a receiver would take
// lines joined in one datagram as one message, and cut it), and a line
// longer than a datagram can carry is cut to fit and counted. The items a
// bulk answer reports as failed are the ones retried. A TCP write is
// bounded in time, so a receiver that stops reading cannot hold the thread
// forever, and a stopping forwarder ends any request or write in flight
// within about a second. The batch a flush gathers is bounded by the
// channel's capacity whatever batch size is configured. Error texts never
// carry the user part or query of an endpoint, nor a token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/channel.h"
#include "common/clock.h"
#include "monitors/forward_endpoint.h"
#include "state/forwarding_state.h"
#include "state/shell_state.h"
#include "wire/packet_event.h"

namespace quarnel::monitors {

inline constexpr std::size_t kSiemChannelCapacity = 4096;
inline constexpr std::string_view kSiemThreadName = "siem-forwarder";
inline constexpr std::string_view kSiemLogTarget = "siem-forward";
inline constexpr std::size_t kMaxUdpPayload = 65'507;
// The largest batch a flush gathers: a larger configured batch size is
// stored as this (holding more would only grow memory while nothing is
// sent; the channel holds no more either).
inline constexpr std::uint64_t kSiemMaxBatch = kSiemChannelCapacity;
inline constexpr int kSiemAttempts = 3;
// Error texts kept in the statistics.
inline constexpr std::size_t kSiemErrorBytes = 256;

using FlowSender = common::Sender<wire::SharedPacketEvent>;
using FlowReceiver = common::Receiver<wire::SharedPacketEvent>;

enum class SiemFormat : std::uint8_t { Cef, ElasticEcs, SplunkHec };
SiemFormat siem_format_for(std::string_view id);

// What a flush copies of one destination.
struct SiemDestination {
  std::string id;
  std::string endpoint;
  std::string auth_token;
  std::string channel;
  std::uint32_t batch_size = 0;
};

struct SiemForwarderOptions {
  std::shared_ptr<state::SharedShellState> shell;
  state::ForwardingSwitches* switches = nullptr;  // the desktop state's; null: the run's own
  ForwardNet net;
  std::shared_ptr<const common::Clock> clock;     // null: the system clock
  std::chrono::milliseconds idle_flush{2000};
  std::chrono::milliseconds retry_backoff{150};   // doubled per retry
};

// ---- formats -----------------------------------------------------------------

// Backslash doubled, then '|' escaped; line breaks become spaces.
std::string cef_escape_header(std::string_view text);
// Backslash doubled, then '=' escaped; line breaks become spaces.
std::string cef_escape_extension(std::string_view text);
// The address part of a socket address text: inside the brackets of
// "[v6]:port", before the only ':' of "a.b.c.d:port", else the whole text.
std::string_view event_address(std::string_view socket_address);
// Appends one CEF line (no line feed).
void append_cef_line(std::string& out, const wire::WirePacketEvent& event, std::string_view channel);
// Appends the action line and the ECS document of one event, each with its
// line feed.
void append_ecs_bulk_item(std::string& out, const wire::WirePacketEvent& event, std::string_view channel);
// The HEC object of one event, compact.
std::string siem_hec_event(const wire::WirePacketEvent& event, std::string_view channel);

// ---- delivery ----------------------------------------------------------------

using SiemBatch = std::span<const wire::SharedPacketEvent>;

// What one delivery attempt did with a batch.
struct SiemSendOutcome {
  // Positions in the batch of the events not delivered, ascending; empty
  // when every event was.
  std::vector<std::size_t> undelivered;
  std::string error;       // why, when some were not delivered
  std::uint64_t cut = 0;   // CEF lines cut to fit one UDP datagram
  bool ok() const { return undelivered.empty(); }
  std::uint64_t delivered(std::size_t batch_size) const { return batch_size - undelivered.size(); }
};

// CEF over syslog UDP or TCP.
SiemSendOutcome transmit_batch(const SiemDestination& dest, SiemBatch batch, const ForwardNet& net);
// Elastic bulk or Splunk HEC over HTTP(S).
SiemSendOutcome transmit_http_batch(const SiemDestination& dest, SiemFormat format, SiemBatch batch,
                                    const ForwardNet& net);

// One flush: copies the enabled destinations, delivers to each with its
// retries and records the outcome. `token` cuts the waits between attempts
// short (the batch then counts as dropped where it was not delivered).
void flush_siem_batch(SiemBatch batch, const SiemForwarderOptions& options, const common::CancellationToken& token);

// What a stopping forwarder does with a batch it gathered and never
// flushed: nothing is sent, and every enabled destination counts the whole
// batch as dropped, with kSiemStoppedError as its last error.
inline constexpr std::string_view kSiemStoppedError = "the forwarder stopped before this batch was sent";
void drop_siem_batch(SiemBatch batch, const SiemForwarderOptions& options);

// The thread body: collects and flushes until the channel closes or the
// token is cancelled; a gathered batch not yet flushed then counts as
// dropped for every destination it would have gone to.
void run_siem_forwarder(FlowReceiver rx, const SiemForwarderOptions& options, const common::CancellationToken& token);

}  // namespace quarnel::monitors
