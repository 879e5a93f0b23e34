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
// Steps 2 to 6 ask shared tables that other threads write, each behind
// its shard's lock. What they answered for a flow is kept in a memo that
// belongs to the sources (and so to the one enriching thread): a later
// packet of the flow takes the answers from it, without a lock and without
// asking again, as long as no table was written since (each counts its
// writes) and no answer has aged out (a domain's freshness, a provenance
// answer's refresh time). The packet gets exactly what asking would have
// given it. Only packets that bring nothing of their own (no process, user
// or domain, no provenance facts, as the divert back end hands them on) use
// the memo; a flow whose slot another flow took is asked again.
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

// The memo of steps 2 to 6, one slot per flow hash (a flow takes the slot
// of another that hashes alike). Made whole up front: using it allocates
// nothing.
class EnrichmentMemo {
 public:
  static constexpr std::size_t kSlots = 4096;

  // The tables an answer came from and how many writes each had seen.
  struct Stamps {
    const void* ip_domains = nullptr;
    const void* pid_domains = nullptr;
    const void* pid_table = nullptr;
    const void* provenance = nullptr;
    std::uint64_t ip_domains_writes = 0;
    std::uint64_t pid_domains_writes = 0;
    std::uint64_t pid_table_writes = 0;
    std::uint64_t provenance_writes = 0;

    bool operator==(const Stamps&) const = default;
  };

  // What steps 2 to 6 gave one bare packet of a flow.
  struct Slot {
    bool used = false;
    core::FlowKey key;
    config::Direction direction = config::Direction::Unknown;
    Stamps stamps;
    // Valid while the domain map's clock is before `domain_until` and the
    // provenance resolver's before `provenance_until`.
    std::int64_t domain_until = 0;
    std::int64_t provenance_until = 0;
    bool domain_from_address = false;  // for the trace line a look-up writes
    bool domain_from_process = false;
    std::optional<std::uint32_t> pid;
    common::SharedText process_path;
    common::SharedText user_name;
    common::SharedText domain;
    std::optional<bool> from_internet;
    std::optional<bool> unusual_location;
    std::optional<bool> code_signed;
    std::optional<bool> containerized_unattributed;
    std::optional<bool> suspicious_lineage;
  };

  EnrichmentMemo() : slots_(std::make_unique<Slot[]>(kSlots)) {}
  Slot& slot(std::uint64_t flow_hash) noexcept { return slots_[flow_hash % kSlots]; }
  std::uint64_t hits() const noexcept { return hits_; }
  std::uint64_t asks() const noexcept { return asks_; }
  void count(bool hit) noexcept { ++(hit ? hits_ : asks_); }

 private:
  std::unique_ptr<Slot[]> slots_;
  std::uint64_t hits_ = 0;
  std::uint64_t asks_ = 0;
};

struct EnrichmentSources {
  std::shared_ptr<core::RaObservationStore> ra_store;          // required
  std::shared_ptr<const core::IpDomainMap> ip_domains;          // required
  std::shared_ptr<const core::PidDomainMap> pid_domains;        // absent without the ETW DNS listener
  std::shared_ptr<const PidTupleTable> pid_table;               // required
  std::shared_ptr<process::ProvenanceResolver> provenance;      // required
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  // Step 7's tables, used by the one thread that enriches packets.
  std::shared_ptr<protocol::PacketAnalysis> analysis = std::make_shared<protocol::PacketAnalysis>(clock);
  // Steps 2 to 6's answers per flow, for the same thread.
  std::shared_ptr<EnrichmentMemo> memo = std::make_shared<EnrichmentMemo>();
  // Our own executable, normalized (conntrack.h); tuple hits on our
  // programs in its directory are ignored.
  std::optional<std::string> own_exe = own_exe_path();
};

// The sources of a running engine: that engine's address and process domain
// maps (the latter only when its ETW DNS listener runs), the
// router-advertisement store and PID-tuple table the start-up shares, and a
// provenance resolver over the process-wide signature and provenance caches
// on this machine, with its worker started.
std::shared_ptr<EnrichmentSources> system_enrichment_sources(std::shared_ptr<core::RaObservationStore> ra_store,
                                                             std::shared_ptr<const PidTupleTable> pid_table,
                                                             std::shared_ptr<const core::DomainMaps> domain_maps,
                                                             bool etw_listener_running);

// Runs the steps on one packet; `data` may be empty (connection polling).
void enrich_packet(const EnrichmentSources& sources, std::span<const std::uint8_t> data, core::PacketContext& ctx);

// The seam's function over shared sources.
PacketEnrichment make_packet_enrichment(std::shared_ptr<const EnrichmentSources> sources);

// A PID-tuple observer that prefetches the provenance of every process the
// poller lists.
PidTupleObserver provenance_prefetch_observer(std::shared_ptr<process::ProvenanceResolver> provenance);

}  // namespace quarnel::interception
