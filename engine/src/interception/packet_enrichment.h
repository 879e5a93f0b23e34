// Completing a packet's context before it is evaluated: router
// advertisements, the remote domain, the owning process, its provenance,
// fragment reassembly, the IP header fields with the application protocol,
// stream reassembly and scan tracking, in that order.
//
// This fills the pump's enrichment seam. The steps and their skip
// conditions:
//   1. an IPv6 packet is offered to the router-advertisement store;
//   2. while the domain is absent: the address-to-domain map (entries younger
//      than 1,800 s, and of the packet's process when that is known), then
//      the process-to-domain map when there is one;
//   3. while the process id is absent: the connection-tuple table (a hit on
//      one of our own executables is ignored);
//   4. while the path is absent and the id known: the process's image path;
//   5. with a path: download mark, unusual location, code signature and
//      virtual-machine host;
//   6. with an id: launch lineage;
//   7. with packet bytes: fragment reassembly, header fields and
//      classification on the whole datagram when one completes (marked as
//      fragmented), then ClientHello and cleartext reassembly and scan
//      tracking on the bytes as received.
//
// The packet analysis of step 7 keeps tables across packets that belong to
// the sources: one set of sources serves one pump thread.
//
// Nothing here waits: the maps are probed without waiting for a writer, and
// the facts that need file reads or process snapshots (steps 4 to 6, apart
// from the two path tests, which are pure) come from the provenance
// resolver's front, which answers later packets once its worker has looked
// them up; until then those facts stay unknown. The resolver is prefetched
// from the PID-tuple poller, so processes are usually looked up before their
// packets arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "core/domain_maps.h"
#include "core/flow_model.h"
#include "core/router_advert.h"
#include "interception/packet_pump.h"
#include "interception/pid_tuple.h"
#include "process/provenance_resolver.h"
#include "protocol/packet_analysis.h"

namespace quarnel::interception {

struct EnrichmentSources {
  std::shared_ptr<core::RaObservationStore> ra_store;          // required
  std::shared_ptr<const core::IpDomainMap> ip_domains;          // required
  std::shared_ptr<const core::PidDomainMap> pid_domains;        // absent without the ETW DNS listener
  std::shared_ptr<const PidTupleTable> pid_table;               // required
  std::shared_ptr<process::ProvenanceResolver> provenance;      // required
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  // Step 7's tables, used by the one thread that enriches packets.
  std::shared_ptr<protocol::PacketAnalysis> analysis = std::make_shared<protocol::PacketAnalysis>(clock);
  // Our own executable, normalized (conntrack.h); tuple hits on our
  // programs in its directory are ignored.
  std::optional<std::string> own_exe = own_exe_path();
};

// The sources of a running engine: the process-wide address and process
// domain maps (the latter only when the ETW DNS listener runs), the
// router-advertisement store and PID-tuple table the start-up shares, and a
// provenance resolver over the process-wide signature and provenance caches
// on this machine, with its worker started.
std::shared_ptr<EnrichmentSources> system_enrichment_sources(std::shared_ptr<core::RaObservationStore> ra_store,
                                                             std::shared_ptr<const PidTupleTable> pid_table,
                                                             bool etw_listener_running);

// Runs the steps on one packet; `data` may be empty (connection polling).
void enrich_packet(const EnrichmentSources& sources, std::span<const std::uint8_t> data, core::PacketContext& ctx);

// The seam's function over shared sources.
PacketEnrichment make_packet_enrichment(std::shared_ptr<const EnrichmentSources> sources);

// A PID-tuple observer that prefetches the provenance of every process the
// poller lists.
PidTupleObserver provenance_prefetch_observer(std::shared_ptr<process::ProvenanceResolver> provenance);

}  // namespace quarnel::interception
