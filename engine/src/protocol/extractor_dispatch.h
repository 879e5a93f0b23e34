// Stores what the payload extractors find in a flow's metadata.
//
// The classifier decides a packet's application protocol and then runs the
// extractors that belong to it; this is that step for the UDP datagrams (and
// the DNS part of TCP segments): one table from protocol to extractors and
// their FlowMetadata fields, so each field is written in exactly one place.
// A found value replaces the field and an absent one clears it, because the
// latest packet speaks for the flow; the DNS question and answers are the
// exception and are only ever set, never cleared. QUIC and the tunnel
// protocols (VXLAN, Geneve) are not payload extractors and stay with the
// classifier itself.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"
#include "config/enums.h"
#include "core/flow_model.h"

namespace quarnel::protocol {

// Sets the text when there is one, clears it otherwise.
void replace_text(core::FlowMetadata& meta, core::MetaText field, const std::optional<std::string>& value);

// `dns_qname` and `dns_qtype` from the question, `dns_answers` from the
// answers, each only when found.
void apply_dns_extractors(core::FlowMetadata& meta, common::ByteView message);

// Runs the extractors of `l7` over the UDP payload `q` and stores their
// results. Protocols without an extractor leave `meta` untouched. Returns
// true when `l7` has extractors here.
bool apply_udp_extractors(core::FlowMetadata& meta, config::L7Protocol l7, common::ByteView q);

}  // namespace quarnel::protocol
