#include "bridge/engine/engine_cells.h"

namespace quarnel::bridge {

void publish_engine_cells(EngineCells& cells, const bootstrap::EngineHandles& handles) {
  if (cells.published.exchange(true)) return;
  if (handles.ra_store) (void)cells.ra_packet_tap.set(handles.ra_store);
  if (handles.dns_redirect)
    (void)cells.dns_redirect_guard.set(std::weak_ptr<bootstrap::DnsRedirectSlot>(handles.dns_redirect));
}

}  // namespace quarnel::bridge
