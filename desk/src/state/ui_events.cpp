#include "state/ui_events.h"

namespace quarnel::state {

common::Result<void> emit_bool_event(UiEventSink& ui, std::string_view event, bool value) {
  return ui.emit(event, value ? "true" : "false");
}

}  // namespace quarnel::state
