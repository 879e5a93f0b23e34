// Events to the user interface.
//
// The desktop shell owns the window and implements UiEventSink over it; the
// state and command code emit through this interface, so they can be tested
// with a recording sink and never depend on the window toolkit.
#pragma once

#include <string_view>

#include "common/result.h"

namespace quarnel::state {

class UiEventSink {
 public:
  virtual ~UiEventSink() = default;
  // Sends `event` with `payload`, a JSON text.
  virtual common::Result<void> emit(std::string_view event, std::string_view payload) = 0;
};

// Emits `event` with the JSON text true or false as its payload and returns
// the emit's result ("bypass-prevention-changed", "ioc-auto-block-changed").
common::Result<void> emit_bool_event(UiEventSink& ui, std::string_view event, bool value);

}  // namespace quarnel::state
