// What the SIEM and webhook forwarders share with the rest of the desktop:
// their delivery statistics (kept in `ShellState` beside the destinations),
// the four process-wide switches, and the rules that recompute the switches
// from the destination tables.
//
// The switches are plain atomics read without the shared state's lock: the
// data sources read them for every event (whether to offer it to a forward
// channel), the SIEM forwarder reads its flush threshold at every event and
// takes one off the queue depth per event it receives. They are written by
// the set-up and the set-config commands, which hold the shared state's lock
// while they recompute them, so two concurrent edits cannot leave a switch
// that matches neither table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "state/command_args.h"
#include "state/desktop_stores.h"

namespace quarnel::state {

// One SIEM destination's delivery figures; counters saturate.
//
// Every event a flush handed to a destination is counted once: `forwarded`
// when the receiver took it, `dropped` when the last attempt left it
// undelivered (a retry sends only what was not delivered). What "took"
// means differs by transport: an HTTP receiver says so in its answer (a bulk
// answer item by item); over TCP an event counts as forwarded once its
// line was written whole to the connection, which means the kernel accepted
// its bytes into the socket's send buffer, not that the collector read them:
// syslog over TCP has no receipt, so a collector that resets the connection
// or stops reading loses what still sat in that buffer, counted as
// forwarded all the same; and over UDP an event counts as forwarded once
// its datagram left this machine: UDP has no delivery receipt, so a dead
// collector loses events that count as forwarded, except where the system
// reports the collector's refusal (an ICMP port-unreachable seen on a later
// send), which fails that send. `truncated` counts CEF lines cut to fit one
// UDP datagram (they are also forwarded). `channel_full` is the forwarder's,
// not the destination's: events refused at the forwarder's full channel
// before any destination saw them, as read at the last flush.
struct SiemStats {
  std::uint64_t forwarded = 0;
  std::uint64_t dropped = 0;
  std::optional<std::uint64_t> last_ok;
  std::optional<std::string> last_err;
  std::uint64_t attempts = 0;
  std::uint64_t retries = 0;
  std::uint64_t consecutive_failures = 0;
  std::uint64_t queue_depth = 0;
  std::uint64_t truncated = 0;
  std::uint64_t channel_full = 0;
  bool operator==(const SiemStats&) const = default;
};

// One webhook destination's delivery figures; counters saturate.
// `channel_full` is the forwarder's: events refused at its full channel
// before any destination saw them, as read at the destination's last flush.
struct WebhookStats {
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::optional<std::uint64_t> last_ok;
  std::optional<std::string> last_err;
  std::uint64_t channel_full = 0;
  bool operator==(const WebhookStats&) const = default;
};

using SiemConfigMap = std::map<std::string, SiemConfig>;
using SiemStatsMap = std::map<std::string, SiemStats>;
using WebhookStatsMap = std::map<std::string, WebhookStats>;

// The flush threshold when no SIEM destination counts.
inline constexpr std::uint64_t kDefaultSiemFlushThreshold = 256;

// Each desktop state keeps one set (shell::EngineState::forwarding), shared
// by its data sources, its forwarders and its forwarding commands.
struct ForwardingSwitches {
  // Some SIEM destination is enabled with an endpoint: producers offer
  // events to the SIEM channel only while this holds.
  std::atomic<bool> siem_forwarding_enabled{false};
  // The smallest batch size among those destinations (256 with none).
  std::atomic<std::uint64_t> siem_flush_threshold{kDefaultSiemFlushThreshold};
  // Events sent to the SIEM channel and not yet received by the forwarder.
  std::atomic<std::uint64_t> siem_queue_depth{0};
  // Some webhook destination is enabled with a URL.
  std::atomic<bool> webhooks_forwarding_enabled{false};
  // Events the producers could not put into a forwarder's channel (full, or
  // the forwarder gone): lost before any destination saw them.
  std::atomic<std::uint64_t> siem_channel_full{0};
  std::atomic<std::uint64_t> webhooks_channel_full{0};
};

// Recompute the SIEM pair / the webhook switch from a whole table.
void recompute_siem_switches(const SiemConfigMap& configs, ForwardingSwitches& switches);
void recompute_webhook_switch(const WebhookMap& webhooks, ForwardingSwitches& switches);

// Takes one off the queue depth unless it is 0.
void take_one_from_siem_queue_depth(ForwardingSwitches& switches);

// a + b, stopping at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The records' declarations (written, never read), and the JSON answers of
// the stats commands written from them, keys in declaration order.
const common::RecordSpec<SiemStats>& record_spec(common::Tag<SiemStats>);
const common::RecordSpec<WebhookStats>& record_spec(common::Tag<WebhookStats>);
void write_siem_stats(common::JsonWriter& out, const SiemStats& stats);
void write_webhook_stats(common::JsonWriter& out, const WebhookStats& stats);

// Error texts kept in the statistics: the longest prefix of at most
// `max_bytes` bytes that ends on a character boundary, followed by "…" when
// something was cut (SIEM texts).
std::string cut_error_bytes(std::string_view text, std::size_t max_bytes);
// The first `max_chars` characters, without a marker (webhook texts).
std::string cut_error_chars(std::string_view text, std::size_t max_chars);

}  // namespace quarnel::state
