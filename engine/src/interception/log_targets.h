// Log targets shared by more than one capture component.
#pragma once

#include <string_view>

namespace quarnel::interception {

// Lines that the engine start-up's own steps write.
inline constexpr std::string_view kBootstrapLogTarget = "quarnel_engine::bootstrap";

}  // namespace quarnel::interception
