// The records the observation sources send to the user interface: one
// observed connection ("packet-event") and the informing prompt of the
// connection-table poller ("connection-prompt").
//
// The connection-table poller and the DNS-cache poller see connections
// without capturing a packet, so they send a smaller record than the
// engine's packet event: no rule, no verdict of ours (always "Accept"), no
// bogon test. Keys are written in a fixed order, and optional keys are left
// out when they have no value, so the page can tell "unknown" from "empty".
// Neither record is kept anywhere: it is built, sent and dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

inline constexpr std::string_view kPacketEvent = "packet-event";
inline constexpr std::string_view kConnectionPromptEvent = "connection-prompt";

struct ObservedFlowEvent {
  std::string kind;  // "created", "updated", "closed"
  std::string src;
  std::string dst;
  std::string protocol;  // "Tcp", "Udp"
  std::string verdict = "Accept";
  std::uint16_t dst_port = 0;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::string> process_path;
  std::optional<std::string> user_name;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> domain;
  std::optional<std::uint64_t> bytes_total;
  std::optional<bool> dst_unknown;
  bool src_is_bogon = false;
  bool dst_is_bogon = false;
  std::string direction;  // "Inbound", "Outbound"
  std::optional<std::string> l7_protocol;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> tcp_state;  // "SynSent", "SynRcvd", "Established"

  bool operator==(const ObservedFlowEvent&) const = default;
};

struct ObservedConnectionPrompt {
  std::string prompt_id;  // "ct-" process_name "-" created_at
  std::string process_name;
  std::string process_path;
  std::string src_ip;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol = "TCP";
  std::optional<std::string> domain;  // null when unknown
  std::string direction;
  std::uint64_t created_at = 0;

  bool operator==(const ObservedConnectionPrompt&) const = default;
};

// Compact JSON in the records' key order; an error for text that is not
// UTF-8 (the record cannot be sent as JSON).
common::Result<std::string> observed_flow_event_json(const ObservedFlowEvent& record);
common::Result<std::string> observed_connection_prompt_json(const ObservedConnectionPrompt& prompt);

// Sends the record as "packet-event"; a record that cannot be written or
// sent is dropped without a word (callers ignore the result).
common::Result<void> emit_conntrack_packet_event(state::UiEventSink& ui, const ObservedFlowEvent& record);
common::Result<void> emit_observed_connection_prompt(state::UiEventSink& ui, const ObservedConnectionPrompt& prompt);

}  // namespace quarnel::bridge
