// The two set-once cells through which the desktop's router-advertisement
// monitor reaches the in-process engine: the engine's store of captured
// router advertisements and its system-DNS redirect slot.
//
// The engine bridge publishes them right after the in-process engine has
// started. Each desktop state keeps one set (EngineParts::cells), which its
// RA monitor reads. Only the first engine start of that state fills them; a later
// start (after a stop) leaves the first values, so a reader that found a
// cell set keeps the same answer. The redirect slot is held weakly: the
// monitor must not keep a stopped engine's pin alive. With any data source
// other than the in-process engine both stay empty.
#pragma once

#include <atomic>
#include <memory>

#include "bootstrap/dns_redirect_slot.h"
#include "bootstrap/engine_bootstrap.h"
#include "common/once_cell.h"
#include "core/router_advert.h"

namespace quarnel::bridge {

struct EngineCells {
  common::OnceCell<std::shared_ptr<core::RaObservationStore>> ra_packet_tap;
  common::OnceCell<std::weak_ptr<bootstrap::DnsRedirectSlot>> dns_redirect_guard;
  std::atomic<bool> published{false};
};

// The first call fills the cells from the engine's handles: the store (when
// the handles carry one) and the redirect slot (only when the engine started
// its guard tasks; an engine without one leaves that cell empty for good).
// Later calls change nothing.
void publish_engine_cells(EngineCells& cells, const bootstrap::EngineHandles& handles);

}  // namespace quarnel::bridge
