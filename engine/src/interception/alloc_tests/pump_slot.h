// What the allocation tests share: an engine's enrichment over empty tables,
// and one packet carried through the slot hand-over and the pump the way the
// back end and the pump loop carry it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/testing/packets.h"
#include "core/packet_key.h"
#include "interception/packet_enrichment.h"
#include "interception/packet_pump.h"
#include "interception/windivert_recv.h"
#include "os/code_trust.h"
#include "os/process_tree.h"

namespace quarnel::interception::alloc_testing {

inline std::shared_ptr<EnrichmentSources> empty_enrichment_sources() {
  auto sources = std::make_shared<EnrichmentSources>();
  sources->ra_store = std::make_shared<core::RaObservationStore>();
  sources->ip_domains = std::make_shared<core::IpDomainMap>();
  sources->pid_table = std::make_shared<PidTupleTable>();
  sources->provenance = std::make_shared<process::ProvenanceResolver>(
      std::make_shared<process::CodeSignatureChecker>(std::make_shared<os::SimulatedCodeTrust>()),
      std::make_shared<process::ProcessProvenance>(std::make_shared<os::FakeProcessTree>()));
  return sources;
}

// One outbound packet through the slot and the pump; the verdict.
inline core::Verdict run_through_pump(PumpContext& pump, PumpState& state, PumpPacket& slot,
                                      const common::testing::PacketBytes& packet) {
  slot.data.assign(packet.begin(), packet.end());
  os::DivertAddress address;
  address.set(os::DivertAddress::kOutbound, true);
  const auto key = core::parse_packet_flow_key(slot.data);
  EXPECT_TRUE(key);
  // Left to the pump, as the divert back end leaves it.
  slot.facts.emplace(CaptureFacts{*key, PayloadSpan::of(slot.data), address.outbound()});
  return pump_process_packet(pump, state, slot).verdict;
}

}  // namespace quarnel::interception::alloc_testing
