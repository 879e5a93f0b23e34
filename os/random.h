// The operating system's random source (getrandom(2)), for keys and nonces.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace quarnel::os {

// Fills `out` completely; fails only when the kernel source fails.
common::Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace quarnel::os
