#include "bridge/engine/engine_components.h"

#include <memory>
#include <mutex>

namespace quarnel::bridge {

BridgeEngineComponents components_from_engine_handles(const bootstrap::EngineHandles& handles) {
  BridgeEngineComponents out;
  if (handles.core) {
    out.flow_core = std::shared_ptr<core::PacketFilter>(handles.core, &handles.core->filter);
    out.flow_core_lock = std::make_shared<std::mutex>();
  }
  out.dns_blocklist = handles.blocklist;
  out.engine_running = handles.initialised && handles.initialised->load(std::memory_order_acquire);
  out.dns_server_running = handles.dns_proxy_ok && handles.dns_proxy_ok->load(std::memory_order_acquire);
  out.dns_server_port = handles.dns_proxy_port;
  return out;
}

}  // namespace quarnel::bridge
