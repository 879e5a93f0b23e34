// Payload summaries that need no protocol parsing: the content class, the
// data-loss mark and the hexadecimal preview.
//
// The class says whether a payload looks like text, like ciphertext where
// ciphertext is expected, or like ciphertext where the protocol should be
// cleartext (a hint of tunnelling or exfiltration). Work per packet is
// bounded: 512 bytes for the class, 2,048 per data-loss detector, 64 for the
// preview. The preview and the data-loss mark describe payload that may hold
// credentials (a Redis AUTH sits in the first 64 bytes): the engine keeps
// them as they are; what leaves the machine is for the forwarders to decide,
// and nothing here logs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "config/enums.h"
#include "core/flow_model.h"

namespace quarnel::protocol {

inline constexpr std::string_view kContentCleartext = "cleartext";
inline constexpr std::string_view kContentEncrypted = "encrypted";
inline constexpr std::string_view kContentHighEntropyOnCleartextPort = "high-entropy-on-cleartext-port";

// Shannon entropy of the byte values, in bits per byte (0 for no bytes).
double byte_entropy(common::ByteView b);

// "cleartext", "encrypted", "high-entropy-on-cleartext-port", or nothing.
std::optional<std::string_view> classify_content(common::ByteView payload, config::L7Protocol l7);
// Names of the data-loss detectors that fire on the first 2,048 bytes,
// joined with ",".
std::optional<std::string> dlp_match_names(common::ByteView payload);
// The first 64 bytes as lowercase hex digits; nothing for an empty payload.
std::optional<std::string> payload_preview_hex(common::ByteView payload);

// How the classifier keeps them: each only when the field is still absent, so
// the first packet that had one speaks for the flow; the data-loss mark is not
// computed for a payload classed "encrypted", now or by an earlier step.
void store_payload_preview(core::FlowMetadata& meta, common::ByteView payload);
void store_content_summary(core::FlowMetadata& meta, common::ByteView payload, config::L7Protocol l7);

}  // namespace quarnel::protocol
