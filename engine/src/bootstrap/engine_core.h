// The engine's flow table and rule-evaluation state as the start-up builds it.
//
// The packet filter of the flow core needs an enforcer state of its own (the
// WFP allow-lists and sync state of this engine), so the two live together
// with the flow idle time-out that the pruner applies. The record is shared
// by reference counting between the packet pump and the maintenance tasks.
// It needs no outer lock: every shard has its own lock, the rule and profile
// lists are swapped atomically, and the counters are atomics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/channel.h"
#include "common/clock.h"
#include "core/enforcer_state.h"
#include "core/flow_model.h"
#include "core/packet_filter.h"

namespace quarnel::bootstrap {

struct EngineCore {
  // `enforcer` is this engine's (shared with its WFP enforcer thread); none
  // makes one of its own.
  EngineCore(std::size_t shard_count, std::uint64_t flow_timeout, std::shared_ptr<core::EngineRuleList> rules,
             std::optional<common::Sender<core::FlowEvent>> monitor,
             std::shared_ptr<const common::Clock> clock = common::system_clock(),
             std::shared_ptr<core::EnforcerState> enforcer_state = nullptr)
      : enforcer(enforcer_state ? std::move(enforcer_state) : std::make_shared<core::EnforcerState>()),
        filter(shard_count, std::move(rules), std::move(monitor), *enforcer, std::move(clock)),
        flow_timeout_secs(flow_timeout) {}

  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  std::shared_ptr<core::EnforcerState> enforcer;  // declared first: the filter holds a reference to it
  core::PacketFilter filter;
  std::uint64_t flow_timeout_secs;
};

}  // namespace quarnel::bootstrap
