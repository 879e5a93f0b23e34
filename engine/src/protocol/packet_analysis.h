// What the packet path learns from a packet's bytes across packets: IP
// fragment reassembly, the header fields and classification (on the whole
// datagram when a fragment completes one, then marked as fragmented),
// ClientHello and cleartext reassembly, and ACK/RST scan tracking.
//
// The tables are state of the one thread that feeds packets (the pump), so
// none of them takes a lock; each engine owns its own. Not for concurrent
// use.
#pragma once

#include <memory>

#include "common/bytes.h"
#include "common/clock.h"
#include "core/flow_model.h"
#include "protocol/cleartext_accumulation.h"
#include "protocol/ip_fragments.h"
#include "protocol/scan_tracker.h"
#include "protocol/tls_reassembly.h"

namespace quarnel::protocol {

class PacketAnalysis {
 public:
  // The scan tracker's windows run on `clock`.
  explicit PacketAnalysis(std::shared_ptr<const common::Clock> clock) : scans_(std::move(clock)) {}

  // Fills `ctx` from one captured IP packet (not empty).
  void analyse(core::PacketContext& ctx, common::ByteView packet);

  // Forgets every datagram, connection and source the tables hold, keeping
  // their memory for the ones that come next.
  void clear();

  const FragmentTables& fragments() const noexcept { return fragments_; }
  const TlsHelloTable& hellos() const noexcept { return hellos_; }
  const CleartextTable& cleartext() const noexcept { return cleartext_; }
  const AckRstScanTracker& scans() const noexcept { return scans_; }

 private:
  FragmentTables fragments_;
  TlsHelloTable hellos_;
  CleartextTable cleartext_;
  AckRstScanTracker scans_;
};

}  // namespace quarnel::protocol
