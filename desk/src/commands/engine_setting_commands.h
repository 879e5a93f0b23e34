// The engine settings as a whole and the switches of persistent blocking,
// capture handling and deep inspection.
//
// The capture and deep-inspection switches also live outside the settings
// record: in process-wide switches the in-process capture reads, and in
// marker files for the engine service. They are written before the commit,
// so the engine push inside the commit already sees them. A reset puts them
// back to the defaults too, so that the next engine start runs with what the
// window shows.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetCaptureHandlingArgs;
struct SetDeepInspectionArgs;
struct SetPersistentBlocksArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

CommandAnswer handle_get_engine_settings(CommandHost& host, const Invocation& call);
CommandAnswer handle_reset_engine_settings(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_persistent_blocks(CommandHost& host, state::SetPersistentBlocksArgs args);
CommandAnswer handle_set_capture_handling(CommandHost& host, state::SetCaptureHandlingArgs args);
CommandAnswer handle_set_deep_inspection(CommandHost& host, state::SetDeepInspectionArgs args);

}  // namespace quarnel::commands
