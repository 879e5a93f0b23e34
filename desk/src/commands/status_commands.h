// Engine status and the engine panel's maintenance actions: the liveness,
// counter and capture figures the data sources keep in the shared state, the
// device id, the start-up warnings (each handed out once), and reloading the
// rules from disk, restarting (a reload plus zeroed counters; the engine
// keeps running) and emptying the name caches.
//
// None of them takes arguments and none answers an error: a status that
// nothing has filled yet answers its initial values.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::commands {

inline constexpr std::string_view kEngineRestartedEvent = "engine-restarted";

// Loads the rule store, appends its alert to the start-up warnings, installs
// the loaded list, commits it and emits "rules-changed"; the new rule count.
std::uint32_t reload_rule_store(CommandHost& host);

CommandAnswer handle_get_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_engine_stats(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_capture_stats(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_device_id(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_startup_warnings(CommandHost& host, const Invocation& call);
CommandAnswer handle_engine_restart(CommandHost& host, const Invocation& call);
CommandAnswer handle_engine_reload_rules(CommandHost& host, const Invocation& call);
CommandAnswer handle_engine_clear_cache(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
