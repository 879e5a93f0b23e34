// The engine's flow table and rule-evaluation state as the start-up builds it.
//
// The packet filter of the flow core needs an enforcer state of its own (the
// WFP allow-lists and sync state of this engine), so the two live together
// with the flow idle time-out that the pruner applies, and with the state
// that belongs to this engine alone: the domain maps its ETW listener fills
// and the conservation sample its sampler publishes.
// Two engines in one process share none of it. The record is shared
// by reference counting between the packet pump and the maintenance tasks.
// It needs no outer lock: every shard has its own lock, the rule and profile
// lists are swapped atomically, and the counters are atomics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/channel.h"
#include "common/clock.h"
#include "core/conservation_cell.h"
#include "core/domain_maps.h"
#include "core/enforcer_state.h"
#include "core/flow_model.h"
#include "core/packet_filter.h"

namespace quarnel::bootstrap {

struct EngineCore {
  // `enforcer` is this engine's (shared with its WFP enforcer thread) and
  // `maps` the domain maps its listener fills (the desktop hands in the ones
  // its observer fills between engine runs); none makes one of its own.
  EngineCore(std::size_t shard_count, std::uint64_t flow_timeout, std::shared_ptr<core::EngineRuleList> rules,
             std::optional<common::Sender<core::FlowEvent>> monitor,
             std::shared_ptr<const common::Clock> clock = common::system_clock(),
             std::shared_ptr<core::EnforcerState> enforcer_state = nullptr,
             std::shared_ptr<core::DomainMaps> maps = nullptr)
      : enforcer(enforcer_state ? std::move(enforcer_state) : std::make_shared<core::EnforcerState>()),
        filter(shard_count, std::move(rules), std::move(monitor), *enforcer, clock),
        flow_timeout_secs(flow_timeout),
        domain_maps(maps ? std::move(maps) : std::make_shared<core::DomainMaps>(std::move(clock))) {}

  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  std::shared_ptr<core::EnforcerState> enforcer;  // declared first: the filter holds a reference to it
  core::PacketFilter filter;
  std::uint64_t flow_timeout_secs;
  // Address and process to domain, written by this engine's ETW listener and
  // read by its packet path and the desktop.
  std::shared_ptr<core::DomainMaps> domain_maps;
  // The latest capture-conservation sample of this engine; the desktop keeps
  // it past the engine's stop, as it keeps the capture counters.
  std::shared_ptr<core::ConservationCell> conservation = std::make_shared<core::ConservationCell>();
};

}  // namespace quarnel::bootstrap
