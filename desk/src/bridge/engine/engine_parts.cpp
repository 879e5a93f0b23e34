#include "bridge/engine/engine_parts.h"

#include "bootstrap/engine_bootstrap.h"
#include "bridge/detection/auto_responder.h"
#include "bridge/detection/detector_state.h"
#include "bridge/rules/connection_prompt.h"
#include "common/clock.h"

namespace quarnel::bridge {

std::shared_ptr<EngineParts> make_engine_parts() {
  auto parts = std::make_shared<EngineParts>();
  parts->enforcer = std::make_shared<core::EnforcerState>();
  parts->wfp_filters = std::make_shared<interception::WfpFilterRegistry>();
  parts->domain_maps = std::make_shared<core::DomainMaps>();
  parts->dns_diagnostics = std::make_shared<dns::DnsDiagnostics>();
  parts->detector_overrides = std::make_shared<detection::DetectorOverrideTable>();
  parts->detectors = std::make_shared<DetectorState>(parts->detector_overrides, common::system_clock());
  parts->source_connected = std::make_shared<std::atomic<bool>>(false);
  parts->heartbeat_armed = std::make_shared<std::atomic<bool>>(false);
  parts->daemon_attached = std::make_shared<std::atomic<bool>>(false);
  parts->indicators = std::make_shared<common::OnceCell<intelligence::IocRegistry>>();
  parts->cells = std::make_shared<EngineCells>();
  parts->prompt_mode = std::make_shared<std::atomic<bool>>(false);
  parts->prompt_keys = std::make_shared<PromptKeySet>();
  parts->rules = std::make_shared<GeneratedRuleState>();
  parts->responder = std::make_shared<AutoResponder>(*parts->rules, common::system_clock());
  return parts;
}

void hand_engine_parts(const EngineParts& parts, bootstrap::EngineBootstrapDeps& deps) {
  if (!deps.enforcer) deps.enforcer = parts.enforcer;
  if (!deps.wfp_filters) deps.wfp_filters = parts.wfp_filters;
  if (!deps.domain_maps) deps.domain_maps = parts.domain_maps;
  if (!deps.dns_diagnostics) deps.dns_diagnostics = parts.dns_diagnostics;
}

}  // namespace quarnel::bridge
